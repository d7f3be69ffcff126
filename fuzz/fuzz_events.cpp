// Event texts from outside input: a remote control's key and text, a purge's paths, the
// paths and titles a player reports, a channel selection and the media payload text of
// queues. The first byte chooses the builders' layer, the rest is cut at NUL bytes into
// the texts. Whatever the texts, each event must stay one event on one line: the
// written batch holds no line break, and cutting it at the separator gives back exactly
// the events written, each behind its batch number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "channel/event_builders.h"
#include "channel/events.h"
#include "channel/media_payload.h"
#include "channel/player_dispatcher.h"
#include "com/core/storage.h"
#include "fuzz_support.h"

using namespace zelvoh;

namespace {

std::vector<std::string> Texts(std::string_view input) {
  std::vector<std::string> texts;
  for (size_t at = 0; texts.size() < 3;) {
    const size_t end = input.find('\0', at);
    texts.emplace_back(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  while (texts.size() < 3) texts.emplace_back();
  return texts;
}

void Check(const channel::Events& events) {
  const auto& serializer = channel::SharedEventsSerializer();
  const std::string bytes = serializer.EventsBytes(events, 7);
  if (bytes.find_first_of("\r\n") != std::string::npos) std::abort();
  size_t pieces = 0;
  for (size_t at = 0;;) {
    if (bytes.compare(at, 2, "7 ") != 0) std::abort();
    pieces++;
    const size_t end = bytes.find(serializer.EventSeparator, at);
    if (end == std::string::npos) break;
    at = end + serializer.EventSeparator.size();
  }
  if (pieces != events.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string layer = (data[0] & 1) ? "x" : "a";
  const auto texts = Texts(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string &a = texts[0], &b = texts[1], &c = texts[2];

  com::ListTrack track;
  track.Access = a;
  track.Line1 = b;
  track.Line2 = c;
  channel::Events events = {
      channel::newInfos(layer, a, b),
      channel::newPurge(layer, com::FPathS{a, b, c}),
      channel::newPlayingEvent(layer, a, b, c, 1.5, 0),
      channel::newSelectChannelEvent(layer, a, b),
      channel::newPrependToQueueEventFromTracks(layer, {track}),
      channel::newEvent(layer, "atq " + channel::ParseMediaPayloadsFromString(a).EventPayLoads()),
  };
  Check(events);
  // Raw commands, as an internal member sends them, are cut at the separator first.
  Check(channel::SplitCommands(a));
  if (channel::EventText(channel::EventText(b)) != channel::EventText(b)) std::abort();
  return 0;
}
