/*
 * Runs tasks one at a time, each with a chain of steps in which a step's output is the next one's
 * input. Run sorts and counts, then Loop calls an executor and waits for its report, which may
 * come during the call or later from another thread. AfterReport passes each report to Progress
 * and picks the next step. OwnProgress counts the reports and calls Finish when the total is
 * reached. The state is guarded by mutex_, which is released before executors and callbacks run,
 * since they may call back into the sequence.
 */
#include "com/core/sequence.h"

#include <algorithm>

namespace zelvoh::com {

const Error ErrChainedTaskToSequence("attempt to add a chained task to a sequence");
const Error ErrMultipleAddSeq("attempt to add multiple times the same task to the sequence");

std::shared_ptr<Task> NewTask(Bytes input, Executor executor) {
  return std::make_shared<Task>(std::move(input), std::move(executor));
}

// The parent owns the new step, which points back weakly so that the two do not keep each other
// alive. A second call on the same task replaces its step; a longer chain is built by calling this
// on the returned task.
std::shared_ptr<Task> Task::AddChainedTask(Executor executor) {
  auto chained = std::make_shared<Task>(Bytes(), std::move(executor));
  chained->sequence_ = sequence_;
  chained->parent_ = weak_from_this();
  next_ = chained;
  return chained;
}

// Counts this step and those chained behind it: a task with two chained steps gives 3.
int Task::count() const { return 1 + (next_ ? next_->count() : 0); }

bool TasksLess(const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b) {
  return a->Input() < b->Input();
}

Sequence::Sequence(std::function<void(const Error&)> done, const Clock& clock)
    : Done(std::move(done)), clock_(clock) {}

std::shared_ptr<Sequence> NewSequence(std::function<void(const Error&)> done, const Clock& clock) {
  auto seq = std::make_shared<Sequence>(std::move(done), clock);
  std::weak_ptr<Sequence> weak = seq;
  // The function is stored in the sequence itself, so a shared pointer here would keep the
  // sequence alive for good.
  seq->Progress = [weak](const Bytes& output, const Error& err) {
    if (auto s = weak.lock()) s->OwnProgress(output, err);
  };
  return seq;
}

// The newest function runs first and the earlier ones after it.
void Sequence::DoneFunc(std::function<void(const Error&)> f) {
  std::lock_guard lock(mutex_);
  auto previous = std::move(Done);
  Done = [f = std::move(f), previous = std::move(previous)](const Error& err) {
    if (f) f(err);
    if (previous) previous(err);
  };
}

Error Sequence::Add(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mutex_);
  // A chained task is run by its parent's chain; as an entry of its own it would run twice.
  if (!task->parent_.expired()) return ErrChainedTaskToSequence;
  if (!task->sequence_.expired()) return ErrMultipleAddSeq;
  tasks_.push_back(task);
  task->sequence_ = weak_from_this();
  // Steps chained before the task joined report to this sequence too.
  for (auto t = task->next_; t; t = t->next_) t->sequence_ = weak_from_this();
  // Run counts what was added before it. A task added later raises the total here, or the sequence
  // would be taken as complete before its steps had reported.
  if (isRunning_) total_ += task->count();
  return {};
}

int Sequence::count() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& t : tasks_) n += t->count();
  return n;
}

bool Sequence::IsRunning() const {
  std::lock_guard lock(mutex_);
  return isRunning_;
}

std::vector<Error> Sequence::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

Tasks Sequence::AllTasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

void Sequence::Run() {
  std::optional<Step> first;
  {
    std::lock_guard lock(mutex_);
    if (isRunning_) return;
    // Tasks with equal input keep the order in which they were added.
    std::stable_sort(tasks_.begin(), tasks_.end(), &TasksLess);
    startTime_ = clock_.Now();
    // Summed here because count() would take mutex_ again.
    int n = 0;
    for (const auto& t : tasks_) n += t->count();
    total_ = n;
    isRunning_ = true;
  }
  first = next();
  if (!first) {
    // Nothing to run: complete at once.
    Finish(Error());
    return;
  }
  Loop(std::move(*first));
}

std::optional<Sequence::Step> Sequence::next() {
  std::lock_guard lock(mutex_);
  ++taskIndex_;
  if (taskIndex_ >= static_cast<int>(tasks_.size())) return std::nullopt;
  const auto& task = tasks_[static_cast<size_t>(taskIndex_)];
  return Step{task, task->Input()};
}

// Steps that report before their executor returns are handled by this loop, so a long run of them
// does not deepen the stack. If a step has not reported by then, the loop ends and the later
// report starts a new one on its own thread.
void Sequence::Loop(Step step) {
  auto self = shared_from_this();
  for (;;) {
    uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      // Each step gets its own number, so a late report of step 3 is recognised once step 4 has
      // begun.
      generation = ++generation_;
      inExecutor_ = true;
      reported_ = false;
    }
    std::shared_ptr<Task> task = step.task;
    ReportFunc report = [self, task, generation](Bytes output, Error err) {
      {
        std::lock_guard lock(self->mutex_);
        // One report per step; a late or second call is ignored.
        if (generation != self->generation_ || self->reported_) return;
        self->reported_ = true;
        if (self->inExecutor_) {
          // The executor has not returned yet: the loop below goes on from here.
          self->pendingOutput_ = std::move(output);
          self->pendingError_ = std::move(err);
          return;
        }
      }
      if (auto following = self->AfterReport(task, output, err)) self->Loop(std::move(*following));
    };
    if (task->executor_) {
      task->executor_(step.input, report);
    } else {
      report(Bytes(), Error("task without executor"));
    }

    Bytes output;
    Error err;
    {
      std::lock_guard lock(mutex_);
      // Clearing the flag and reading reported_ under one lock settles who goes on: a report that
      // came earlier left its result for this loop, a later one finds the flag clear and continues
      // by itself.
      inExecutor_ = false;
      if (!reported_) return;  // the step reports later, from elsewhere
      output = std::move(pendingOutput_);
      err = std::move(pendingError_);
    }
    auto following = AfterReport(task, output, err);
    if (!following) return;
    step = std::move(*following);
  }
}

std::optional<Sequence::Step> Sequence::AfterReport(const std::shared_ptr<Task>& task,
                                                    const Bytes& output, const Error& err) {
  bool halt = false;
  ProgressFunc progress;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return std::nullopt;
    // Kept for Finish, as later steps still run when HaltOnError is off.
    if (err && !firstError_) firstError_ = err;
    halt = err && HaltOnError;
    progress = Progress;
  }
  if (progress) progress(output, err);
  if (halt) {
    Finish(err);
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    // Progress may have finished the sequence meanwhile, through the count in OwnProgress.
    if (finished_) return std::nullopt;
  }
  // The chained step receives this output even after an error that did not halt the run; a new
  // task starts from its own input.
  if (task->next_) return Step{task->next_, output};
  return next();
}

void Sequence::OwnProgress(const Bytes& output, const Error& err) {
  com::Dispatcher* dispatcher = nullptr;
  JsonEventsProgress record;
  bool complete = false;
  Error firstError;
  {
    std::lock_guard lock(mutex_);
    ++counter_;
    dispatcher = Dispatcher;
    if (dispatcher != nullptr) {
      const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - startTime_);
      const double elapsed = static_cast<double>(since.count()) / 1e9;
      // Assumes the remaining steps take the average time so far: 4 of 10 done in 2 s projects 5 s
      // in all, so 3 s remain.
      const double projection = static_cast<double>(total_) * elapsed / counter_;
      record = JsonEventsProgress{counter_, total_, elapsed, projection - elapsed,
                                  err ? err.Text() : std::string(output)};
      if (err) errors_.push_back(err);
    }
    complete = counter_ == total_;
    firstError = firstError_;
  }
  if (dispatcher != nullptr) dispatcher->Dispatch(Events{record.Event()});
  if (complete) Finish(firstError);
}

void Sequence::Finish(const Error& err) {
  std::function<void(const Error&)> done;
  {
    std::lock_guard lock(mutex_);
    // A halting error on the last step arrives twice, from OwnProgress and from AfterReport; the
    // flag lets Done run once.
    if (finished_) return;
    finished_ = true;
    done = Done;
  }
  if (done) done(err);
}

}  // namespace zelvoh::com
