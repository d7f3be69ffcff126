/*
 * Runs queued tasks on detached threads, which are counted instead of joined. Submit queues a
 * task, then wakes a waiting thread or starts a new one; each thread loops in run until it has
 * idled too long. One mutex guards the queue and the counters.
 */
#include "http/worker_pool.h"

#include <thread>

#include "http/log.h"

namespace zelvoh::http {

WorkerPool::WorkerPool(size_t keepIdle, std::chrono::seconds idleLife) : keepIdle_(keepIdle), idleLife_(idleLife) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return tasks_.empty() && busy_ == 0; });
  stopping_ = true;
  wake_.notify_all();
  changed_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // With one waiting thread, the first queued task wakes it; a second one queued before it wakes
  // makes 2 > 1 and starts a thread.
  if (tasks_.size() <= idle_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  // More queued tasks than waiting threads: one more thread.
  ++threads_;
  lock.unlock();
  std::thread([this] { run(); }).detach();
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return tasks_.empty() && busy_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        Logf("http: a handler failed: {}", e.what());
      } catch (...) {
        LogLine("http: a handler failed");
      }
      // Frees what the task captured outside the lock, and before Wait can count the task as
      // ended.
      task = nullptr;
      lock.lock();
      --busy_;
      changed_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, idleLife_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken && threads_ > keepIdle_) break;
  }
  --threads_;
  changed_.notify_all();
}

}  // namespace zelvoh::http
