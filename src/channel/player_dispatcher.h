#pragma once
// Player channels: the broker of one device, its own delegate (it filters each batch by
// the subscriber's client classes and archives the significant ones), rung every
// minute; and DispatcherStorage, the one registry of channels, which creates a
// device's channel with its first subscriber, destroys it when the last one leaves
// (remembering its last id for the next one) and pushes batches to every channel a
// target selects.
//
// Rings and spread-out sends are timers of one shared TimerService; archive lines go
// to one ordered writer. Nothing here holds a thread per channel or per subscriber.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "channel/event_archive.h"
#include "channel/sse_dispatcher.h"
#include "channel/timer_service.h"
#include "com/core/error.h"
#include "com/core/ids.h"

namespace zelvoh::com {
class TimeShiftsStorage;
}

namespace zelvoh::channel {

// The period of every channel's ring.
inline constexpr std::chrono::seconds RingPeriod{60};

// What channels read besides themselves; every null pointer means the process's own.
struct DispatcherStorageOptions {
  const com::AccountsDataStorage* accounts = nullptr;
  com::TimeShiftsStorage* timeShifts = nullptr;
  TimerService* timers = nullptr;
  EventArchiver* archiver = nullptr;
  // Called with the device id on every subscription, before the stream opens: the
  // program runtime forgets the last selector it applied, so that the next hello
  // recomputes what the device plays. Nothing by default (the runtime lives above).
  std::function<void(const com::Did&)> resetLastSelector;
};

class DispatcherStorage;

// The bytes cut at every "¡|!" into the events of one batch (an empty text gives one
// empty event).
Events SplitCommands(std::string_view commands);

namespace detail {
// What channels and pending timers share with their registry. The link to the registry
// is cut (under the lock) when the registry goes, so that a stream closing or a timer
// firing late never reaches a registry that is gone. Channels reach their registry
// through it: calls reach it only while it lives.
struct ChannelEnv : sse::DispatchersContainer {
  DispatcherStorageOptions options;
  std::shared_mutex mu;
  DispatcherStorage* registry = nullptr;

  int Count() override;
  void DeactivateDispatcher(const sse::DispatchId& id, const sse::Dispatcher& which) override;
};
}  // namespace detail

// One device's channel.
class Dispatcher : public sse::Dispatcher, public sse::DispatcherDelegate {
 public:
  // Use DispatcherStorage::CreateDispatcher.
  Dispatcher(const com::GidDidString& gidDid, bool isVirtual, std::shared_ptr<detail::ChannelEnv> env);
  ~Dispatcher() override;

  bool IsVirtual() const { return isVirtual_; }

  // The events whose instruction one of the classes (letters, read as UTF-8) accepts.
  Events Filter(const Events& events, const std::string& classes) override;
  bool Accepts(const Event& event, const std::string& classes) override;
  // Archives a significant batch under the id it was written with, stamped with the
  // device's local time.
  void AfterDispatching(const SharedBatch& batch, EoiID id, bool isVirtual, const com::GidDidMid& gdm) override;

  // The runtime forgets the device's last selector, then the subscription opens with
  // the member token as subscriber token. When this channel was destroyed since it was
  // looked up (its last subscriber just left), the device's next channel takes the
  // subscriber: a subscriber is never left on a channel that is gone.
  void connect(http::ResponseWriter& w, http::Request& r, const std::string& classes, const com::Gid& gid,
               EoiID lastEventId, const com::Did& did, const com::Mid& mid, const com::Token& token);

  // Stops the ring, then ends the broker.
  void Destroy();
  bool DestroyIfIdle();

 private:
  friend class DispatcherStorage;
  void registerRing(const std::shared_ptr<Dispatcher>& self);
  void stopRing();

  bool isVirtual_;
  std::shared_ptr<detail::ChannelEnv> env_;
  TimerService::TimerId ringer_ = 0;
};

class DispatcherStorage : public sse::DispatchersContainer {
 public:
  explicit DispatcherStorage(DispatcherStorageOptions options = {});
  // Destroys every channel.
  ~DispatcherStorage() override;
  DispatcherStorage(const DispatcherStorage&) = delete;
  DispatcherStorage& operator=(const DispatcherStorage&) = delete;

  int Count() override;
  // A new channel for the device; the errors "invalid Gid Did: <text>" (also for a gid
  // or did that cannot name a folder) and "duplicated instantiation attempt of a
  // dispatcher identified by: <text>". A device seen before continues its numbering.
  Result<std::shared_ptr<Dispatcher>> CreateDispatcher(const com::GidDidString& gidDid, bool usedByAVInst);
  // "dispatcher identified by <text> does not exist" when there is none.
  Result<std::shared_ptr<Dispatcher>> GetDispatcher(const com::GidDidString& gidDid) const;
  // The device's channel, made when it has none (or the one another subscriber made
  // meanwhile); CreateDispatcher's error otherwise.
  Result<std::shared_ptr<Dispatcher>> GetOrCreateDispatcher(const com::GidDidString& gidDid, bool usedByAVInst);
  // Remembers the channel's last id and destroys it, unless a subscriber connected since
  // the last one left. Nothing for an unknown id or when `which` is no longer the id's
  // channel.
  void DeactivateDispatcher(const sse::DispatchId& id, const sse::Dispatcher& which) override;
  // Destroys the channel whatever its subscribers and forgets it with its numbering (a
  // virtual device that is gone). Nothing for an unknown id.
  void RemoveDispatcher(const com::GidDidString& gidDid);

  // Returns at once; the batch goes to the channel of every device the target selects
  // (comma-separated patterns over "gid-did", "*" for all) but the excluded ones: all in
  // one pass under 1 ms of interval, else one device with a channel per interval. Every
  // channel it reaches shares one copy of it.
  void SendEventsTo(const std::string& target, const com::GidDidStrings& excluded, const Events& events,
                    com::Nanoseconds interval);
  // The bytes cut at every "¡|!" into the events of one batch, sent as SendEventsTo.
  void SendCommandsTo(const std::string& target, const com::GidDidStrings& excluded, std::string_view commands,
                      com::Nanoseconds interval);

  TimerService& Timers() const { return *env_->options.timers; }

 private:
  friend class Dispatcher;
  std::shared_ptr<Dispatcher> find(const com::GidDidString& gidDid) const;
  // Hands the batch at once to every live channel the target selects but the skipped ones.
  void broadcast(const std::string& target, const std::unordered_set<std::string_view>& skipped,
                 const std::shared_ptr<const SharedBatch>& batch);
  // Hands the batch to the next device with a channel after the interval, then goes on.
  void sendSpread(std::shared_ptr<const com::GidDidStrings> texts, size_t next,
                  std::shared_ptr<const SharedBatch> batch, com::Nanoseconds interval);
  // Runs `task` on the timer thread while the registry lives.
  void onTimer(com::Nanoseconds delay, std::function<void(DispatcherStorage&)> task);

  std::shared_ptr<detail::ChannelEnv> env_;
  mutable std::shared_mutex mu_;
  std::unordered_map<com::GidDidString, std::shared_ptr<Dispatcher>> dispatchers_;
  std::unordered_map<com::GidDidString, EoiID> deactivatedEOIIDs_;
};

}  // namespace zelvoh::channel
