#pragma once
// Chained task sequences: long steps run one after another, each finishing by calling
// its report function (at once or later, from any thread). Every report gives a
// progress callback (and an event to an attached dispatcher); the completion function
// runs once when every step has reported, or at the first error with HaltOnError.
//
//   auto seq = NewSequence([](const Error& err) { ... close the archive ... });
//   seq->Dispatcher = channel;                 // optional
//   for (...) seq->Add(NewTask(name, [](const Bytes& in, ReportFunc report) {
//     ... report(output, Error());             // exactly once
//   }));
//   seq->Run();
//
// Steps that report before their executor returns are driven by a loop, so any number
// of them runs in constant stack depth.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "com/core/clock.h"
#include "com/core/encoding.h"
#include "com/core/error.h"
#include "com/core/events.h"

namespace zelvoh::com {

using ReportFunc = std::function<void(Bytes output, Error err)>;
// The work of a step: it must call report exactly once.
using Executor = std::function<void(const Bytes& input, ReportFunc report)>;
using ProgressFunc = std::function<void(const Bytes& output, const Error& err)>;

class Sequence;

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(Bytes input, Executor executor) : input_(std::move(input)), executor_(std::move(executor)) {}

  // A step run after this one with this one's output as input; replaces an earlier one.
  std::shared_ptr<Task> AddChainedTask(Executor executor);
  // The length of the chain from this step.
  int count() const;
  const Bytes& Input() const { return input_; }

 private:
  friend class Sequence;
  std::weak_ptr<Sequence> sequence_;
  Bytes input_;
  Executor executor_;
  std::shared_ptr<Task> next_;
  std::weak_ptr<Task> parent_;
};

std::shared_ptr<Task> NewTask(Bytes input, Executor executor);

using Tasks = std::vector<std::shared_ptr<Task>>;
// Orders top-level tasks by input, byte by byte.
bool TasksLess(const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b);

extern const Error ErrChainedTaskToSequence;
extern const Error ErrMultipleAddSeq;

class Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  // Use NewSequence.
  Sequence(std::function<void(const Error&)> done, const Clock& clock);

  // Receives one progress event per reported step (optional).
  com::Dispatcher* Dispatcher = nullptr;
  // Called once per reported step; NewSequence installs the sequence's own.
  ProgressFunc Progress;
  std::function<void(const Error&)> Done;
  // Stop at the first reported error.
  bool HaltOnError = false;

  // Afterwards Done calls f with the error, then the completion in place before.
  void DoneFunc(std::function<void(const Error&)> f);
  Error Add(const std::shared_ptr<Task>& task);
  // Starts the steps; does nothing when already running.
  void Run();

  bool IsRunning() const;
  // Errors reported by steps while a dispatcher is attached.
  std::vector<Error> Errors() const;
  Tasks AllTasks() const;
  int count() const;

 private:
  friend std::shared_ptr<Sequence> NewSequence(std::function<void(const Error&)> done,
                                               const Clock& clock);
  struct Step {
    std::shared_ptr<Task> task;
    Bytes input;
  };
  void Loop(Step step);
  std::optional<Step> AfterReport(const std::shared_ptr<Task>& task, const Bytes& output,
                                  const Error& err);
  std::optional<Step> next();
  void OwnProgress(const Bytes& output, const Error& err);
  void Finish(const Error& err);

  const Clock& clock_;
  mutable std::recursive_mutex mutex_;
  Tasks tasks_;
  std::vector<Error> errors_;
  TimePoint startTime_;
  bool isRunning_ = false;
  bool finished_ = false;
  int total_ = 0;
  int counter_ = 0;
  int taskIndex_ = -1;
  Error firstError_;
  // The step in flight: its generation, whether its executor is still running, and a
  // report that came before the executor returned.
  uint64_t generation_ = 0;
  bool inExecutor_ = false;
  bool reported_ = false;
  Bytes pendingOutput_;
  Error pendingError_;
};

std::shared_ptr<Sequence> NewSequence(std::function<void(const Error&)> done,
                                      const Clock& clock = RealClock());

}  // namespace zelvoh::com
