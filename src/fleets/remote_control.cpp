#include "fleets/remote_control.h"

#include <charconv>

#include "channel/event_builders.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// A decimal integer, sign allowed, and nothing else.
bool parseDecimal(const std::string& text, int64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [stop, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && stop == end && begin != end;
}

// The same one-event batch to every player of the site.
void toBrothers(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                const channel::ChannelLookup& channels, const std::function<Event(const std::string&)>& build) {
  channel::iterateOnBrothers(
      w, r, params, sec,
      [&](const GidDidString&, const std::string& layer, Dispatcher& receiver) {
        channel::handleEvents(w, r, {build(layer)}, receiver, sec);
      },
      channels);
}

}  // namespace

void play(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
          const channel::ChannelLookup& channels) {
  toBrothers(w, r, params, sec, channels, [](const std::string& layer) { return channel::newPlayEvent(layer); });
}

void pause(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
           const channel::ChannelLookup& channels) {
  toBrothers(w, r, params, sec, channels, [](const std::string& layer) { return channel::newPauseEvent(layer); });
}

void seekPosition(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                  const channel::ChannelLookup& channels) {
  int64_t position = 0;
  if (!parseDecimal(params.ByName("position"), position)) position = 0;
  toBrothers(w, r, params, sec, channels,
             [position](const std::string& layer) { return channel::newSeekEvent(layer, position); });
}

}  // namespace zelvoh::fleets
