#pragma once
// The one place where every event text is made. A builder takes the layer (the actor's
// layer letter for events computed by a program action, "x" for the player as a whole)
// and the instruction's arguments, and never fails: an argument that cannot be written
// gives a fixed text instead.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel/events.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {
struct List;
struct PickingActivity;
struct ListTrack;
class FPathS;
}  // namespace zelvoh::com

namespace zelvoh::channel {

// A window to open on a player.
struct Opu {
  std::string Id;
  std::string Url;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Recycle = false;
  bool Center = false;
  bool Resizable = false;
  bool Modal = false;
  bool AlwaysOnTop = false;
  bool FullScreen = false;
};
ZELVOH_JSON_RECORD(Opu)

// A window to close.
struct Clu {
  std::string Id;
};
ZELVOH_JSON_RECORD(Clu)

// Where a dosage or a sequence of the program language gives its queue payload: the
// media payload text of `quantity` tracks, picked for the device whose activity is
// given (a dosage picks for every locale), or why it cannot. The program language
// implements it.
class QueuePayloadSource {
 public:
  virtual ~QueuePayloadSource() = default;
  virtual Result<std::string> EventsPayLoad(int64_t quantity, bool shuffle,
                                            const com::PickingActivity& synthesis) const = 0;
};

// Most tracks one queue event asks for, so that a quantity written in a program or sent
// by a route cannot exhaust memory; -1 (the whole list) and other quantities stay.
inline constexpr int64_t MaxQueuedTracks = 4096;
inline int64_t QueuedTracksWanted(int64_t quantity) { return quantity > MaxQueuedTracks ? MaxQueuedTracks : quantity; }

// "<layer> <load>".
Event newEvent(std::string_view layer, std::string_view load);

// Queue builders: `quantity` tracks (-1: the whole list; at most MaxQueuedTracks), in
// picking order with shuffle.
Event newAppendToQueueEventFromList(std::string_view layer, const com::List& list, int64_t quantity, bool shuffle,
                                    const com::PickingActivity& synthesis, const com::Clock& clock = com::RealClock());
Event newAppendToQueueEventFromDosage(std::string_view layer, const QueuePayloadSource& dosage, int64_t quantity,
                                      bool shuffle, const com::PickingActivity& synthesis);
Event newAppendToQueueEventFromSequence(std::string_view layer, const QueuePayloadSource& sequence, int64_t quantity,
                                        bool shuffle, const com::PickingActivity& synthesis);
Event newPrependToQueueEventFromList(std::string_view layer, const com::List& list, int64_t quantity, bool shuffle,
                                     const com::PickingActivity& synthesis, const com::Clock& clock = com::RealClock());
Event newPrependToQueueEventFromDosage(std::string_view layer, const QueuePayloadSource& dosage, int64_t quantity,
                                       bool shuffle, const com::PickingActivity& synthesis);
Event newPrependToQueueEventFromSequence(std::string_view layer, const QueuePayloadSource& sequence,
                                         int64_t quantity, bool shuffle, const com::PickingActivity& synthesis);
// The whole list, from the track whose access is firstTrackAccess.
Event newPrependToQueueEventFromListTruncated(std::string_view layer, const com::List& list, bool shuffle,
                                              const std::string& firstTrackAccess,
                                              const com::PickingActivity& synthesis,
                                              const com::Clock& clock = com::RealClock());

// The tracks in the order given: ptq [entry,entry,...].
Event newPrependToQueueEventFromTracks(std::string_view layer, const std::vector<com::ListTrack>& tracks);

Event newResetQueueEvent(std::string_view layer);
Event newPlayEvent(std::string_view layer);
Event newNextEvent(std::string_view layer);
Event newPauseEvent(std::string_view layer);
Event newSetVolumeEvent(std::string_view layer, int64_t volume);
Event newSeekEvent(std::string_view layer, int64_t position);
// The Unix time of `at` in whole seconds.
Event newRing(std::string_view layer, com::TimePoint at);
Event newConfigure(std::string_view layer);
// sel ["channel","message"], double quotes written \"; the texts made fit for an event.
Event newSelectChannelEvent(std::string_view layer, std::string_view channel, std::string_view message);
// plg ["path","line 1","line 2", duration,position]; double quotes of the lines written \".
Event newPlayingEvent(std::string_view layer, std::string_view relativePath, std::string_view line1,
                      std::string_view line2, double duration, double position);
Event newAskForPStateEvent(std::string_view layer);
Event newReceivePStateEvent(std::string_view layer, std::string_view playerStateJson);
// inf(param) payload, both as given but made fit for an event (EventText).
Event newInfos(std::string_view layer, std::string_view param, std::string_view payload);
Event newAskForSynchronization(std::string_view layer, int64_t loopCounter);
Event newOpenUrl(std::string_view layer, const Opu& opu);
Event newOpenUrlJson(std::string_view layer, std::string_view paramsJson);
Event newCloseUrl(std::string_view layer, const Clu& clu);
// pur ["path 1", "path 2"], each path a JSON text; pur [] for none.
Event newPurge(std::string_view layer, const com::FPathS& relativePaths);
Event newAskForProof(std::string_view layer, int64_t sizeInBytes);
Event newDeviceDeactivation(std::string_view layer, bool cancelable);
Event newAutoUpdateEvent(std::string_view layer, bool systemUpdate);
Event newServerProxiesUpdateEvent(std::string_view layer, std::string_view mainHost, std::string_view stocksHosts);
Event newRelaunch(std::string_view layer);
// Always on the layer "x": x she ("<sealed script>","<sealed caller token>").
Event newSheEvent(std::string_view scriptPayload, std::string_view callerToken);

}  // namespace zelvoh::channel
