#pragma once
// The vocabulary of what the service tells players, remote controls and viewers: an
// event is one line "<layer> <code><argument>" (for example "x ply"); batches of events
// are numbered per player channel and written as bytes by a serializer. The tables of
// codes, of the client classes that accept each code and of the codes whose batches are
// archived are fixed at start and only read afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/events.h"

namespace zelvoh::channel {

using com::Event;
using com::Events;

// Numbers the batches sent on one player channel.
using EoiID = int64_t;

// A three-letter instruction code.
using Inst = std::string;

struct InstSRecord {
  Inst NoInst = "noi";  // the instruction of a text shorter than 5 bytes; never sent
  Inst AppendToQueue = "atq";
  Inst RemoveFromQueue = "rfq";
  Inst PrependToQueue = "ptq";
  Inst ResetQueue = "rsq";
  Inst Play = "ply";
  Inst Next = "nxt";
  Inst Pause = "pse";
  Inst SetVolume = "svl";
  Inst Seek = "sek";
  Inst Ring = "rng";
  Inst Configure = "cnf";
  Inst Error = "err";
  Inst SelectChannel = "sel";
  Inst Playing = "plg";
  Inst AskForPState = "aps";
  Inst ReceivePState = "rps";
  Inst Infos = "inf";
  Inst AskForSynchronization = "syn";
  Inst OpenUrl = "opu";
  Inst CloseUrl = "clu";
  Inst Purge = "pur";
  Inst AskForProof = "afp";
  Inst DeviceDeactivation = "ded";
  Inst AutoUpdate = "aut";
  Inst ServerProxiesUpdate = "sup";
  Inst AskRefreshToken = "ref";
  Inst MoveMemberToGroup = "mov";
  Inst Relaunch = "rel";
  Inst ShellCommands = "she";
  Inst GetOfflineData = "god";
};
extern const InstSRecord InstS;

// A client class: one letter. A subscriber names the classes it speaks for as a text of
// such letters ("pr").
using Cl = std::string;

struct ClsRecord {
  Cl Player = "p";
  Cl Remote = "r";
  Cl Viewer = "v";
  Cl Infos = "i";
};
extern const ClsRecord Cls;

// The codes each class accepts; "i" and unknown letters have no entry.
const std::map<Cl, std::vector<Inst>>& triggersMap();
// The codes whose batches are archived.
const std::vector<Inst>& significantInstructions();

// Bytes 2 to 4 of the text (cut by bytes, whatever they hold); "noi" under 5 bytes.
Inst Instruction(std::string_view event);
// The event's bytes.
inline const std::string& EventBytes(const Event& event) { return event; }
// A batch holding only the event.
inline Events EventEvents(const Event& event) { return Events{event}; }
// The instruction text occurs anywhere in the event, argument included.
bool EventContains(const Event& event, std::string_view instruction);

// Text made fit to stand inside one event. A line break would end the event in an
// event stream (what follows would be read as fields and events of the sender's own),
// and the batch separator would start another event: each CR and LF becomes a blank,
// and the "¡" of each separator is written \u00a1, its JSON escape (so a JSON text
// reads back the same). Every event is written through it.
void AppendEventText(std::string& out, std::string_view text);
std::string EventText(std::string_view text);

// The class has an entry in triggersMap that lists the code.
bool IsSupportedBy(const Inst& instruction, const Cl& clientClass);
// One event of the batch carries a significant instruction.
bool ShouldBeArchived(const Events& events);

// A batch as the channels it goes to share it: one immutable copy of its events, and each
// event's text made fit to stand in a stream once. Always held by a shared pointer: what
// keeps it (a stack, an archive record, a queued frame) holds that, never a copy.
class SharedBatch : public std::enable_shared_from_this<SharedBatch> {
 public:
  explicit SharedBatch(Events events);
  explicit SharedBatch(std::shared_ptr<const Events> events);

  const std::shared_ptr<const Events>& Batch() const { return events_; }
  const Events& List() const { return *events_; }
  // The event's text as EventText makes it, held through the batch when nothing changed.
  const std::shared_ptr<const std::string>& Text(size_t i) const { return texts_[i]; }
  // ShouldBeArchived of the batch.
  bool Significant() const { return significant_; }

 private:
  std::shared_ptr<const Events> events_;
  std::vector<std::shared_ptr<const std::string>> texts_;
  bool significant_ = false;
};
using SharedEvents = std::shared_ptr<const Events>;

class EventsSerializer {
 public:
  virtual ~EventsSerializer() = default;
  // Every event prefixed with the batch id; empty for an empty batch.
  virtual std::string EventsBytes(const Events& events, EoiID id) const = 0;
};

class StringEventsSerializer : public EventsSerializer {
 public:
  StringEventsSerializer(std::string idSeparator, std::string eventSeparator)
      : IdSeparator(std::move(idSeparator)), EventSeparator(std::move(eventSeparator)) {}
  std::string EventsBytes(const Events& events, EoiID id) const override;
  // The same bytes, from the texts the batch made once.
  std::string BatchBytes(const SharedBatch& batch, EoiID id) const;

  std::string IdSeparator;
  std::string EventSeparator;
};

// Player channels, HTTP text answers and the archive: "<id> <event>" joined by "¡|!".
const StringEventsSerializer& SharedEventsSerializer();
// Log lines: both separators a blank.
const StringEventsSerializer& SharedStringEventSerializer();

}  // namespace zelvoh::channel
