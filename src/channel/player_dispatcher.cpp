#include "channel/player_dispatcher.h"

#include <algorithm>
#include <latch>
#include <unordered_set>

#include "channel/event_builders.h"
#include "com/accounts/account_storage.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/utf8.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/lists/time_shifts.h"

namespace zelvoh::channel {

// ---------------------------------------------------------------- channel

int detail::ChannelEnv::Count() {
  std::shared_lock lock(mu);
  return registry ? registry->Count() : 0;
}

void detail::ChannelEnv::DeactivateDispatcher(const sse::DispatchId& id, const sse::Dispatcher& which) {
  std::shared_lock lock(mu);
  if (registry) registry->DeactivateDispatcher(id, which);
}


Dispatcher::Dispatcher(const com::GidDidString& gidDid, bool isVirtual, std::shared_ptr<detail::ChannelEnv> env)
    : isVirtual_(isVirtual), env_(std::move(env)) {
  Delegate = this;
  Configure(gidDid, env_.get(), &SharedEventsSerializer(), env_->options.accounts);
}

Dispatcher::~Dispatcher() { stopRing(); }

Events Dispatcher::Filter(const Events& events, const std::string& classes) {
  Events chosen;
  for (const auto& event : events) {
    if (Accepts(event, classes)) chosen.push_back(event);
  }
  return chosen;
}

bool Dispatcher::Accepts(const Event& event, const std::string& classes) {
  Inst inst = Instruction(event);
  for (size_t at = 0; at < classes.size();) {
    auto rune = com::DecodeRuneAt(classes, at);
    size_t length = std::max<size_t>(rune.Length, 1);
    if (IsSupportedBy(inst, classes.substr(at, length))) return true;
    at += length;
  }
  return false;
}

void Dispatcher::AfterDispatching(const SharedBatch& batch, EoiID id, bool, const com::GidDidMid& gdm) {
  if (!batch.Significant()) return;
  const auto& options = env_->options;
  auto shift = options.timeShifts->TimeShiftForGidDid(gdm.Gid, gdm.Did);
  EventArchive record;
  record.Id = id;
  record.LocalTime = options.timers->Clock().Now() - std::chrono::duration_cast<com::TimePoint::duration>(shift);
  record.Gid = gdm.Gid;
  record.Did = gdm.Did;
  record.Mid = gdm.Mid;
  record.Batch = batch.shared_from_this();  // serialized by the writer
  options.archiver->Archive(std::move(record));
}

void Dispatcher::connect(http::ResponseWriter& w, http::Request& r, const std::string& classes, const com::Gid& gid,
                         EoiID lastEventId, const com::Did& did, const com::Mid& mid, const com::Token& token) {
  if (env_->options.resetLastSelector) env_->options.resetLastSelector(did);
  const com::GidDidMid gdm{gid, did, mid};
  if (Connect(w, r, token, lastEventId, classes, isVirtual_, gdm)) return;
  // Destroyed as idle between its lookup and this subscription. Its removal from the
  // registry is done by then, so the next lookup makes a new channel; a few tries cover
  // the same race happening again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<Dispatcher> next;
    {
      std::shared_lock lock(env_->mu);
      if (!env_->registry) break;
      auto [channel, err] = env_->registry->GetOrCreateDispatcher(Id(), isVirtual_);
      if (err) break;
      next = std::move(channel);
    }
    if (next->Connect(w, r, token, lastEventId, classes, isVirtual_, gdm)) return;
  }
  // Nothing was answered yet: an error makes the player connect again.
  com::DisplayError(w, r, Error("dispatcher identified by " + Id() + " does not exist"), 503,
                    com::LocaleFromRequest(r));
}

void Dispatcher::registerRing(const std::shared_ptr<Dispatcher>& self) {
  std::weak_ptr<Dispatcher> weak = self;
  ringer_ = env_->options.timers->Every(RingPeriod, [weak](com::TimePoint tick) {
    if (auto channel = weak.lock()) channel->Dispatch({newRing("x", tick)});
  });
}

void Dispatcher::stopRing() {
  if (ringer_ != 0) env_->options.timers->Cancel(ringer_);
  ringer_ = 0;
}

void Dispatcher::Destroy() {
  stopRing();
  sse::Dispatcher::Destroy();
}

bool Dispatcher::DestroyIfIdle() {
  if (!sse::Dispatcher::DestroyIfIdle()) return false;
  stopRing();
  return true;
}

// ---------------------------------------------------------------- registry

DispatcherStorage::DispatcherStorage(DispatcherStorageOptions options) : env_(std::make_shared<detail::ChannelEnv>()) {
  if (!options.accounts) options.accounts = &com::SharedAccountStorage();
  if (!options.timeShifts) options.timeShifts = &com::SharedTimeShifts();
  if (!options.timers) options.timers = &SharedTimerService();
  if (!options.archiver) options.archiver = &SharedEventArchiver();
  env_->options = std::move(options);
  env_->registry = this;
  dispatchers_.reserve(100);
  deactivatedEOIIDs_.reserve(100);
}

DispatcherStorage::~DispatcherStorage() {
  {
    std::unique_lock lock(env_->mu);
    env_->registry = nullptr;
  }
  std::unique_lock lock(mu_);
  for (auto& [text, channel] : dispatchers_) channel->Destroy();
  dispatchers_.clear();
}

int DispatcherStorage::Count() {
  std::shared_lock lock(mu_);
  return int(dispatchers_.size());
}

Result<std::shared_ptr<Dispatcher>> DispatcherStorage::CreateDispatcher(const com::GidDidString& gidDid,
                                                                        bool usedByAVInst) {
  // Both ids name folders of the event archive: each must be one plain path part.
  size_t dash = gidDid.find('-');
  if (!com::IsValidGidDidString(gidDid) || com::CheckIdName(gidDid.substr(0, dash)) ||
      com::CheckIdName(gidDid.substr(dash + 1))) {
    return {nullptr, Error("invalid Gid Did: " + gidDid)};
  }
  std::shared_ptr<Dispatcher> channel;
  int count;
  {
    std::unique_lock lock(mu_);
    if (dispatchers_.count(gidDid)) {
      return {nullptr, Error("duplicated instantiation attempt of a dispatcher identified by: " + gidDid)};
    }
    channel = std::make_shared<Dispatcher>(gidDid, usedByAVInst, env_);
    channel->SetSelf(channel);
    channel->registerRing(channel);
    if (auto it = deactivatedEOIIDs_.find(gidDid); it != deactivatedEOIIDs_.end()) channel->SetLastCoiId(it->second);
    dispatchers_.emplace(gidDid, channel);
    count = int(dispatchers_.size());
  }
  com::Log("Creating a new SSE Dispatcher for", gidDid, "counting", count, "dispatcher(s)");
  return {channel, {}};
}

Result<std::shared_ptr<Dispatcher>> DispatcherStorage::GetDispatcher(const com::GidDidString& gidDid) const {
  if (auto channel = find(gidDid)) return {channel, {}};
  return {nullptr, Error("dispatcher identified by " + gidDid + " does not exist")};
}

Result<std::shared_ptr<Dispatcher>> DispatcherStorage::GetOrCreateDispatcher(const com::GidDidString& gidDid,
                                                                             bool usedByAVInst) {
  if (auto channel = find(gidDid)) return {channel, {}};
  auto [created, err] = CreateDispatcher(gidDid, usedByAVInst);
  if (!err) return {created, {}};
  // Another subscriber of the device may have made it meanwhile.
  if (auto channel = find(gidDid)) return {channel, {}};
  return {nullptr, err};
}

std::shared_ptr<Dispatcher> DispatcherStorage::find(const com::GidDidString& gidDid) const {
  std::shared_lock lock(mu_);
  auto it = dispatchers_.find(gidDid);
  return it == dispatchers_.end() ? nullptr : it->second;
}

void DispatcherStorage::DeactivateDispatcher(const sse::DispatchId& id, const sse::Dispatcher& which) {
  std::unique_lock lock(mu_);
  auto it = dispatchers_.find(id);
  if (it == dispatchers_.end() || static_cast<const sse::Dispatcher*>(it->second.get()) != &which) return;
  EoiID last = it->second->LastEoiID();
  if (!it->second->DestroyIfIdle()) return;
  deactivatedEOIIDs_[id] = last;
  dispatchers_.erase(it);
}

void DispatcherStorage::RemoveDispatcher(const com::GidDidString& gidDid) {
  std::shared_ptr<Dispatcher> channel;
  {
    std::unique_lock lock(mu_);
    auto it = dispatchers_.find(gidDid);
    if (it == dispatchers_.end()) return;
    channel = std::move(it->second);
    dispatchers_.erase(it);
    deactivatedEOIIDs_.erase(gidDid);
  }
  // Outside the lock: the streams it ends call back into the registry.
  channel->Destroy();
}

void DispatcherStorage::onTimer(com::Nanoseconds delay, std::function<void(DispatcherStorage&)> task) {
  std::weak_ptr<detail::ChannelEnv> weak = env_;
  env_->options.timers->After(delay, [weak, task = std::move(task)](com::TimePoint) {
    auto env = weak.lock();
    if (!env) return;
    std::shared_lock lock(env->mu);
    if (env->registry) task(*env->registry);
  });
}

void DispatcherStorage::SendEventsTo(const std::string& target, const com::GidDidStrings& excluded,
                                     const Events& events, com::Nanoseconds interval) {
  auto batch = std::make_shared<const SharedBatch>(events);
  onTimer(com::Nanoseconds{0}, [target, excluded, batch, interval](DispatcherStorage& registry) {
    const auto& accounts = *registry.env_->options.accounts;
    const std::unordered_set<std::string_view> skipped(excluded.begin(), excluded.end());
    auto texts = std::make_shared<com::GidDidStrings>();
    if (interval < std::chrono::milliseconds(1)) {
      registry.broadcast(target, skipped, batch);
      return;
    }
    for (auto& text : accounts.GetGidDidStrings(target)) {
      if (!skipped.count(text)) texts->push_back(std::move(text));
    }
    registry.sendSpread(std::move(texts), 0, batch, interval);
  });
}

namespace {

// The end of one thread's share of a broadcast, whether its task ran or was dropped by a
// server that stopped: the broadcast never waits for a task that will not run.
struct shareDone {
  explicit shareDone(std::latch& latch) : done(latch) {}
  std::latch& done;
  ~shareDone() { done.count_down(); }
};

}  // namespace

void DispatcherStorage::broadcast(const std::string& target, const std::unordered_set<std::string_view>& skipped,
                                  const std::shared_ptr<const SharedBatch>& batch) {
  // Only the devices that have a channel (the others would receive nothing).
  com::GidDidStrings texts;
  std::vector<std::shared_ptr<Dispatcher>> channels;
  {
    std::shared_lock lock(mu_);
    texts.reserve(dispatchers_.size());
    channels.reserve(dispatchers_.size());
    for (const auto& [text, channel] : dispatchers_) {
      texts.push_back(text);
      channels.push_back(channel);
    }
  }
  // The selected texts come in the order of the live ones. Each channel goes to the
  // thread that writes its subscriber's socket, all of them at once; a channel without
  // subscriber would deliver nothing.
  using share = std::vector<std::shared_ptr<Dispatcher>>;
  std::vector<share> shares;
  std::unordered_map<const void*, size_t> shareOf;
  size_t at = 0;
  for (const auto& text : env_->options.accounts->GetGidDidStringsAmong(target, texts)) {
    while (at < texts.size() && texts[at] != text) ++at;
    if (at == texts.size()) break;
    auto& channel = channels[at++];
    if (skipped.count(text)) continue;
    const void* writer = channel->Writer();
    if (!writer) continue;
    auto [slot, added] = shareOf.try_emplace(writer, shares.size());
    if (added) shares.emplace_back();
    shares[slot->second].push_back(std::move(channel));
  }
  // Every channel is handed the batch when this returns, as when one thread did it all:
  // a later send or a direct dispatch comes after it on every channel.
  std::latch done(std::ptrdiff_t(shares.size()));
  for (auto& s : shares) {
    auto mine = std::make_shared<const share>(std::move(s));
    auto run = [mine, batch] {
      for (const auto& channel : *mine) channel->sse::Dispatcher::Dispatch(batch);
    };
    if (mine->front()->RunOnWriter([run, end = std::make_shared<shareDone>(done)] { run(); })) continue;
    run();  // its subscribers left meanwhile, or the server stopped
  }
  done.wait();
}

void DispatcherStorage::sendSpread(std::shared_ptr<const com::GidDidStrings> texts, size_t next,
                                   std::shared_ptr<const SharedBatch> batch, com::Nanoseconds interval) {
  // Devices without a channel are skipped at once, without a pause.
  for (; next < texts->size(); ++next) {
    auto channel = find((*texts)[next]);
    if (!channel) continue;
    std::weak_ptr<Dispatcher> weak = channel;
    onTimer(interval, [texts, next, batch, interval, weak](DispatcherStorage& registry) {
      // A channel destroyed meanwhile drops the batch.
      if (auto channel = weak.lock()) channel->sse::Dispatcher::Dispatch(batch);
      registry.sendSpread(texts, next + 1, batch, interval);
    });
    return;
  }
}

Events SplitCommands(std::string_view commands) {
  Events events;
  const std::string_view separator = SharedEventsSerializer().EventSeparator;
  for (size_t at = 0;;) {
    size_t end = commands.find(separator, at);
    if (end == std::string_view::npos) {
      events.emplace_back(commands.substr(at));
      break;
    }
    events.emplace_back(commands.substr(at, end - at));
    at = end + separator.size();
  }
  return events;
}

void DispatcherStorage::SendCommandsTo(const std::string& target, const com::GidDidStrings& excluded,
                                       std::string_view commands, com::Nanoseconds interval) {
  SendEventsTo(target, excluded, SplitCommands(commands), interval);
}

}  // namespace zelvoh::channel
