#include "channel/sse_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/core/log.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/server.h"

namespace zelvoh::channel::sse {

// ---------------------------------------------------------------- stack

void EventsStack::Put(EoiID id, const Events& events) { Put(id, std::make_shared<const Events>(events)); }

void EventsStack::Put(EoiID id, SharedEvents events) {
  auto byId = [](const auto& entry, EoiID wanted) { return entry.first < wanted; };
  std::lock_guard lock(mu_);
  if (events_.capacity() == 0) events_.reserve(limit);
  if (minId_ == -1) minId_ = id;
  if (full_) {
    auto it = std::lower_bound(events_.begin(), events_.end(), minId_, byId);
    if (it != events_.end() && it->first == minId_) events_.erase(it);
    minId_ = MaxEoiID;
    for (const auto& [stored, _] : events_) minId_ = std::min(minId_, stored);
  }
  auto it = std::lower_bound(events_.begin(), events_.end(), id, byId);
  if (it != events_.end() && it->first == id) {
    it->second = std::move(events);
  } else {
    events_.emplace(it, id, std::move(events));
  }
  if (++count_ == limit) full_ = true;
}

SortedEventsMap EventsStack::GetEventsFrom(EoiID id) const {
  SortedEventsMap out;
  for (auto& [stored, events] : SharedFrom(id)) out.emplace(stored, *events);
  return out;
}

std::vector<std::pair<EoiID, SharedEvents>> EventsStack::SharedFrom(EoiID id) const {
  if (id == -1) return {};
  std::lock_guard lock(mu_);
  auto after = std::upper_bound(events_.begin(), events_.end(), id,
                                [](EoiID wanted, const auto& entry) { return wanted < entry.first; });
  return {after, events_.end()};
}

// ---------------------------------------------------------------- broker

// An open stream of a token, on whichever channel holds it.
struct TokenStream {
  uint64_t serial = 0;
  std::shared_ptr<http::ResponseStream> stream;
  std::weak_ptr<Dispatcher> channel;
};

namespace {

std::atomic<size_t> openStreamCount{0};
// Orders every stream of the process by age.
std::atomic<uint64_t> streamSerials{0};

// The open streams of each token in the process that count against its bound, oldest
// first. Its lock is taken under a channel's, never the other way round: the streams it
// gives up are ended by their channel once the lock is released.
class StreamsOfTokens {
 public:
  // Counts the stream; the token's oldest ones beyond the bound are counted no more and
  // returned, to be ended.
  std::vector<TokenStream> Add(const com::Token& token, TokenStream added) {
    std::lock_guard lock(mu_);
    auto& own = byToken_[token];
    // Two channels may register the token's streams at once: kept by serial.
    auto at = std::find_if(own.begin(), own.end(), [&](const TokenStream& s) { return s.serial > added.serial; });
    own.insert(at, std::move(added));
    std::vector<TokenStream> beyond;
    if (own.size() > MaxStreamsPerTokenInProcess) {
      const auto over = own.begin() + std::ptrdiff_t(own.size() - MaxStreamsPerTokenInProcess);
      std::move(own.begin(), over, std::back_inserter(beyond));
      own.erase(own.begin(), over);
    }
    return beyond;
  }
  // The stream went (or was ended); nothing when it is not counted.
  void Remove(const com::Token& token, const http::ResponseStream* stream) {
    std::lock_guard lock(mu_);
    auto it = byToken_.find(token);
    if (it == byToken_.end()) return;
    auto& own = it->second;
    auto s = std::find_if(own.begin(), own.end(), [&](const TokenStream& t) { return t.stream.get() == stream; });
    if (s == own.end()) return;
    own.erase(s);
    if (own.empty()) byToken_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<com::Token, std::vector<TokenStream>> byToken_;
};

// Never destroyed: channels may still end streams while the process exits.
StreamsOfTokens& streamsOfTokens() {
  static auto* streams = new StreamsOfTokens;
  return *streams;
}

}  // namespace

size_t OpenStreams() { return openStreamCount.load(); }

Dispatcher::~Dispatcher() {
  std::vector<client> ended;
  std::lock_guard lock(clientsMutex_);
  destroyLocked(ended);
}

void Dispatcher::Configure(const DispatchId& id, DispatchersContainer* container, const EventsSerializer* serializer,
                           const com::AccountsDataStorage* accounts) {
  dispatchId_ = id;
  storage_ = container;
  serializer_ = serializer;
  joining_ = dynamic_cast<const StringEventsSerializer*>(serializer);
  accounts_ = accounts;
  std::lock_guard lock(clientsMutex_);
  clients_.clear();
  // A channel has a few subscribers (a player, a remote, a viewer): they stay in the
  // map's one built-in bucket, which costs an idle channel no allocation.
  clients_.max_load_factor(8);
  lastEoiID_ = 0;
}

EoiID Dispatcher::LastEoiID() const {
  std::lock_guard lock(clientsMutex_);
  return lastEoiID_;
}

void Dispatcher::SetLastCoiId(EoiID id) {
  std::lock_guard lock(clientsMutex_);
  lastEoiID_ = id;
}

const void* Dispatcher::Writer() const {
  std::lock_guard lock(clientsMutex_);
  return clients_.empty() ? nullptr : clients_.begin()->second.stream->Writer();
}

bool Dispatcher::RunOnWriter(std::function<void()> task) {
  std::shared_ptr<http::ResponseStream> stream;
  {
    std::lock_guard lock(clientsMutex_);
    if (clients_.empty()) return false;
    stream = clients_.begin()->second.stream;
  }
  return stream->RunOnWriter(std::move(task));
}

bool Dispatcher::Destroyed() const {
  std::lock_guard lock(clientsMutex_);
  return destroyed_;
}

size_t Dispatcher::Subscribers() const {
  std::lock_guard lock(clientsMutex_);
  return clients_.size();
}

namespace {

constexpr const char* kImpatience = "sse.Dispatcher impatience:  Skipping client ";
constexpr const char* kReSendImpatience = "sse.Dispatcher impatience: ReSendEventsTo Skipping client ";

// Written once the channel's lock is released: the description opens the token and
// reads the registry. The log shows the member, never the token.
void logImpatience(const std::vector<Impatient>& skipped, const com::AccountsDataStorage* accounts) {
  for (const auto& [prefix, token] : skipped) {
    com::LogJoined(prefix, accounts ? com::TokenDescription(token, *accounts) : com::TokenDescription(token));
  }
}

}  // namespace

// Texts up to this size are copied into a frame; longer ones are queued shared.
constexpr size_t kSharedText = 512;

bool Dispatcher::deliverLocked(const com::Token& token, client& c, const SharedBatch& batch, const char* impatience,
                               std::vector<Impatient>& skipped, std::optional<EoiID>& written) {
  if (c.stream->OldestWait() > Patience) {
    skipped.push_back({impatience, token});
    return false;
  }
  std::vector<size_t> chosen;
  const Events& events = batch.List();
  for (size_t i = 0; i < events.size(); ++i) {
    if (Delegate->Accepts(events[i], c.classes)) chosen.push_back(i);
  }
  if (chosen.empty()) return true;
  EoiID n = lastEoiID_;
  lastEoiID_ = n + 1;
  sendFrame(c, batch, chosen, n);
  written = n;
  // The archive records the channel's id after the delivery: the next one.
  Delegate->AfterDispatching(batch, n + 1, c.isVirtual, c.gdm);
  return true;
}

void Dispatcher::sendFrame(client& c, const SharedBatch& batch, const std::vector<size_t>& chosen, EoiID n) {
  if (!joining_) {
    Events filtered;
    for (size_t i : chosen) filtered.push_back(batch.List()[i]);
    c.stream->Send(fmt::format("data: {}\n\n", serializer_->EventsBytes(filtered, n)));
    return;
  }
  // "data: ", then "<id><separator><text>" joined by the batch separator, then a blank
  // line: the serializer's bytes, with the long texts left where the batch holds them.
  const std::string id = std::to_string(n);
  std::vector<std::string> own(chosen.size() + 1);  // sized once: the pieces point into it
  std::vector<http::WritePiece> pieces;
  pieces.reserve(2 * chosen.size() + 1);
  std::string* open = &own[0];
  *open = "data: ";
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (k > 0) *open += joining_->EventSeparator;
    *open += id;
    *open += joining_->IdSeparator;
    const auto& text = batch.Text(chosen[k]);
    if (text->size() < kSharedText) {
      *open += *text;
      continue;
    }
    pieces.push_back({*open, nullptr});
    pieces.push_back({{}, text});
    open = &own[k + 1];
  }
  *open += "\n\n";
  pieces.push_back({*open, nullptr});
  c.stream->SendPieces(pieces);
}

void Dispatcher::Dispatch(const Events& events) { Dispatch(std::make_shared<const SharedBatch>(events)); }

void Dispatcher::Dispatch(const std::shared_ptr<const SharedBatch>& shared) {
  const SharedBatch& batch = *shared;
  std::vector<Impatient> impatient;
  {
    std::lock_guard lock(clientsMutex_);
    if (destroyed_ || !Delegate) return;
    bool taken = false;
    std::optional<EoiID> first;
    for (auto& [token, c] : clients_) {
      std::optional<EoiID> written;
      if (!deliverLocked(token, c, batch, kImpatience, impatient, written)) continue;
      taken = true;
      if (!first) first = written;
    }
    // Stored once per channel, under the id of its first write (the current id when
    // every subscriber filtered it out), so that a reconnection replays it once.
    if (taken) stack_.Put(first.value_or(lastEoiID_), batch.Batch());
  }
  logImpatience(impatient, accounts_);
}

void Dispatcher::ReSendEventsTo(const com::Token& token, EoiID fromId) {
  std::vector<Impatient> impatient;
  {
    auto stored = stack_.SharedFrom(fromId);
    std::lock_guard lock(clientsMutex_);
    auto it = clients_.find(token);
    if (destroyed_ || !Delegate || it == clients_.end()) return;
    for (auto& [id, events] : stored) {
      std::optional<EoiID> written;
      auto batch = std::make_shared<const SharedBatch>(std::move(events));
      if (!deliverLocked(token, it->second, *batch, kReSendImpatience, impatient, written)) continue;
      // Stored again under its new id, as a new batch is: a subscriber that drops during
      // the replay resumes from the last id it got.
      stack_.Put(written.value_or(lastEoiID_), batch->Batch());
    }
  }
  logImpatience(impatient, accounts_);
}

bool Dispatcher::Connect(http::ResponseWriter& w, http::Request& r, const com::Token& token, EoiID lastEventId,
                         const std::string& classes, bool isVirtual, const com::GidDidMid& gdm) {
  if (!Delegate) {
    com::DisplayError(w, r, Error("sse Dispatcher delegate is not defined"), 417, com::LocaleFromRequest(r));
    return true;
  }
  std::shared_ptr<http::ResponseStream> stream;
  std::vector<client> ended;
  std::vector<TokenStream> beyond;
  bool full = false;
  {
    // Checked and registered under one hold of the lock: a channel that is still live
    // here cannot be destroyed as idle before the subscriber is in it. Detaching only
    // makes the handle (it calls nothing of this channel).
    std::lock_guard lock(clientsMutex_);
    if (destroyed_) return false;
    // The process's streams stay below what its descriptors allow, so that other
    // clients' requests still find a connection.
    full = openStreamCount.fetch_add(1) >= http::EventStreamCap();
    if (!full) stream = w.Detach(MaxQueuedBytes);
    if (stream) {
      com::WriteAllowCrossOriginHeaders(w, r);
      w.Header().Set("Content-Type", "text/event-stream");
      w.Header().Set("Cache-Control", "no-cache");
      w.Header().Set("Connection", "keep-alive");
      stream->SetHead(200, {});
      auto& slot = clients_[token];
      if (slot.stream) replaced_.push_back(std::move(slot));
      const uint64_t serial = ++streamSerials;
      slot = client{classes, isVirtual, gdm, stream, token, serial};
      boundLocked(token, ended);
      // A player-class stream counts against its device's bounds only: every player of a
      // chain sends its member's token, and no other stream of that token, nor of any
      // other, may end it.
      if (!isPlayerClass(classes)) beyond = streamsOfTokens().Add(token, {serial, stream, self_});
      // The head goes out at once, ahead of any frame: a subscriber that has it is registered.
      stream->Send("");
    } else {
      openStreamCount.fetch_sub(1);
    }
  }
  for (const auto& c : ended) logClosing(c.gdm);
  endBeyond(beyond);
  if (full) {
    com::Log("[sse.Dispatcher] too many event streams, refused:", dispatchId_);
    com::RespondMessage(w, r, "Too many event streams are open", 503);
    return true;
  }
  if (!stream) {
    com::DisplayError(w, r, Error("sse unsupported flushing"), 417, com::LocaleFromRequest(r));
    return true;
  }
  com::Log("[sse.Dispatcher] Connected", dispatchId_, "lastEventId:", lastEventId);
  std::weak_ptr<Dispatcher> weak = self_;
  stream->OnClose([weak, raw = stream.get()] {
    if (auto self = weak.lock()) self->closed(raw);
  });
  if (lastEventId >= 1 && lastEventId < MaxEoiID) ReSendEventsTo(token, lastEventId);
  return true;
}

bool Dispatcher::dropLocked(const http::ResponseStream* stream, client& dropped) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.second.stream.get() == stream; });
  if (it != clients_.end()) {
    dropped = std::move(it->second);
    clients_.erase(it);
  } else {
    // A replaced connection: the newer one of its token stays.
    auto r = std::find_if(replaced_.begin(), replaced_.end(), [&](const client& c) { return c.stream.get() == stream; });
    if (r == replaced_.end()) return false;
    dropped = std::move(*r);
    replaced_.erase(r);
  }
  forget(dropped);
  return true;
}

bool Dispatcher::isPlayerClass(const std::string& classes) { return classes.find(Cls.Player) != std::string::npos; }

std::unordered_map<com::Token, Dispatcher::client>::iterator Dispatcher::playerLocked() {
  auto player = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (!isPlayerClass(it->second.classes)) continue;
    if (player == clients_.end() || player->second.serial < it->second.serial) player = it;
  }
  return player;
}

void Dispatcher::endBeyond(const std::vector<TokenStream>& beyond) {
  // The token's oldest streams, wherever they are, end once the caller's lock is free.
  for (const auto& old : beyond) {
    if (auto holder = old.channel.lock()) holder->end(old.stream.get());
  }
}

void Dispatcher::forget(const client& c) {
  openStreamCount.fetch_sub(1);
  streamsOfTokens().Remove(c.token, c.stream.get());
}

void Dispatcher::boundLocked(const com::Token& token, std::vector<client>& ended) {
  const size_t before = ended.size();
  auto endReplaced = [&](std::vector<client>::iterator it) {
    ended.push_back(std::move(*it));
    return replaced_.erase(it);
  };
  // Replaced streams are kept in the order they were replaced: a token's own are oldest first.
  size_t own = 1 + size_t(std::count_if(replaced_.begin(), replaced_.end(), [&](const client& c) { return c.token == token; }));
  for (auto it = replaced_.begin(); own > MaxStreamsPerToken && it != replaced_.end();) {
    if (it->token != token) {
      ++it;
      continue;
    }
    it = endReplaced(it);
    --own;
  }
  auto older = [](const client& a, const client& b) { return a.serial < b.serial; };
  while (clients_.size() + replaced_.size() > MaxStreamsPerDevice) {
    if (!replaced_.empty()) {
      endReplaced(std::min_element(replaced_.begin(), replaced_.end(), older));
      continue;
    }
    // Every stream receives, each of its own token: the oldest gives way to the newest,
    // but the device's player stream goes last.
    auto player = playerLocked();
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it != player && (oldest == clients_.end() || older(it->second, oldest->second))) oldest = it;
    }
    ended.push_back(std::move(oldest->second));
    clients_.erase(oldest);
  }
  // Their connections close: the client sees its stream end, the descriptor is free.
  for (size_t i = before; i < ended.size(); ++i) {
    ended[i].stream->Close(false);
    forget(ended[i]);
  }
}

void Dispatcher::closed(const http::ResponseStream* stream) { drop(stream, false); }

void Dispatcher::end(const http::ResponseStream* stream) { drop(stream, true); }

void Dispatcher::drop(const http::ResponseStream* stream, bool close) {
  client dropped;
  bool empty = false;
  {
    std::lock_guard lock(clientsMutex_);
    if (destroyed_) return;
    // Gone already: its closing was logged then.
    if (!dropLocked(stream, dropped)) return;
    if (close) dropped.stream->Close(false);
    empty = clients_.empty();
  }
  logClosing(dropped.gdm);
  if (empty && storage_) storage_->DeactivateDispatcher(dispatchId_, *this);
}

void Dispatcher::logClosing(const com::GidDidMid& gdm) const {
  const auto& registry = accounts_ ? *accounts_ : com::SharedAccountStorage();
  // The device is looked up once for both lines (its last proof may be read from disk).
  auto [device, err] = registry.GetDevice(gdm.GidDid());
  std::string place = err ? "error: " + err.Text() : "IP: " + device.LastProof().Ip;
  com::Log("[sse.Dispatcher] <-closingNotification", dispatchId_, place);
  com::Log("[sse.Dispatcher] end of connection", dispatchId_, place);
}

void Dispatcher::destroyLocked(std::vector<client>& ended) {
  if (destroyed_) return;
  destroyed_ = true;
  const size_t before = ended.size();
  for (auto& [token, c] : clients_) ended.push_back(std::move(c));
  for (auto& c : replaced_) ended.push_back(std::move(c));
  clients_.clear();
  replaced_.clear();
  // Each answer ends whole: the subscriber sees its stream end and connects again.
  for (size_t i = before; i < ended.size(); ++i) {
    ended[i].stream->Close();
    forget(ended[i]);
  }
}

void Dispatcher::Destroy() {
  std::vector<client> ended;
  {
    std::lock_guard lock(clientsMutex_);
    destroyLocked(ended);
  }
  for (const auto& c : ended) logClosing(c.gdm);
}

bool Dispatcher::DestroyIfIdle() {
  std::vector<client> ended;
  {
    std::lock_guard lock(clientsMutex_);
    if (destroyed_) return true;
    if (!clients_.empty()) return false;
    destroyLocked(ended);
  }
  for (const auto& c : ended) logClosing(c.gdm);
  return true;
}

void Dispatcher::NoCommand(http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }

}  // namespace zelvoh::channel::sse
