#pragma once
// The server's shared state, for the server*.cpp files only (it brings in Asio).
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/log.h"
#include "http/server.h"
#include "http/server_session_base.h"
#include "http/waiting_room.h"
#include "http/work_pool.h"

namespace zelvoh::http {

namespace serving {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

std::string opensslError();
void tuneTlsContext(SSL_CTX* ctx);

// The certificates a TLS listener chooses from by the name the client asks for.
struct sniTable {
  std::vector<Certificate> certificates;
};
int chooseCertificate(SSL* ssl, int*, void* arg);

}  // namespace serving

using serving::chooseCertificate;
using serving::opensslError;
using serving::SessionBase;
using serving::sniTable;
using serving::tuneTlsContext;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// Where a connection is listed while it waits between requests, for the rest of a head
// or for more of a body it reads in (server_waiting.cpp): on its loop, by how it waits, so
// that at the connection cap the one idle longest of those that may give way is found and
// closed for a client held back.
struct idleLink {
  explicit idleLink(SessionBase* s) : session(s) {}
  SessionBase* session;
  idleLink* older = nullptr;
  idleLink* newer = nullptr;
  // Which wait this is: each one has its own, so that a close meant for a wait that ended
  // meanwhile is known as such.
  uint64_t round = 0;
  WaitState wait;
  WaitClock::time_point idleSince{};
  size_t heapAt = 0;  // a body's place in its loop's heap
  bool listed = false;
};

// The connections of a loop that wait in one way, in the order they began to.
struct waitList {
  idleLink* oldest = nullptr;
  idleLink* newest = nullptr;
};

// One I/O thread's loop. A connection stays on the loop that accepted it for its whole
// life, so its completions never cross threads and the loop's state is touched by that
// thread and by the writers of its own connections only.
struct ioLoop {
  net::io_context io{1};
  size_t index = 0;
  // The server the loop belongs to: work that finishes off the loop (a name lookup)
  // keeps it, so that its answer never meets a freed loop.
  Server::Impl* owner = nullptr;
  // The upstream connections this loop keeps (see server_upstream.cpp); they end before
  // the loop's context.
  std::shared_ptr<void> upstreams;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  // Guards `sessions`, and `stopped` as it is set; taken per connection and per task
  // posted from outside the loop, never by another loop. The loop's own thread reads
  // `stopped` without it: whatever it started before the flag turned, the loop ends itself.
  std::mutex mu;
  std::atomic<bool> stopped{false};
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  // Sessions whose queued bytes this loop is to write. A broker that queues a frame for
  // thousands of streams in a row posts one task per loop, not one per stream.
  std::mutex flushMu;
  std::vector<std::shared_ptr<SessionBase>> flushing;
  bool flushPosted = false;
  void flushLater(std::shared_ptr<SessionBase> session);

  // The connections of this loop that wait: kept alive and in a head, each in the order
  // they began to (the order they are idle since), and the bodies by the instant each is
  // idle since; taken by the connections as they begin and end a wait, and by
  // whoever reclaims one at the cap.
  std::mutex idleMu;
  waitList keptAliveWaits;
  waitList headWaits;
  std::vector<idleLink*> bodyWaits;  // a heap, the earliest first
  // A wait begins (nothing when one is under way); it ends, listed or not.
  void waitBegins(idleLink& link, WaitState wait);
  // The first bytes of a kept-alive connection's next head came: it waits in a head from
  // now, as a new one (a close chosen for it before is let go).
  void headBegins(idleLink& link);
  void waitEnds(idleLink& link);
  // How the connection chosen to give way in its wait of `round` gives way now: in that
  // wait, when it is still under way, or in a body wait since that still may; nothing
  // when it may not any more (a request came, a body came whole or came on).
  std::optional<WaitKind> stillGivesWay(idleLink& link, uint64_t round);
};

// The loops of every server of the process, among which the connection to give way is
// looked for (server_waiting.cpp).
void ListLoop(ioLoop& loop);
void UnlistLoop(ioLoop& loop);
// Has the connection idle longest of those that may give way, on any server, closed on its
// own loop (a head part-way or a body is answered 408 first); false when none may. The
// descriptors it holds count in ReclaimsUnderWay until it has closed.
bool ReclaimWaitingConnection();
std::atomic<int64_t>& ReclaimsUnderWay();
// Closes under way at once, a quarter of the fixed reserve at most.
inline constexpr int64_t kReclaimsAtOnce = 16;
// A connection that gave way drains what its client still sends after its 408 (so that a
// client writing its whole body before reading reads it), its descriptor still counted in
// ReclaimsUnderWay. When those closes are as many as may be under way at once and clients
// wait to be accepted, the oldest such drain is cut short (false when there is none).
void ListGiveWayDrain(std::weak_ptr<SessionBase> session);
bool EndGiveWayDrain();

// Descriptors held by the connections of every server of the process: one a connection,
// one more while it holds a spooled body or an upstream connection. New connections wait
// while it is at ConnectionCap (server_socket_room.cpp).
std::atomic<int64_t>& ConnectionDescriptors();

// Whether a connection may open one more descriptor (a spooled body's file): while the
// connections' descriptors stay below ConnectionCap, or once a waiting connection gave way
// for it; false when none may, so that the process's own files keep their room.
bool RoomForOneMoreDescriptor();

// A request's place among those whose body waits for a descriptor for its spool at the
// cap, in the order they began to wait: the first one is served each time a descriptor
// frees or a waiting connection gives way for it, beside the connections waiting to be
// accepted and, once it has waited a while, in turns with them. The place is left when the
// turn goes out of scope.
class DescriptorTurn {
 public:
  // A place for a request of `owner` (whom its body is for), unless as many of that
  // owner's as one may have wait already: Queued() is false then.
  explicit DescriptorTurn(const std::string& owner);
  ~DescriptorTurn();
  bool Queued() const { return queued_; }
  DescriptorTurn(const DescriptorTurn&) = delete;
  DescriptorTurn& operator=(const DescriptorTurn&) = delete;
  // True once it is this request's turn and a descriptor is free for it (the place is then
  // left): RoomForOneMoreDescriptor, asked for the first in the queue only. False for a
  // place not queued.
  bool Take();

 private:
  const std::string owner_;
  uint64_t ticket_ = 0;
  bool queued_ = false;
};
// Whether a request waits for a descriptor.
bool DescriptorsAwaited();
// Once the first request waiting for a descriptor has waited a while
// (kDescriptorPriorityAfter), new connections are accepted in turns with such requests:
// one for each request served, so that neither those admitted nor newcomers starve.
bool NewConnectionWaitsItsTurn();
void NewConnectionTookItsTurn();

// One descriptor counted in ConnectionDescriptors while the hold lives.
class DescriptorHold {
 public:
  DescriptorHold() = default;  // holds nothing
  static DescriptorHold Taken() {
    DescriptorHold hold;
    hold.held_ = true;
    ConnectionDescriptors().fetch_add(1, std::memory_order_relaxed);
    return hold;
  }
  ~DescriptorHold() { Release(); }
  DescriptorHold(DescriptorHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DescriptorHold& operator=(DescriptorHold&& other) noexcept {
    if (this != &other) {
      Release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  DescriptorHold(const DescriptorHold&) = delete;
  DescriptorHold& operator=(const DescriptorHold&) = delete;
  void Release() {
    if (std::exchange(held_, false)) ConnectionDescriptors().fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  bool held_ = false;
};

// The room a connection's request heads grow into beyond the small one every connection
// keeps, drawn from the process's head budget (server_waiting.cpp).
class HeadMemoryHold {
 public:
  HeadMemoryHold() = default;
  ~HeadMemoryHold() { Settle(0); }
  HeadMemoryHold(const HeadMemoryHold&) = delete;
  HeadMemoryHold& operator=(const HeadMemoryHold&) = delete;
  // Holds at least `bytes`; false, nothing more taken, when the budget has no room.
  bool Cover(uint64_t bytes);
  // Holds at most `bytes`, the rest given back.
  void Settle(uint64_t bytes);

 private:
  uint64_t held_ = 0;
};

// Closes the upstream connections the loop keeps idle and drops its spare buffers (on the
// loop's thread; server_upstream.cpp).
void ReleaseKeptUpstreams(ioLoop& loop);
// Ends, as failed, the upstream exchanges under way on the loop (on its thread, as the
// server stops).
void EndUpstreamCalls(ioLoop& loop);
// Makes, on the loop's thread before it serves, the records its reactor keeps of the
// sockets it will have open at once (server_socket_room.cpp).
void ReserveSocketRecords(ioLoop& loop);

// Connections keep it while they live, so that a handle kept past the server stays harmless.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  HandlerFunc handler;
  Timeouts timeouts;
  // Set before serving; unset: the routes' declared limits, else the default one. The
  // routes' admission is asked only by a server whose rules bring it (the routers' own):
  // the routers are the process's, and a server told nothing may serve another handler.
  BodyRules bodyRules;
  // Where large bodies are spooled; empty: $TMPDIR, else /tmp.
  std::string spoolFolder;
  BodyRule bodyRuleFor(const Request& r) const {
    if (bodyRules) return bodyRules(r);
    BodyRule rule = DeclaredBodyRule(r).value_or(BodyRule{});
    rule.Admit = nullptr;
    return rule;
  }
  // I/O threads run the connections and, for plain connections whose request is all
  // in, the handler itself: no hand-over between threads for a short route.
  int ioThreads = DefaultIoThreads();
  // The listener runs on a context and a thread of its own, and hands each connection to
  // a loop.
  // Declared before the listener, which ends first.
  net::io_context listenIo{1};
  std::vector<std::unique_ptr<ioLoop>> loops;
  tcp::acceptor acceptor{listenIo};
  // Connections open on all loops. Once the last one has gone and a second passed with
  // none, the allocator gives back the free memory the traffic left in each thread's
  // arena (the listener's thread does it: nothing there waits on it).
  std::atomic<int64_t> open{0};
  std::atomic<uint64_t> closings{0};
  net::steady_timer quietTimer{listenIo};
  void connectionOpened() { open.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed();
  // The loops that have a thread; accepted connections go round them.
  size_t running = 0;
  size_t nextLoop = 0;
  std::atomic<uint16_t> port{0};
  std::unique_ptr<ssl::context> tlsContext;
  std::unique_ptr<sniTable> sni;
  std::vector<std::thread> threads;
  // Handlers that may wait on a client (those of TLS connections, and those of plain
  // requests that stream a body larger than what is read in before the handler runs), and
  // the handlers of plain requests whose large body was spooled whole.
  WorkPool pool{"handler", 4, 4096};
  WorkPool bodyPool{"request body", 4, 16};
  // Handler calls under way, counted without a lock shared by the loops; the mutex
  // only serves Stop's wait for the count to reach zero.
  std::atomic<int> pending{0};
  std::mutex handlersMu;
  std::condition_variable handlersCv;

  // Handler calls are counted so that Stop can wait for them; a failure is logged.
  void began() { pending.fetch_add(1, std::memory_order_relaxed); }
  void ended() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(handlersMu);
      handlersCv.notify_all();
    }
  }
  template <class Task>
  static void guarded(Task& task) {
    try {
      task();
    } catch (const std::exception& e) {
      Logf("http: a handler failed: {}", e.what());
    } catch (...) {
      LogLine("http: a handler failed");
    }
  }

  // Runs a handler call here and now.
  template <class Task>
  void runCounted(Task& task) {
    began();
    guarded(task);
    ended();
  }

  // False when no thread can take the task.
  template <class Task>
  bool runPooled(WorkPool& on, Task task) {
    began();
    bool posted = on.Post([this, task = std::move(task)]() mutable {
      guarded(task);
      ended();
    });
    if (!posted) ended();
    return posted;
  }

  void waitHandlers() {
    std::unique_lock lock(handlersMu);
    handlersCv.wait(lock, [&] { return pending.load() == 0; });
  }

  std::mutex mu;
  std::condition_variable stoppedCv;
  bool stopped = false;
  bool serving = false;
  bool served = false;

  // The loop whose thread this is; null elsewhere.
  static ioLoop*& currentLoop();
  // A loop other than `busy` that runs, or null when there is none.
  ioLoop* otherLoop(const ioLoop& busy) const;

  void accept();
  // Whether a connection may be accepted now; at the cap, one waiting in the listener's
  // queue has a waiting connection closed for it.
  bool roomToAccept();
  // Accepts again a little later (at the connection cap, or out of descriptors).
  void acceptLater();
  void closeAll(ioLoop& loop);
  void closeAllLater();
  template <class Stream>
  void start(ioLoop& loop, Stream stream, std::string remote, std::string local);
};

}  // namespace zelvoh::http
