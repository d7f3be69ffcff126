#pragma once
// The tasks on which request handlers run. A handler may block for as long as its
// answer lasts (an event stream, a proxied download), so the pool grows with the
// number of running handlers and lets idle threads go after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zelvoh::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t keepIdle = 4, std::chrono::seconds idleLife = std::chrono::seconds(30));
  // Waits for every task to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void Wait();

 private:
  void run();

  const size_t keepIdle_;
  const std::chrono::seconds idleLife_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace zelvoh::http
