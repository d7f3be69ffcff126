#pragma once
// What the writers of an answer see of a connection: its output queue, its body reads
// and whether its peer is still there. The connection itself is in server_session.cpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/response_writer.h"

namespace zelvoh::http::serving {

constexpr size_t kFlushThreshold = 64 << 10;
constexpr uint64_t kDrainLimit = 256 << 10;
// What an answer written on an I/O thread may queue for a peer that does not read: the
// thread cannot wait for it, so beyond this the peer is cut off.
constexpr size_t kIoThreadQueueLimit = 64 << 20;
// Above this many queued bytes a handler's Write waits for the peer.
constexpr size_t kWriteHighWater = 4 << 20;

// Set on the threads that run an I/O loop: nothing may wait there.
extern thread_local bool onIoThread;

// "Date" values change once a second; each thread keeps the last one it made.
const std::string& dateNow();
bool bodyAllowed(int status);

// What goes out on a connection, in order: bytes, or a range of an open file.
struct outItem {
  std::string bytes;
  int fd = -1;  // owned: closed once sent or dropped
  uint64_t offset = 0;
  uint64_t length = 0;
  size_t sent = 0;  // of bytes
  std::chrono::steady_clock::time_point queuedAt = std::chrono::steady_clock::now();
  SharedBytes shared = nullptr;  // sent instead of bytes when set

  std::string_view data() const { return shared ? std::string_view(*shared) : std::string_view(bytes); }
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Close() = 0;
  // From any thread, also while the connection's loop is busy: the peer is cut off and
  // counted gone at once; the loop cleans up when it next looks.
  virtual void Interrupt() = 0;
  // Called from a handler's thread (never an I/O thread): waits for body bytes.
  virtual Result<size_t> ReadBody(char* buffer, size_t size) = 0;
  // Starts a body read; `done` runs on an I/O thread.
  virtual void ReadBodyAsync(char* buffer, size_t size, std::function<void(Result<size_t>)> done) = 0;
  // Queues bytes (and a file range, whose descriptor the session then owns) and
  // returns; false once the connection is closed.
  virtual bool Push(std::string bytes, int fd = -1, uint64_t offset = 0, uint64_t length = 0) = 0;
  // Queues bytes and leaves writing them to an I/O thread: the caller never makes the
  // system call (a broker fanning a batch out to thousands of streams).
  virtual bool PushLater(std::string bytes) = 0;
  // The same for the pieces of one write (bytes or shared bytes), in order.
  virtual bool PushLater(std::vector<outItem> items) = 0;
  // How long the oldest bytes still queued have waited; zero when nothing waits.
  virtual std::chrono::nanoseconds OldestWait() const = 0;
  // Waits until at most `bytes` are queued; an error when the connection failed.
  virtual Error WaitQueued(size_t bytes) = 0;
  virtual size_t Queued() const = 0;
  // Runs `callback` once the queue is empty (at once when it is).
  virtual void OnDrained(std::function<void()> callback) = 0;
  virtual bool CanSendFile() const = 0;
  // The last bytes of an answer; the connection goes on to the next request once they
  // are out (or closes).
  virtual void Finish(std::string data, bool keepAlive) = 0;
  // The status that replaces a handler's answer when the body could not be read
  // whole (408: the client stopped sending it, 400: malformed); 0 otherwise.
  virtual int BodyRefusal() const = 0;
  // Starts watching for the peer to go (while an answer is under way); short answers
  // given at once need no watch.
  virtual void Watch() = 0;
  // As Watch, for a handler that waits for the peer to go: one that waits on the
  // connection's own I/O thread is told by another loop.
  virtual void WatchWaiting() = 0;
  // Looks at the socket now: true (and the session marked gone) when the peer closed.
  virtual bool Probe() = 0;
  // Writes what PushLater queued (on an I/O thread).
  virtual void FlushLater() = 0;
  // The I/O loop the connection lives on, and a task run there (false once it stopped).
  virtual const void* Loop() const = 0;
  // True on the thread of the connection's own I/O loop.
  virtual bool OnOwnLoop() const = 0;
  virtual bool RunOnLoop(std::function<void()> task) = 0;
  // Closes the connection, on its loop, when the wait of `round` is still under way there
  // (between requests, in a head or a body), or it still trickles in its body: a client
  // held back at the connection cap takes its place.
  virtual void Reclaim(uint64_t round) = 0;

  bool Gone() const { return gone_.load(); }
  void OnGone(std::function<void()> callback) {
    {
      std::lock_guard lock(goneMu_);
      if (!gone_) {
        goneCallbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 protected:
  void markGone() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(goneMu_);
      if (gone_) return;
      gone_ = true;
      callbacks.swap(goneCallbacks_);
    }
    for (auto& c : callbacks) c();
  }
  void resetGone() {
    std::lock_guard lock(goneMu_);
    goneCallbacks_.clear();
  }

 private:
  std::atomic<bool> gone_{false};
  std::mutex goneMu_;
  std::vector<std::function<void()>> goneCallbacks_;
};

}  // namespace zelvoh::http::serving
