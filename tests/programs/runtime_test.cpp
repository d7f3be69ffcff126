// The program runtime over a temporary repository and the process registry: group G
// plays "/t/main.grid", ensemble E holds device D (actor a1) alone.
#include "programs/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../channel/captured_log.h"
#include "com/accounts/account_data.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "programs_support.h"
#include "support/temp_dir.h"

namespace zelvoh::programs {
namespace {

using namespace std::chrono_literals;
using zelvoh::testing::Instant;

// The one selector matches at every hour, so a hello gets the same answer whatever local time it
// carries. The channel has to be called "main", because onHello reports an error for a program
// without it.
const std::string pauseProgram =
    "#actors:\na1 = audio\n#channel: main\n$all = * * * * {\na1 -> pause()\n}\n";

// Keeps a copy of each batch, so Count gives the number of Dispatch calls and not the number of
// events. The mutex is needed as a ring may come from another thread; a test that reads batches
// directly does so after Wake has returned.
struct RecordingDispatcher : com::Dispatcher {
  std::mutex mu;
  std::vector<com::Events> batches;
  void Dispatch(const com::Events& events) override {
    std::lock_guard lock(mu);
    batches.push_back(events);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return batches.size();
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The coder and the repository path are process-wide, so both are saved before they are
    // replaced and put back in TearDown. Otherwise later tests would work on a temporary folder
    // that is gone.
    savedDurable = com::DurableCoder;
    savedRepository = com::RepositoryPath;
    com::SetRepositoryPaths(repo.Path());
    com::DurableCoder = com::NewRandomCoder().first;
    // The account storage is shared by the whole process and may still hold the accounts of
    // earlier tests. A new number for each test keeps the ids apart: the first gets account
    // "0.rt1" and group "0.rt1.g1".
    static std::atomic<int> serial{0};
    accTid = "0.rt" + std::to_string(++serial);
    G = accTid + ".g1";
    E = accTid + ".e1";
    D = accTid + ".d1";
    WriteProgram("t/main.grid", pauseProgram);
    clock.Set(Instant("2024-03-05 14:30:00"));
    StoreAccount();
  }
  void TearDown() override {
    // The runtime goes first, while the coder and the repository path it was used with are still
    // set.
    runtime.reset();
    com::DurableCoder = savedDurable;
    com::SetRepositoryPaths(savedRepository);
  }

  // The name must not start with a slash, although program ids do: appending an absolute path with
  // the path operator would drop the repository folder and write to "/t/main.grid".
  void WriteProgram(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::path(repo.Path()) / "stocks/programs" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Stores the whole account afresh, so a test can call it again to switch the program or the
  // virtual flag; this also sets the offset back to minus one hour. A failed ASSERT leaves only
  // this function, and the calling test goes on.
  void StoreAccount(bool isVirtual = false, const std::string& programId = "/t/main.grid") {
    com::Account account;
    account.AccTid = accTid;
    account.Name = "Shop";
    com::Group group;
    group.Gid = G;
    group.AccTid = accTid;
    group.Name = "Group";
    group.ProgramId = programId;
    group.EnsemblesIds.push_back(E);
    com::Ensemble e;
    e.Eid = E;
    e.Gid = G;
    e.ExternalId = "EXT";
    e.Virtual = isVirtual;
    e.Locale = "fr_FR";
    e.DevicesIds = com::JsonList<com::Did>{D};
    e.MainDid = D;
    e.DidByActor["a1"] = D;
    // The offset is arrival time minus local time: a player showing 14:30 when its hello arrives
    // at 13:30 has -3,600,000 ms.
    e.TimeOffset = -3600000ms;
    com::Device d;
    d.Did = D;
    d.Eid = E;
    d.Gid = G;
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {e}, {}, {d});
    ASSERT_FALSE(err) << err.Text();
    com::SharedAccountStorage().StoreAccountData(data);
  }

  // Hands the runtime plain pointers to the fixture's members, which therefore have to outlive it.
  // A second call builds the new runtime before the old one is destroyed.
  Runtime& Make() {
    RuntimeOptions options;
    options.programs = &programs;
    options.instances = &instances;
    options.timers = &timers;
    options.clock = &clock;
    // Only the pair of G and D has a dispatcher; a ring for another device finds null and is not
    // recorded.
    options.dispatchers = [this](const com::GidDidString& gidDid) -> std::shared_ptr<com::Dispatcher> {
      return gidDid == G + "-" + D ? dispatcher : nullptr;
    };
    runtime = std::make_unique<Runtime>(std::move(options));
    return *runtime;
  }

  // The default local time equals the time SetUp gives the clock. Without an event channel rts
  // becomes "-1", and qsize then decides whether an unchanged selector is answered again.
  hello Hello(const std::string& dateTime = "2024-03-05_14-30-00", bool usesSSE = true, int64_t qsize = 5) {
    hello h;
    h.gid = G;
    h.did = D;
    h.rts = usesSSE ? "0" : "-1";
    h.dateTime = dateTime;
    h.qsize = qsize;
    h.usesSSE = usesSSE;
    h.userAgent = "Player";
    h.ip = "127.0.0.1";
    return h;
  }
  com::Sec Sec() const {
    com::Sec sec;
    sec.ReqGid = G;
    sec.ReqDid = D;
    sec.ReqMid = "M";
    return sec;
  }
  // Needs Make first, since the runtime is null until then. The manual clock supplies the arrival
  // time, so advancing it while the hello text stays the same also changes the offset worked out.
  EventsPerDevice Say(const hello& h) {
    auto [events, err] = runtime->onHello(h, clock.Now(), Sec());
    EXPECT_FALSE(err) << err.Text();
    return events;
  }

  // Members are destroyed in reverse order, so the order here matters: timers refers to clock, and
  // runtime points to the stores, the timers and the clock, so it is declared after them.
  zelvoh::testing::TempDir repo;
  std::string accTid, G, E, D;
  com::ManualClock clock;
  channel::TimerService timers{clock};
  ProgramsStorage programs;
  InstancesStorage instances;
  std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
  std::unique_ptr<Runtime> runtime;

 private:
  com::Coder savedDurable;
  std::string savedRepository;
};

TEST_F(RuntimeTest, AChangedSelectorGivesEventsOnceUntilTheDeviceReconnects) {
  Make();
  EXPECT_EQ(Say(Hello()), (EventsPerDevice{{D, {"a pse"}}}));
  EXPECT_EQ(instances.Count(), 1);
  EXPECT_TRUE(Say(Hello()).empty());
  runtime->resetLastSelector(D);
  EXPECT_EQ(Say(Hello()), (EventsPerDevice{{D, {"a pse"}}}));

  // Without event channel: an empty queue asks for the events every time.
  const auto idle = Hello("2024-03-05_14-30-00", false, 0);
  EXPECT_EQ(Say(idle), (EventsPerDevice{{D, {"a pse"}}}));
  EXPECT_EQ(Say(idle), (EventsPerDevice{{D, {"a pse"}}}));
  EXPECT_TRUE(Say(Hello("2024-03-05_14-30-00", false, 3)).empty());
}

TEST_F(RuntimeTest, DateFallbackMissingChannelAndGridChange) {
  Make();
  {
    channel::CapturedLog log;
    // There is no month 13, so the text cannot be read and the clock's time takes its place. The
    // returned events are ignored; the log line is what counts.
    Say(Hello("2024-13-01_00-00-00"));
    EXPECT_EQ(log.Count("Runtime hello time conversion did fail Found: 2024-13-01_00-00-00 using server time: "
                        "2024-03-05 14:30:00"),
              1);
  }

  // The instance was made for another group: the events are framed.
  instances.DeactivateInstance(E);
  auto [program, err] = runtime->programForPid("/t/main.grid");
  ASSERT_FALSE(err) << err.Text();
  auto [ensemble, eErr] = com::SharedAccountStorage().GetEnsemble(G, E);
  ASSERT_FALSE(eErr);
  // The hello above already made an instance for E, which had to be deactivated before this one
  // could be made for the group "other". The next hello finds the mismatch and leaves the instance
  // with G.
  ASSERT_FALSE(instances.CreateInstance(program, std::make_shared<com::Ensemble>(ensemble), "other").second);
  runtime->resetLastSelector(D);  // the same program, so the same selector: make it new again
  EXPECT_EQ(Say(Hello()), (EventsPerDevice{{D, {"x rsq", "a pse", "x syn(0)", "x cnf"}}}));
  EXPECT_EQ(instances.GetInstance(E).first->GridGid(), G);

  // A program without "main".
  WriteProgram("t/other.grid", "#actors:\na1 = audio\n#channel: side\n$all = * * * * {\na1 -> pause()\n}\n");
  StoreAccount(false, "/t/other.grid");
  // The old instance was made for the program with "main". With it gone, the hello meets the
  // group's new program, whose only channel is "side".
  instances.DeactivateInstance(E);
  channel::CapturedLog log;
  EXPECT_TRUE(Say(Hello()).empty());
  EXPECT_EQ(log.Count("Runtime onHello getSelectorsAndDeadLineFor error: Unexisting channel: \"main\""), 1);
}

TEST_F(RuntimeTest, ADeadlineRingsTheMainDeviceOnceAndIsReplacedByTheNextHello) {
  WriteProgram("t/main.grid",
               "#actors:\na1 = audio\n#channel: main\n$s = * * * 14:30:00>14:30:01 {\na1 -> pause()\n}\n");
  Make();
  Say(Hello());
  EXPECT_EQ(timers.Pending(), 1u);
  clock.Advance(500ms);
  Say(Hello());  // replaces the timer
  EXPECT_EQ(timers.Pending(), 1u);
  // The clock now stands at 14:30:03.5, past the selector's end at 14:30:01. The one batch counted
  // below shows that the replaced timer did not ring as well.
  clock.Advance(3s);
  timers.Wake();
  ASSERT_EQ(dispatcher->Count(), 1u);
  EXPECT_EQ(dispatcher->batches[0].size(), 1u);
  EXPECT_EQ(dispatcher->batches[0][0].rfind("x rng(", 0), 0u) << dispatcher->batches[0][0];

  channel::CapturedLog log;
  // One second before 14:30:03.5 is 14:30:02.5, and the log shows both without their fractions. A
  // deadline already past is logged and leaves no timer pending.
  runtime->registerDeadLine({clock.Now() - 1s, G, D});
  EXPECT_EQ(log.Count("2024/03/05 14:30:03: A deadline for " + D +
                      " was ignored because it was set to happen at 2024/03/05 14:30:02"),
            1);
  EXPECT_EQ(timers.Pending(), 0u);
}

// The runtime's end waits for a ring on deadline under way: the ring reaches the
// runtime and the channels it looks up, which go right after it.
TEST_F(RuntimeTest, EndingTheRuntimeWaitsForARingOnDeadlineUnderWay) {
  // The waker thread sets entered from inside the ring and then blocks on released. That holds the
  // ring open while the other thread destroys the runtime.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  // Starts as true so that the last check also fails if the dispatcher lookup never runs.
  bool endedDuringTheRing = true;
  RuntimeOptions options;
  options.programs = &programs;
  options.instances = &instances;
  options.timers = &timers;
  options.clock = &clock;
  options.dispatchers = [&](const com::GidDidString&) -> std::shared_ptr<com::Dispatcher> {
    // A promise can be set only once, so a second lookup would throw here.
    entered.set_value();
    released.wait();
    endedDuringTheRing = ended;
    return nullptr;
  };
  runtime = std::make_unique<Runtime>(std::move(options));
  runtime->registerDeadLine({clock.Now() + 1s, G, D});
  clock.Advance(1s);
  std::thread waker([&] { timers.Wake(); });
  entered.get_future().wait();
  std::thread ender([&] {
    runtime.reset();
    ended = true;
  });
  // Gives a reset that does not wait time to finish and set ended. A slow machine cannot make a
  // correct runtime fail, because ended stays false until the release below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
  release.set_value();
  // Both threads use locals of this test by reference, so they are joined before it returns; the
  // join also makes endedDuringTheRing readable without a lock.
  ender.join();
  waker.join();
  EXPECT_FALSE(endedDuringTheRing);
}

TEST_F(RuntimeTest, TheOffsetFollowsADriftOfASecondOnlyForRealEnsembles) {
  struct Case {
    bool isVirtual;
    com::Nanoseconds less;  // of the arrival time before the whole second
    bool updated;
  };
  // The stored offset is -3,600,000 ms. Arrival at 13:30:02 against local 14:30:00 gives
  // -3,598,000, a drift of 2,000 ms, which is stored. With 2 ms less the drift is 1,998 ms and the
  // old offset stays, as it does for a virtual ensemble at the full 2,000.
  for (const Case c : {Case{false, 0ms, true}, Case{false, 2ms, false}, Case{true, 0ms, false}}) {
    SCOPED_TRACE(std::to_string(c.less.count()) + (c.isVirtual ? " virtual" : ""));
    // Sets the offset back, since the first case has changed the stored one.
    StoreAccount(c.isVirtual);
    Make();
    auto [ensemble, err] = com::SharedAccountStorage().GetEnsemble(G, E);
    ASSERT_FALSE(err);
    ExeCtx ctx;
    ctx.Ts = Instant("2024-03-05 13:30:02") - c.less;
    ctx.Date = "2024-03-05 14:30:00";  // shift -3,598,000 ms, or -3,598,002 ms
    auto [shiftAndLocal, shiftErr] = runtime->localTimeAndTimeShiftFrom(ensemble, ctx, Sec());
    ASSERT_FALSE(shiftErr) << shiftErr.Text();
    // The shift returned is the measured one even where the stored offset is left alone.
    EXPECT_EQ(shiftAndLocal.first, ctx.Ts - Instant("2024-03-05 14:30:00"));
    auto [stored, storedErr] = com::SharedAccountStorage().GetEnsemble(G, E);
    EXPECT_EQ(stored.TimeOffset, c.updated ? shiftAndLocal.first : com::Nanoseconds(-3600000ms));
    // The call also writes to the ensemble passed in, so the caller's copy tells whether the
    // offset changed.
    EXPECT_EQ(ensemble.TimeOffsetChangeTs == ctx.Ts, c.updated);
  }
}

// The site copy the offset is worked out on may be older than an edit of the site.
TEST_F(RuntimeTest, AnOffsetChangeKeepsAnEditOfTheSiteStoredSince) {
  StoreAccount(false);
  Make();
  auto [ensemble, err] = com::SharedAccountStorage().GetEnsemble(G, E);
  ASSERT_FALSE(err);
  // Changes only the stored ensemble; the copy taken above still says "fr_FR". Writing that copy
  // back whole would lose the edit.
  ASSERT_FALSE(com::SharedAccountStorage().UpdateEnsemble(
      G, E, [](com::Ensemble& e) { e.Locale = "de_DE"; }, com::DurableCoder));
  ExeCtx ctx;
  ctx.Ts = Instant("2024-03-05 13:30:02");
  ctx.Date = "2024-03-05 14:30:00";
  auto [shiftAndLocal, shiftErr] = runtime->localTimeAndTimeShiftFrom(ensemble, ctx, Sec());
  ASSERT_FALSE(shiftErr) << shiftErr.Text();
  auto stored = com::SharedAccountStorage().GetEnsemble(G, E).first;
  EXPECT_EQ(stored.TimeOffset, shiftAndLocal.first);
  EXPECT_EQ(stored.TimeOffsetChangeTs, ctx.Ts);
  EXPECT_EQ(stored.TimeOffsetChangeSinceUptime, ensemble.TimeOffsetChangeSinceUptime);
  EXPECT_EQ(stored.Locale, "de_DE");
}

TEST_F(RuntimeTest, TwoFirstHellosTogetherBothGetTheirEvents) {
  Make();
  EventsPerDevice a, b;
  // An empty queue without an event channel is answered every time, so both threads expect events
  // whichever comes first. With an event channel the later hello would get none.
  std::thread t1([&] { a = runtime->onHello(Hello("2024-03-05_14-30-00", false, 0), clock.Now(), Sec()).first; });
  std::thread t2([&] { b = runtime->onHello(Hello("2024-03-05_14-30-00", false, 0), clock.Now(), Sec()).first; });
  t1.join();
  t2.join();
  EXPECT_EQ(a, (EventsPerDevice{{D, {"a pse"}}}));
  EXPECT_EQ(b, (EventsPerDevice{{D, {"a pse"}}}));
  EXPECT_EQ(instances.Count(), 1);
}

TEST_F(RuntimeTest, AnEditedProgramIsServedAfterTheCheckInterval) {
  Make();
  EXPECT_EQ(Say(Hello()), (EventsPerDevice{{D, {"a pse"}}}));
  WriteProgram("t/main.grid", "#actors:\na1 = audio\n#channel: main\n$all = * * * * {\na1 -> idle()\n}\n");
  const auto path = std::filesystem::path(repo.Path()) / "stocks/programs/t/main.grid";
  // Both writes may fall within one tick of the file system's clock, so the time is moved on to
  // make the edit visible.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 10s);
  EXPECT_TRUE(Say(Hello()).empty());  // not checked again yet
  clock.Advance(61s);
  EXPECT_EQ(Say(Hello()), (EventsPerDevice{{D, {}}}));  // idle: an entry without events
}

TEST_F(RuntimeTest, ListsAreRefreshedInEveryProgramThatDeclaresThem) {
  Make();
  auto list = std::make_shared<const com::List>(com::List{});
  for (const char* pid : {"/p1", "/p2", "/p3"}) {
    auto program = std::make_shared<Program>();
    program->Pid = pid;
    // The programs "/p1" and "/p2" hold the same const list, so the refresh has to put a new list
    // under the key in each. "/p3" declares none and must not gain one.
    if (std::string(pid) != "/p3") program->lists["/lists/o/A.json"] = list;
    programs.StoreProgram(program);
  }
  com::List updated;
  updated.Access = "/lists/o/A.json";
  updated.Name = "fresh";
  runtime->ListHasBeenUpdated(updated);
  EXPECT_EQ(programs.GetProgram("/p1").first->lists.at("/lists/o/A.json")->Name, "fresh");
  EXPECT_EQ(programs.GetProgram("/p2").first->lists.at("/lists/o/A.json")->Name, "fresh");
  EXPECT_TRUE(programs.GetProgram("/p3").first->lists.empty());
}

TEST_F(RuntimeTest, ParsingTheMainFileFailsOnlyWhenItCannotBeRead) {
  Make();
  WriteProgram("t/broken.grid", "nonsense\n#channel\n$x = ? {\n");
  const std::string folder = repo.Path() + "/stocks/programs";
  // False means no error: the faults in the text do not make this call fail, while the missing
  // file below does. Neither call stores a program.
  EXPECT_FALSE(runtime->ParseMainProgramFile(repo.Path(), folder + "/t/broken.grid"));
  EXPECT_TRUE(runtime->ParseMainProgramFile(repo.Path(), folder + "/t/missing.grid"));
  EXPECT_EQ(programs.Count(), 0);
  // An invalid program is not cached and its error is the compact report.
  auto [program, err] = runtime->programForPid("/t/broken.grid");
  EXPECT_TRUE(err);
  EXPECT_EQ(programs.Count(), 0);
}

TEST_F(RuntimeTest, ALocalTimeCenturiesFromTheArrivalTimeIsRefused) {
  StoreAccount(false);
  Make();
  auto [ensemble, err] = com::SharedAccountStorage().GetEnsemble(G, E);
  ASSERT_FALSE(err);
  const com::Nanoseconds before = ensemble.TimeOffset;
  // About 500 years apart: the offset would not fit in nanoseconds.
  ExeCtx ctx;
  // Each year fits an instant by itself, but 64-bit nanoseconds span only about 292 years either
  // way, so the 500 years between them would overflow.
  ctx.Ts = Instant("2200-01-01 00:00:00");
  ctx.Date = "1700-01-01 00:00:00";
  auto [shiftAndLocal, shiftErr] = runtime->localTimeAndTimeShiftFrom(ensemble, ctx, Sec());
  ASSERT_TRUE(shiftErr);
  EXPECT_EQ(shiftErr.Text(), "Localtime is invalid: 1700-01-01 00:00:00 Error: too far from the request's time");
  auto [stored, storedErr] = com::SharedAccountStorage().GetEnsemble(G, E);
  EXPECT_EQ(stored.TimeOffset, before);

  // From a player, the hello gets no events and the offset stays.
  channel::CapturedLog log;
  // The year 1690 can be read, so there is no fallback to server time as with month 13. The 570
  // years to 2260 are refused later, and onHello logs that and returns no error.
  clock.Set(Instant("2260-01-01 00:00:00"));
  EXPECT_TRUE(Say(Hello("1690-01-01_00-00-00")).empty());
  EXPECT_EQ(log.Count("Runtime onHello getSelectorsAndDeadLineFor error: getSelectorsAndDeadLineFor Error: Localtime is "
                      "invalid: 1690-01-01 00:00:00 Error: too far from the request's time"),
            1);
  EXPECT_EQ(com::SharedAccountStorage().GetEnsemble(G, E).first.TimeOffset, before);
}

TEST(HelloDateTime, ReadsOnlyTheFixedLayout) {
  EXPECT_EQ(ParseHelloDateTime("2024-03-09_14-05-00").first, Instant("2024-03-09 14:05:00"));
  // Instants only reach from about 1678 to 2261: years beyond do not read.
  for (const char* bad : {"2024-13-01_00-00-00", "2024-3-09_14-05-00", "2024-03-09 14:05:00", "", "2024-03-09_24-00-00x",
                          "0001-01-01_00-00-00", "9999-12-31_23-59-59"}) {
    EXPECT_TRUE(ParseHelloDateTime(bad).second) << bad;
  }
  EXPECT_EQ(HelloDateTimeText(Instant("2024-03-09 14:05:00")), "2024-03-09_14-05-00");
}

}  // namespace
}  // namespace zelvoh::programs
