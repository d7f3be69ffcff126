#pragma once
// Threads for one kind of work that waits (a download, a child process, a call to
// another service, a client's slow body), so that it never waits on an I/O thread.
// A pool is bounded twice: at most `maxThreads` run, at most `maxQueued` wait their
// turn; a task beyond that is refused, and its caller answers 503 to that kind of
// work only. Idle threads leave after a while.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zelvoh::http {

class Request;
class ResponseWriter;

// Counts what a request's work writes wherever that work runs: a handler holds one on
// its thread, and a task posted to a pool from that thread holds the same one while it
// runs. The layers that write files add their bytes to the one held, if any, with the
// file they went to, and say which paths they removed: a file the same work writes and
// removes again is told apart from one it leaves.
class WriteCounter {
 public:
  virtual ~WriteCounter() = default;
  // `file`: the path written, empty when unknown.
  virtual void AddWritten(uint64_t bytes, std::string_view file) = 0;
  // The path was removed, with everything below it.
  virtual void Removed(std::string_view path) = 0;
};

// The counter this thread holds, or nullptr.
std::shared_ptr<WriteCounter> HeldWriteCounter();
// Adds the bytes written to `file` to the counter this thread holds, if any.
void CountWritten(uint64_t bytes, std::string_view file = {});
// Tells the counter this thread holds, if any, that the path was removed.
void CountRemoved(std::string_view path);

// Holds a counter on this thread for its lifetime, then gives back the one held before.
class HoldingWriteCounter {
 public:
  explicit HoldingWriteCounter(std::shared_ptr<WriteCounter> counter);
  ~HoldingWriteCounter();
  HoldingWriteCounter(const HoldingWriteCounter&) = delete;
  HoldingWriteCounter& operator=(const HoldingWriteCounter&) = delete;

 private:
  std::shared_ptr<WriteCounter> before_;
};

class WorkPool {
 public:
  WorkPool(std::string name, int maxThreads, size_t maxQueued);
  // Waits for the tasks under way and the queued ones.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the queue is full, no thread can be made, or the pool stopped. The task
  // runs holding the write counter the posting thread holds.
  bool Post(std::function<void()> task);
  // Refuses new tasks, then waits until the running and queued ones are done.
  void Stop();
  const std::string& Name() const { return name_; }
  // Tasks running now.
  int Busy() const;

 private:
  void run();

  const std::string name_;
  const int max_;
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int running_ = 0;
  bool stopping_ = false;
};

// Runs `task` on the pool and lets the handler return: the exchange stays open (the
// request and the writer stay valid) until the task is done, which ends the answer.
// When the pool refuses it the answer is 503 at once, and false is returned. A writer
// that cannot be kept open past its handler (an in-memory one) has the task run here.
bool RunOn(WorkPool& pool, ResponseWriter& w, Request& r, std::function<void()> task);

}  // namespace zelvoh::http
