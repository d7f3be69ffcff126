#pragma once
// The server-sent-events broker behind one player channel: the subscribers connected to
// it, each known by its member token, the channel's running batch id and the stack of
// the last ten batches that a reconnecting subscriber is sent again.
//
// Nothing here waits. A subscription registers its event stream and its handler
// returns; the connection then holds no thread. Dispatch fans a batch out at once under
// the channel's lock: it stores, filters, numbers, serializes and queues one frame per
// subscriber, and the server's I/O threads write the frames. A subscriber whose frames
// have waited unsent for over a second misses the batch (logged) and stays registered.
//
// A batch sent to many channels is held once: the stacks, the archive records and the
// queued frames of every channel share one immutable copy of its events, and each
// event's text is made fit for the stream once; a frame adds only its ids around them.
//
// Lock order: the registry of channels (its owner) before a channel's lock, never
// after; a channel calls its container only once its own lock is released, and another
// channel (to end a stream of a token that holds too many) likewise. The process's count
// of each token's streams is taken under a channel's lock, never the other way round.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/events.h"
#include "com/core/ids.h"
#include "com/core/token.h"

namespace zelvoh::http {
class Request;
class ResponseStream;
class ResponseWriter;
}  // namespace zelvoh::http

namespace zelvoh::com {
class AccountsDataStorage;
}

namespace zelvoh::channel::sse {

using DispatchId = std::string;
using SortedEventsMap = std::map<EoiID, Events>;
using channel::SharedBatch;
using channel::SharedEvents;

// Above this id nothing is searched or re-sent.
inline constexpr EoiID MaxEoiID = 2147483647;
// A skipped subscriber, logged once the channel's lock is released.
using Impatient = std::pair<const char*, com::Token>;
// A subscriber whose oldest unsent frame has waited longer misses the batch.
inline constexpr std::chrono::seconds Patience{1};
// Bytes a subscriber may leave unread before it is cut off. Only its first second of
// frames can pile up: after that it misses batches instead.
inline constexpr size_t MaxQueuedBytes = 8 << 20;
// Streams one token may hold open on a channel: the newest receives; the older ones (a
// player that connected again before its last connection was seen gone) wait for their
// client to go. Beyond this the oldest of them end, their connection closed.
inline constexpr size_t MaxStreamsPerToken = 4;
// Streams one channel may hold open: a player, a remote control or two, a viewer, and
// their reconnections. Beyond this the oldest replaced streams end first, then the
// oldest receiving ones, the device's player stream (the newest receiving one of the
// player class) last: other tokens' remote streams never cut the player off.
inline constexpr size_t MaxStreamsPerDevice = 8;
// Streams one token may hold open in the process, every channel together. A person's
// remote controls and viewers watch a device a page, with a reconnection or so pending
// each: a dozen pages open at once stay well below this, whereas a token that reaches a
// chain's hundreds of devices could otherwise hold four streams on each. Beyond this the
// token's oldest streams end, their connection closed. Player-class streams are not
// counted (their device's bounds and the process's cap hold them): every player of a
// chain sends its member's token, and no token's streams may end a player's.
inline constexpr size_t MaxStreamsPerTokenInProcess = 32;
// Subscriber streams open in the process, every channel together; beyond
// http::EventStreamCap() a new subscription is refused with 503.
size_t OpenStreams();

// The owner of a channel: it filters what each subscriber may receive and hears of
// every batch written.
class DispatcherDelegate {
 public:
  virtual ~DispatcherDelegate() = default;
  // After the batch (unfiltered) was written to a subscriber under `id`. Called under
  // the channel's lock, in delivery order: it must only queue work (and keep the batch,
  // not a copy of it).
  virtual void AfterDispatching(const SharedBatch& batch, EoiID id, bool isVirtual, const com::GidDidMid& gdm) = 0;
  // The events a subscriber of these classes may receive, in batch order.
  virtual Events Filter(const Events& events, const std::string& classes) = 0;
  // Whether a subscriber of these classes may receive the event: what Filter keeps.
  virtual bool Accepts(const Event& event, const std::string& classes) = 0;
};

class Dispatcher;
// An open stream of a token, as the process counts it.
struct TokenStream;

// The registry that holds channels.
class DispatchersContainer {
 public:
  virtual ~DispatchersContainer() = default;
  virtual int Count() = 0;
  // The last subscriber of `which`, the channel of that id, left. A newer channel of the
  // same id (the device subscribed again after `which` was gone) is left alone.
  virtual void DeactivateDispatcher(const DispatchId& id, const Dispatcher& which) = 0;
};

// The last ten batches of a channel by id.
class EventsStack {
 public:
  static constexpr int limit = 10;

  // Stores the batch under the id; once ten were put, each put first drops the batch
  // with the smallest id.
  void Put(EoiID id, const Events& events);
  void Put(EoiID id, SharedEvents events);
  // The batches whose id is greater; none for -1.
  SortedEventsMap GetEventsFrom(EoiID id) const;
  // The same, the batches as they are held, in ascending id order.
  std::vector<std::pair<EoiID, SharedEvents>> SharedFrom(EoiID id) const;

 private:
  mutable std::mutex mu_;
  // By ascending id; room for the ten is taken once, so that a batch put costs no
  // allocation (a broadcast puts one in every channel).
  std::vector<std::pair<EoiID, SharedEvents>> events_;
  EoiID minId_ = -1;
  int count_ = 0;
  bool full_ = false;
};

class Dispatcher : public com::Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Must be set before subscribers connect.
  DispatcherDelegate* Delegate = nullptr;

  // Names the channel, tells it its container and serializer, and empties it (id 0,
  // no subscriber, an empty stack). `accounts` is read for the closing log lines
  // (nullptr: the process registry).
  void Configure(const DispatchId& id, DispatchersContainer* container, const EventsSerializer* serializer,
                 const com::AccountsDataStorage* accounts = nullptr);

  // The close callbacks of the streams reach the channel through this link; set it
  // once the channel is owned by a shared pointer, before subscribers connect.
  void SetSelf(const std::shared_ptr<Dispatcher>& self) { self_ = self; }

  const DispatchId& Id() const { return dispatchId_; }
  // The id the next written batch will carry.
  EoiID LastEoiID() const;
  void SetLastCoiId(EoiID id);

  // Fans the batch out to every subscriber and returns; dropped once destroyed.
  void Dispatch(const Events& events) override;
  // The thread that writes a subscriber's stream (null without subscriber): a broadcast
  // hands each channel to it, so that a socket is written by its own thread and the
  // channels of different threads are served at once.
  const void* Writer() const;
  // Runs `task` on that thread; false, the task dropped, when there is none.
  bool RunOnWriter(std::function<void()> task);
  // The same for a batch that other channels share.
  void Dispatch(const std::shared_ptr<const SharedBatch>& batch);

  // Opens the subscriber's event stream and returns at once; the stream stays open
  // until the subscriber goes or the channel is destroyed. A token already registered
  // is replaced: the older connection receives nothing more. With
  // 1 <= lastEventId <= 2147483646 the stored batches after it are re-sent first.
  // False, with nothing answered, when the channel was destroyed before the subscriber
  // could register (its last subscriber left meanwhile): the caller takes the device's
  // next channel. True otherwise, the failures answered.
  bool Connect(http::ResponseWriter& w, http::Request& r, const com::Token& token, EoiID lastEventId,
               const std::string& classes, bool isVirtual, const com::GidDidMid& gdm);
  // Re-sends the stored batches after `fromId` to the registered subscriber, each under
  // a fresh id; they are not stored again.
  void ReSendEventsTo(const com::Token& token, EoiID fromId);

  // Ends every stream and drops every later batch; a destroyed channel is not reused.
  void Destroy();
  // Destroy, but only while no subscriber is registered (one may have come since the
  // last one left); true when destroyed.
  bool DestroyIfIdle();
  bool Destroyed() const;
  size_t Subscribers() const;
  // Of the stack, for tests and re-sending.
  SortedEventsMap StoredEventsFrom(EoiID id) const { return stack_.GetEventsFrom(id); }
  std::vector<std::pair<EoiID, SharedEvents>> SharedStoredFrom(EoiID id) const { return stack_.SharedFrom(id); }

  // An empty 200 answer.
  static void NoCommand(http::ResponseWriter& w, http::Request& r);

 private:
  // A subscriber, under its token; `serial` orders the process's streams by age.
  struct client {
    std::string classes;
    bool isVirtual = false;
    com::GidDidMid gdm;
    std::shared_ptr<http::ResponseStream> stream;
    com::Token token;
    uint64_t serial = 0;
  };

  // Filters, numbers and queues the batch for one subscriber; false when it was
  // impatient. `written` gets the id when a frame went out.
  bool deliverLocked(const com::Token& token, client& c, const SharedBatch& batch, const char* impatience, std::vector<Impatient>& skipped,
                     std::optional<EoiID>& written);
  // Queues the frame of the chosen events of the batch, numbered n.
  void sendFrame(client& c, const SharedBatch& batch, const std::vector<size_t>& chosen, EoiID n);
  // The subscriber of the stream left (its callback holds no more than the stream's address).
  void closed(const http::ResponseStream* stream);
  // Ends the stream when the channel still holds it, its connection closed: its token
  // holds too many streams in the process.
  void end(const http::ResponseStream* stream);
  // Drops the stream from the registry (closing its connection when `close`), logs its
  // closing and lets the channel go when it was the last subscriber.
  void drop(const http::ResponseStream* stream, bool close);
  // The stream is no longer counted: in the process, for its token.
  static void forget(const client& c);
  void logClosing(const com::GidDidMid& gdm) const;
  void destroyLocked(std::vector<client>& ended);
  // Ends the oldest streams beyond the bounds of the token and of the channel; they go
  // to `ended`, whose closing is logged once the lock is released.
  void boundLocked(const com::Token& token, std::vector<client>& ended);
  // Removes the subscriber of the stream from the registry (receiving or replaced);
  // false when it was in neither.
  bool dropLocked(const http::ResponseStream* stream, client& dropped);
  // Whether a subscription of these classes is of the player class.
  static bool isPlayerClass(const std::string& classes);
  // The device's player stream: its newest receiving stream of the player class; end()
  // when there is none.
  std::unordered_map<com::Token, client>::iterator playerLocked();
  // Ends streams that the process's count gave up, on whichever channel holds them.
  static void endBeyond(const std::vector<TokenStream>& beyond);

  DispatchId dispatchId_;
  DispatchersContainer* storage_ = nullptr;
  const EventsSerializer* serializer_ = nullptr;
  // The same when it joins "<id><separator><event>" texts: frames are then built around
  // the batch's shared texts.
  const StringEventsSerializer* joining_ = nullptr;
  const com::AccountsDataStorage* accounts_ = nullptr;
  mutable std::mutex clientsMutex_;
  std::unordered_map<com::Token, client> clients_;
  // Connections whose token connected again: kept open, fed nothing, until they go.
  std::vector<client> replaced_;
  EoiID lastEoiID_ = 0;
  bool destroyed_ = false;
  EventsStack stack_;
  std::weak_ptr<Dispatcher> self_;
};

}  // namespace zelvoh::channel::sse
