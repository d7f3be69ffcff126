/*
 * Holds the rules for event texts: which instructions a client class accepts, which ones make a
 * batch worth archiving, how the code is read from an event and how a batch becomes one text.
 * SharedBatch escapes its events once, when it is made, and BatchBytes then only joins those texts
 * under an id. EventsBytes escapes at each call instead, with the same AppendEventText, so both
 * give the same text for the same events.
 */
#include "channel/events.h"

#include <algorithm>

namespace zelvoh::channel {

// The tables below copy these values at their first call, so that call must come after both
// objects are constructed.
const InstSRecord InstS;
const ClsRecord Cls;

// A client class missing here supports nothing. The sets differ in close names: Play is for
// players only, Playing for remotes only.
const std::map<Cl, std::vector<Inst>>& triggersMap() {
  static const std::map<Cl, std::vector<Inst>> map = {
      {Cls.Player,
       {InstS.AppendToQueue,       InstS.RemoveFromQueue,  InstS.PrependToQueue, InstS.ResetQueue,
        InstS.Play,                InstS.Next,             InstS.Pause,          InstS.SetVolume,
        InstS.Seek,                InstS.Ring,             InstS.Configure,      InstS.AskForPState,
        InstS.Infos,               InstS.AskForSynchronization, InstS.OpenUrl,   InstS.CloseUrl,
        InstS.Purge,               InstS.AskForProof,      InstS.DeviceDeactivation, InstS.AutoUpdate,
        InstS.ServerProxiesUpdate, InstS.AskRefreshToken,  InstS.MoveMemberToGroup, InstS.Relaunch,
        InstS.ShellCommands,       InstS.GetOfflineData}},
      {Cls.Remote,
       {InstS.AppendToQueue, InstS.RemoveFromQueue, InstS.PrependToQueue, InstS.ResetQueue, InstS.Error,
        InstS.SelectChannel, InstS.Configure, InstS.Playing, InstS.Pause, InstS.SetVolume, InstS.ReceivePState,
        InstS.Infos, InstS.AskRefreshToken, InstS.MoveMemberToGroup}},
      {Cls.Viewer, {InstS.Infos}},
  };
  return map;
}

// Seek, Ring and Infos, among others, are left out, so a batch made only of them is not archived.
const std::vector<Inst>& significantInstructions() {
  static const std::vector<Inst> list = {
      InstS.AppendToQueue, InstS.RemoveFromQueue, InstS.PrependToQueue,     InstS.ResetQueue, InstS.Play,
      InstS.Next,          InstS.Pause,           InstS.SetVolume,          InstS.Configure,  InstS.OpenUrl,
      InstS.Purge,         InstS.AskForProof,     InstS.DeviceDeactivation, InstS.AutoUpdate,
      InstS.ServerProxiesUpdate, InstS.MoveMemberToGroup, InstS.Relaunch,   InstS.ShellCommands,
      InstS.GetOfflineData};
  return list;
}

Inst Instruction(std::string_view event) {
  // A shorter text cannot hold layer, space and a whole code; for "x ptq [...]" the three
  // characters from offset 2 are "ptq".
  if (event.size() < 5) return InstS.NoInst;
  return Inst(event.substr(2, 3));
}

// Searches the whole text, arguments included, where Instruction() looks only at the code.
bool EventContains(const Event& event, std::string_view instruction) {
  return event.find(instruction) != std::string::npos;
}

namespace {
// Between the events of a batch.
constexpr std::string_view kBatchSeparator = "\xC2\xA1|!";
}  // namespace

void AppendEventText(std::string& out, std::string_view text) {
  for (size_t at = 0;;) {
    // 0xC2 is the first byte of the separator in UTF-8, but also of characters such as the pound
    // sign, so a hit still has to be compared with the whole separator.
    const size_t stop = text.find_first_of("\r\n\xC2", at);
    if (stop == std::string_view::npos) {
      out.append(text.substr(at));
      return;
    }
    out.append(text.substr(at, stop - at));
    if (text[stop] != '\xC2') {
      // Each character is replaced on its own: a CR LF pair becomes two spaces.
      out += ' ';
      at = stop + 1;
    } else if (text.substr(stop).starts_with(kBatchSeparator)) {
      // Only the two bytes of the first character are replaced; the "|!" after it is copied in the
      // next round. The separator is broken, yet a JSON reader gets the original character back.
      out += "\\u00a1";
      at = stop + 2;
    } else {
      out += text[stop];
      at = stop + 1;
    }
  }
}

std::string EventText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEventText(out, text);
  return out;
}

namespace {
bool Lists(const std::vector<Inst>& codes, const Inst& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}
}  // namespace

// An unknown client class gives false rather than an error.
bool IsSupportedBy(const Inst& instruction, const Cl& clientClass) {
  const auto& map = triggersMap();
  auto it = map.find(clientClass);
  return it != map.end() && Lists(it->second, instruction);
}

// One significant event is enough for the whole batch; an empty batch gives false.
bool ShouldBeArchived(const Events& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const Event& e) { return Lists(significantInstructions(), Instruction(e)); });
}

std::string StringEventsSerializer::EventsBytes(const Events& events, EoiID id) const {
  const std::string idText = std::to_string(id);
  std::string out;
  for (size_t i = 0; i < events.size(); i++) {
    if (i > 0) out += EventSeparator;
    out += idText;
    out += IdSeparator;
    // Events whose builder already used EventText come through unchanged, as a second pass finds
    // nothing to replace.
    AppendEventText(out, events[i]);
  }
  return out;
}

// The id is repeated before each event: with id 7, events A and B give "7 A", the separator, then
// "7 B". An empty batch gives an empty text.
std::string StringEventsSerializer::BatchBytes(const SharedBatch& batch, EoiID id) const {
  const std::string idText = std::to_string(id);
  std::string out;
  for (size_t i = 0; i < batch.List().size(); i++) {
    if (i > 0) out += EventSeparator;
    out += idText;
    out += IdSeparator;
    out += *batch.Text(i);
  }
  return out;
}

SharedBatch::SharedBatch(Events events) : SharedBatch(std::make_shared<const Events>(std::move(events))) {}

SharedBatch::SharedBatch(std::shared_ptr<const Events> events) : events_(std::move(events)) {
  texts_.reserve(events_->size());
  for (const auto& event : *events_) {
    // Coarser than the real test: a lone 0xC2 byte also leads to a copy, which costs memory but
    // gives the same text. Either way one entry is added per event, so Text(i) matches List()[i].
    if (event.find_first_of("\r\n\xC2") == std::string::npos) {
      // Nothing to escape: the text is the event itself, held through the batch.
      texts_.emplace_back(events_, &event);
    } else {
      texts_.push_back(std::make_shared<const std::string>(EventText(event)));
    }
  }
  significant_ = ShouldBeArchived(*events_);
}

const StringEventsSerializer& SharedEventsSerializer() {
  static const StringEventsSerializer serializer(" ", std::string(kBatchSeparator));
  return serializer;
}

// For logs: events contain spaces themselves, so this form cannot be split back into events.
const StringEventsSerializer& SharedStringEventSerializer() {
  static const StringEventsSerializer serializer(" ", " ");
  return serializer;
}

}  // namespace zelvoh::channel
