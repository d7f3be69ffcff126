/*
 * Runs posted tasks on threads that are made on demand and leave after thirty idle seconds. Post
 * queues a task and run takes it off; the queue, the counts and the stop flag are shared under one
 * mutex, and one condition variable wakes both the workers and Stop. RunOn ties a task to an open
 * HTTP exchange, and the write counter of the posting thread travels with each task.
 */
#include "http/work_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "http/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/server_refusals.h"

namespace zelvoh::http {

namespace {
thread_local std::shared_ptr<WriteCounter> heldWriteCounter;
}  // namespace

std::shared_ptr<WriteCounter> HeldWriteCounter() { return heldWriteCounter; }

void CountWritten(uint64_t bytes, std::string_view file) {
  if (heldWriteCounter) heldWriteCounter->AddWritten(bytes, file);
}

void CountRemoved(std::string_view path) {
  if (heldWriteCounter) heldWriteCounter->Removed(path);
}

// Holders nest like a stack, so each must end on the thread that made it, in reverse order.
HoldingWriteCounter::HoldingWriteCounter(std::shared_ptr<WriteCounter> counter)
    : before_(std::exchange(heldWriteCounter, std::move(counter))) {}

HoldingWriteCounter::~HoldingWriteCounter() { heldWriteCounter = std::move(before_); }

WorkPool::WorkPool(std::string name, int maxThreads, size_t maxQueued)
    : name_(std::move(name)), max_(std::max(1, maxThreads)), maxQueued_(maxQueued) {}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::Post(std::function<void()> task) {
  if (auto counter = HeldWriteCounter()) {
    task = [counter = std::move(counter), task = std::move(task)] {
      HoldingWriteCounter holding(counter);
      task();
    };
  }
  std::unique_lock lock(mu_);
  // Room: a thread for each task beyond those running, then the queue's bound.
  if (stopping_ || queue_.size() >= maxQueued_ + size_t(max_ - running_)) return false;
  queue_.push_back(std::move(task));
  // Queued tasks count against idle threads, since a woken thread may not have taken its task yet.
  if (threads_ - running_ < int(queue_.size()) && threads_ < max_) {
    try {
      std::thread([this] { run(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // With other threads alive the task stays queued for them; with none, nobody would ever run
      // it.
      if (threads_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
  }
  cv_.notify_one();
  return true;
}

// Must not be called from one of the pool's own tasks: it would wait for its own thread.
void WorkPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return threads_ == 0; });
}

int WorkPool::Busy() const {
  std::lock_guard lock(mu_);
  return running_;
}

void WorkPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end a thread: the queue is emptied first.
    if (queue_.empty() && (stopping_ || !woke)) break;
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      Logf("http: a task of the {} pool failed: {}", name_, e.what());
    } catch (...) {
      Logf("http: a task of the {} pool failed", name_);
    }
    // Frees what the task captured, such as RunOn's hold, outside the lock, so a destructor there
    // may use the pool.
    task = nullptr;
    lock.lock();
    --running_;
  }
  --threads_;
  // Notified under the lock, so Stop cannot return, and the pool cannot go, before this call has
  // ended.
  cv_.notify_all();
}

bool RunOn(WorkPool& pool, ResponseWriter& w, Request& r, std::function<void()> task) {
  auto hold = w.Park();
  if (!hold) {
    task();
    return true;
  }
  // The copy of hold keeps `w` valid for the task; the local one keeps it open for the 503 below.
  auto guarded = [hold, &w, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // The answer of a task that failed is a 500 unless it had begun.
      if (w.Status() == 0) w.WriteHeader(500);
      throw;
    }
  };
  if (pool.Post(std::move(guarded))) return true;
  LogServerRefusal(fmt::format("no thread of the {} pool for a request", pool.Name()), r.RemoteAddr, &r);
  HttpError(w, "Service Unavailable", 503);
  return false;
}

}  // namespace zelvoh::http
