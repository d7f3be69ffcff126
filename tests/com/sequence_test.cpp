/*
 * Runs sequences of small tasks and checks the order of the steps, the progress events and the
 * single completion call. A test creates a sequence with its completion callback, adds tasks, and
 * calls Run; each executor receives its input and answers through a report function. Most
 * executors report before they return, so results can be checked right after Run, while the
 * threaded test has to wait on a future. Callbacks write into local variables by reference, which
 * must therefore outlive the sequence's work.
 */
#include "com/core/sequence.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/core/sec.h"

namespace zelvoh::com {
namespace {

// Keeps each event as parsed JSON, so an event that is not valid JSON throws here. The vector has
// no lock, so it suits only tests whose steps report on one thread.
class RecordingDispatcher : public Dispatcher {
 public:
  void Dispatch(const Events& events) override {
    for (const auto& e : events) events_.push_back(nlohmann::json::parse(e));
  }
  std::vector<nlohmann::json> events_;
};

// Reports at once, before returning, with "!" added to the input; the mark shows how many steps a
// value has passed through. The optional vector is held by pointer and must outlive the executor.
Executor Echo(std::vector<std::string>* ran = nullptr) {
  return [ran](const Bytes& in, ReportFunc report) {
    if (ran) ran->push_back(in);
    report(in + "!", Error());
  };
}

// The counterpart of Echo: it notes its input in the same way, then reports an error with empty
// output. The text is kept as a pointer, which is fine for the string literals used here.
Executor Fail(const char* text, std::vector<std::string>* ran = nullptr) {
  return [text, ran](const Bytes& in, ReportFunc report) {
    if (ran) ran->push_back(in);
    report(Bytes(), Error(text));
  };
}

TEST(Sequence, RunsTasksInInputOrderAndCompletesOnce) {
  std::vector<std::string> ran;
  std::vector<Error> done;
  auto seq = NewSequence([&](const Error& e) { done.push_back(e); });
  for (const char* in : {"b", "a", "c"}) ASSERT_FALSE(seq->Add(NewTask(in, Echo(&ran))));
  seq->Run();
  // The second call must neither repeat the tasks nor complete again; IsRunning still returns true
  // after completion.
  seq->Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0]);
  EXPECT_TRUE(seq->IsRunning());
}

TEST(Sequence, WithoutTasksCompletesAtOnce) {
  int done = 0;
  auto seq = NewSequence([&](const Error& e) {
    EXPECT_FALSE(e);
    ++done;
  });
  seq->Run();
  EXPECT_EQ(done, 1);
}

TEST(Sequence, AFailedStepWithoutHaltStillRunsTheRestAndReportsTheFirstError) {
  // Completion receives the first error in both rounds, but the full list from Errors() is filled
  // only when a dispatcher is set.
  for (bool withDispatcher : {false, true}) {
    RecordingDispatcher dispatcher;
    std::vector<Error> done;
    std::vector<std::string> ran;
    auto seq = NewSequence([&](const Error& e) { done.push_back(e); });
    if (withDispatcher) seq->Dispatcher = &dispatcher;
    ASSERT_FALSE(seq->Add(NewTask("1", Fail("first", &ran))));
    ASSERT_FALSE(seq->Add(NewTask("2", Fail("second", &ran))));
    ASSERT_FALSE(seq->Add(NewTask("3", Echo(&ran))));
    seq->Run();
    EXPECT_EQ(ran.size(), 3u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Text(), "first");
    if (withDispatcher) {
      ASSERT_EQ(dispatcher.events_.size(), 3u);
      EXPECT_EQ(dispatcher.events_[0]["message"], "first");
      EXPECT_EQ(dispatcher.events_[2]["message"], "3!");
      EXPECT_EQ(seq->Errors(), (std::vector<Error>{Error("first"), Error("second")}));
    } else {
      EXPECT_TRUE(seq->Errors().empty());
    }
  }
}

TEST(Sequence, HaltOnErrorStopsAtTheFailingStep) {
  RecordingDispatcher dispatcher;
  std::vector<Error> done;
  std::vector<std::string> ran;
  auto seq = NewSequence([&](const Error& e) { done.push_back(e); });
  seq->Dispatcher = &dispatcher;
  seq->HaltOnError = true;
  ASSERT_FALSE(seq->Add(NewTask("a", Echo(&ran))));
  ASSERT_FALSE(seq->Add(NewTask("b", Fail("broken", &ran))));
  ASSERT_FALSE(seq->Add(NewTask("c", Echo(&ran))));
  seq->Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  // The failing step still sends its event, so there are two: one for "a" and one for "b".
  EXPECT_EQ(dispatcher.events_.size(), 2u);
  EXPECT_EQ(done, std::vector<Error>{Error("broken")});
}

// Here the halt and the end of the list fall on the same step, and this must not lead to two
// completion calls.
TEST(Sequence, HaltOnErrorAtTheLastStepCompletesOnceWithTheError) {
  std::vector<Error> done;
  auto seq = NewSequence([&](const Error& e) { done.push_back(e); });
  seq->HaltOnError = true;
  ASSERT_FALSE(seq->Add(NewTask("a", Echo())));
  ASSERT_FALSE(seq->Add(NewTask("b", Fail("last"))));
  seq->Run();
  EXPECT_EQ(done, std::vector<Error>{Error("last")});
}

TEST(Sequence, DoneFuncsRunNewestFirstThenTheCompletion) {
  std::vector<std::string> order;
  auto seq = NewSequence([&](const Error&) { order.push_back("done"); });
  seq->DoneFunc([&](const Error&) { order.push_back("f1"); });
  seq->DoneFunc([&](const Error&) { order.push_back("f2"); });
  ASSERT_FALSE(seq->Add(NewTask("x", Echo())));
  seq->Run();
  EXPECT_EQ(order, (std::vector<std::string>{"f2", "f1", "done"}));
}

TEST(Sequence, AddRefusals) {
  auto seq = NewSequence([](const Error&) {});
  auto task = NewTask("x", Echo());
  // A chained task belongs to its parent task, so adding it to the sequence directly is refused
  // with an error of its own.
  auto chained = task->AddChainedTask(Echo());
  EXPECT_FALSE(seq->Add(task));
  EXPECT_EQ(seq->Add(task).Text(), "attempt to add multiple times the same task to the sequence");
  EXPECT_EQ(seq->Add(chained), ErrChainedTaskToSequence);
  auto other = NewSequence([](const Error&) {});
  EXPECT_EQ(other->Add(task), ErrMultipleAddSeq);
}

TEST(Sequence, ChainedStepsTakeThePreviousOutputAndCountInProgress) {
  RecordingDispatcher dispatcher;
  std::vector<std::string> ran;
  int done = 0;
  auto seq = NewSequence([&](const Error&) { ++done; });
  seq->Dispatcher = &dispatcher;
  for (const char* in : {"c", "a", "b"}) {
    auto task = NewTask(in, Echo(&ran));
    ASSERT_FALSE(seq->Add(task));
    // The chained step is attached after its task was added, yet it still counts: three tasks with
    // one chained step each make six.
    task->AddChainedTask(Echo(&ran));
  }
  EXPECT_EQ(seq->count(), 6);
  seq->Run();
  // A chain runs to its end before the next task starts. "a" reports "a!", which is the input of
  // its chained step, and that step reports "a!!".
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "a!", "b", "b!", "c", "c!"}));
  ASSERT_EQ(dispatcher.events_.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(dispatcher.events_[i]["index"], i + 1);
    EXPECT_EQ(dispatcher.events_[i]["total"], 6);
  }
  EXPECT_EQ(dispatcher.events_[1]["message"], "a!!");
  EXPECT_EQ(done, 1);
}

TEST(Sequence, RemainingTimeIsProjectedFromTheStepsReported) {
  ManualClock clock(TimePoint(std::chrono::seconds(1000)));
  RecordingDispatcher dispatcher;
  auto seq = NewSequence([](const Error&) {}, clock);
  seq->Dispatcher = &dispatcher;
  for (const char* in : {"1", "2", "3", "4"}) {
    ASSERT_FALSE(seq->Add(NewTask(in, [&clock](const Bytes&, ReportFunc report) {
      // Each step moves the manual clock by two seconds. After the first of four, two seconds per
      // step times three steps left gives 6 remaining; after the last, nothing is left.
      clock.Advance(std::chrono::seconds(2));
      report("ok", Error());
    })));
  }
  seq->Run();
  ASSERT_EQ(dispatcher.events_.size(), 4u);
  EXPECT_DOUBLE_EQ(dispatcher.events_[0]["elapsed"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(dispatcher.events_[0]["remaining"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(dispatcher.events_[3]["remaining"].get<double>(), 0.0);
}

TEST(Sequence, ManySynchronousStepsRunInALoop) {
  // Enough steps to exhaust a normal stack if each synchronous report started the next step
  // through a nested call.
  constexpr int steps = 200000;
  int ran = 0;
  int done = 0;
  auto seq = NewSequence([&](const Error&) { ++done; });
  for (int i = 0; i < steps; ++i) {
    ASSERT_FALSE(seq->Add(NewTask(std::to_string(i), [&ran](const Bytes&, ReportFunc report) {
      ++ran;
      report(Bytes(), Error());
    })));
  }
  seq->Run();
  EXPECT_EQ(ran, steps);
  EXPECT_EQ(done, 1);
}

TEST(Sequence, StepsReportingFromOtherThreads) {
  std::promise<Error> finished;
  std::vector<std::thread> threads;
  std::mutex threadsMutex;
  std::atomic<int> ran{0};
  auto seq = NewSequence([&](const Error& e) { finished.set_value(e); });
  for (int i = 0; i < 50; ++i) {
    // Adding 1000 gives every input four digits, so their order as text is also their order as
    // numbers.
    ASSERT_FALSE(seq->Add(NewTask(std::to_string(1000 + i), [&](const Bytes& in, ReportFunc report) {
      ++ran;
      // The lock is held until the new thread is stored, so the joining loop below cannot miss a
      // thread that has already reported.
      std::lock_guard lock(threadsMutex);
      threads.emplace_back([report, in] {
        // Half the steps report before the executor has surely returned, half after.
        if (in.back() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        report(in, Error());
        // If this counted, the error could reach the completion, or the promise could be set
        // twice, which throws.
        report(in, Error("a second report is ignored"));
      });
    })));
  }
  seq->Run();
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(future.get());
  EXPECT_EQ(ran, 50);
  // Every thread must be joined before the vector is destroyed, or the program terminates. Each
  // one is moved out under the lock and joined after its release, so the wait never blocks a
  // thread that needs the mutex.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(threadsMutex);
      if (threads.empty()) break;
      t = std::move(threads.back());
      threads.pop_back();
    }
    t.join();
  }
}

TEST(Sequence, TasksAddedWhileRunningRunAfterTheListedOnes) {
  std::vector<std::string> ran;
  int done = 0;
  auto seq = NewSequence([&](const Error&) { ++done; });
  // The task's lambda captures this by reference. A copy held inside the task would make the
  // sequence own itself and never be freed.
  std::shared_ptr<Sequence> keep = seq;
  ASSERT_FALSE(seq->Add(NewTask("b", [&](const Bytes& in, ReportFunc report) {
    ran.push_back(in);
    // By its text "a-late" would sort before "b", but "b" is already running, so the new task goes
    // after it and completion waits for both.
    EXPECT_FALSE(keep->Add(NewTask("a-late", Echo(&ran))));
    report(Bytes(), Error());
  })));
  seq->Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a-late"}));
  EXPECT_EQ(done, 1);
}

TEST(SecRecord, JsonKeysInOrder) {
  Sec sec;
  sec.Token = "tok";
  sec.Locale = "fr_FR";
  sec.Payload = TokenPayload{"g.1", "m.2", "1700000000"};
  sec.ReqGid = "g.1";
  sec.UserAgent = "ua";
  sec.RemoteAddr = "127.0.0.1:5000";
  sec.Host = "localhost";
  // The ordered JSON type keeps keys in the order they were written; the default one would sort
  // them and hide a wrong order.
  nlohmann::ordered_json j = sec;
  // Request ids that were not set appear as "NoUID", and the mid stays so although the payload
  // carries "m.2": neither is filled from the other.
  EXPECT_EQ(j.dump(),
            R"({"token":"tok","locale":"fr_FR","tokenPayload":{"gid":"g.1","mid":"m.2","ts":"1700000000"},)"
            R"("accTid":"NoUID","gid":"g.1","eid":"NoUID","did":"NoUID","mid":"NoUID",)"
            R"("userAgent":"ua","remoteAddr":"127.0.0.1:5000","host":"localhost"})");
  Sec back;
  j.get_to(back);
  EXPECT_EQ(back, sec);
}

}  // namespace
}  // namespace zelvoh::com
