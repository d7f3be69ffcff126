// Play facts: the history lines, the loader, the stored syntheses and their snapshots.
#include "channel/facts.h"

#include "channel/canary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/synthesis.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"
#include "com/lists/time_shifts.h"
#include "com/lists/tracks_storage.h"
#include "support/temp_dir.h"
#include "support/time_text.h"

namespace zelvoh::channel {
namespace {

using namespace std::chrono_literals;

// The group id is also the folder name under histories, so the literal paths in the tests repeat
// it.
constexpr const char* kGid = "acc.one.g1";

using zelvoh::testing::TimeAt;

// A file that cannot be opened reads as an empty text, so a missing history shows up as a failed
// comparison and not as an exception.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Collects the log lines written during its lifetime. Two of them must not overlap, since the
// destructor sets the hook to null and does not put an earlier one back.
class LogLines {
 public:
  LogLines() { com::SetLogHook(&LogLines::Hook, this); }
  ~LogLines() { com::SetLogHook(nullptr, nullptr); }
  std::string All() {
    // The hook may run on a thread that logs while a test reads, so both sides take the mutex.
    std::lock_guard lock(mu_);
    return com::JoinStrings(lines_, "\n");
  }

 private:
  static void Hook(std::string_view line, void* context) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository path is global to the process. It is saved here and put back in TearDown, so
    // that later tests do not write into this test's folder.
    savedRepository_ = com::RepositoryPath;
    com::SetRepositoryPaths(repo_.Path());
    com::Account account;
    account.AccTid = "acc.one";
    com::Group group;
    group.Gid = kGid;
    com::Ensemble ensemble;
    ensemble.Gid = kGid;
    ensemble.Eid = "e1";
    ensemble.TimeOffset = 2h;  // the shop's clock is two hours behind UTC
    std::vector<com::Device> devices;
    for (const char* did : {"d1", "d2"}) {
      com::Device d;
      d.Gid = kGid;
      d.Did = did;
      // Only d1 belongs to the stored ensemble. The ensemble "none" is not registered, so d2 gets
      // no clock shift and its history days are UTC days.
      d.Eid = std::string(did) == "d1" ? "e1" : "none";
      devices.push_back(d);
    }
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {ensemble}, {}, devices);
    ASSERT_FALSE(err) << err.Text();
    registry.StoreAccountData(data);
  }
  void TearDown() override { com::SetRepositoryPaths(savedRepository_); }

  // Each call gives a storage with nothing in memory on the same clock, registry and files, which
  // is how the tests stand in for a restarted process.
  FactsStorage NewStorage() { return FactsStorage(FactsStorage::Options{&clock, &shifts, &registry, &tracks}); }

  // The fact carries no time: StoreFact takes it from the storage's clock, so a test moves the
  // clock before storing.
  static Fact MakeFact(const std::string& did, const std::string& verb, const std::string& id) {
    Fact f;
    f.Mid = "m1";
    f.Email = com::Email{"m1@shop.example"};
    f.Gid = kGid;
    f.Did = did;
    f.ObjectId = id;
    f.Verb = verb;
    f.Access = "/catalogs/pop/o/" + id + ".mp3";
    f.Line1 = "Title";
    f.Line2 = "Artist";
    return f;
  }

  std::string HistoryFile(const std::string& did, com::TimePoint localTime) {
    // The time must already be local, as nothing is shifted here: for d1 the callers pass the
    // clock's time less two hours.
    return com::HistoriesPathFor(kGid, did, localTime).first;
  }
  // Writes lines to a device's history of the day of t.
  void WriteHistory(const std::string& did, com::TimePoint t, const std::string& text) {
    const std::string path = HistoryFile(did, t);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Opened for appending, so several calls for one day add up. The stream is a temporary and
    // closes at the end of the statement, which puts the text in the file before a test reads it.
    std::ofstream(path, std::ios::app) << text;
  }
  static std::string Played(com::TimePoint t, const std::string& id) {
    // Writes a line in the stored format without going through StoreFact, so the synthesis in
    // memory learns of it only by a load. The id serves as object id and as file name.
    return fmt::format("1 | {} | m | e | played | {} | /a/o/{}.mp3 | | \n", HistoryTimeText(t), id, id);
  }

  testing::TempDir repo_;
  std::string savedRepository_;
  com::AccountsDataStorage registry;
  com::ManualClock clock{TimeAt("2026-03-10 09:00:00")};
  com::TimeShiftsStorage shifts{&registry, clock};
  com::TracksStorage tracks;
  // Declared last because NewStorage takes the addresses of the clock, shifts, registry and tracks
  // above. Members are destroyed in reverse order, so the storage also goes before what it points
  // to.
  FactsStorage facts = NewStorage();
};

TEST_F(FactsTest, AFactIsOneHistoryLineOfTheLocalDay) {
  // The empty email keeps its place as an empty field between two bars, so the fields behind it do
  // not move.
  Fact f = MakeFact("d1", "played", "track-12");
  f.Email = com::Email{};
  f.Line2 = "Art\nist";
  facts.StoreFact(f);
  // 09:00 UTC is 07:00 at the shop.
  const std::string path = repo_.Path() + "/histories/acc.one.g1/d1/2026/03/10-tue.txt";
  // The first field is the unshifted instant in seconds, the second the shop's local time. The
  // local day also names the file: 10 March 2026 is a Tuesday, hence 10-tue.txt.
  EXPECT_EQ(ReadText(path), fmt::format("{} | 2026-03-10 07:00:00 | m1 |  | played | track-12 | "
                                        "/catalogs/pop/o/track-12.mp3 | Title | Art<br>ist\n",
                                        com::UnixSeconds(clock.Now())));
  // A device whose ensemble is unknown keeps UTC.
  facts.StoreFact(MakeFact("d2", "liked", "x"));
  EXPECT_NE(ReadText(repo_.Path() + "/histories/acc.one.g1/d2/2026/03/10-tue.txt").find("| 2026-03-10 09:00:00 |"),
            std::string::npos);
}

// Line breaks become <br>, with "\r\n" counted as one, and the bar in ids, member and path becomes
// a slash: "a\r\nb | c" is stored as "a<br>b / c". The first text line keeps its " | ", which is
// why the split below finds ten fields and not nine.
TEST_F(FactsTest, NoFieldAddsALineOrAField) {
  Fact f = MakeFact("d1", "played", "a\r\nb | c");
  f.Mid = "m |";
  f.Email = com::Email{"x\ry"};
  f.Access = "/p/q |";
  f.Line1 = "One | Two\nThree";
  facts.StoreFact(f);
  const std::string text = ReadText(HistoryFile("d1", clock.Now() - 2h));
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The final line break is cut off first, or it would stay attached to the last field.
  const auto fields = com::SplitString(text.substr(0, text.size() - 1), " | ");
  ASSERT_EQ(fields.size(), 10u) << text;  // the " | " of line 1 alone adds one
  EXPECT_EQ(fields[2], "m /");
  EXPECT_EQ(fields[3], "x<br>y");
  EXPECT_EQ(fields[4], "played");
  EXPECT_EQ(fields[5], "a<br>b / c");
  EXPECT_EQ(fields[6], "/p/q /");
  // The split has cut the first text line in two at its own " | ", so the halves are joined again
  // before comparing.
  EXPECT_EQ(fields[7] + " | " + fields[8], "One | Two<br>Three");

  // Read back, the fact counts under its written id.
  auto s = NewStorage().SynthesisFor({kGid, "d1"}, std::chrono::days(1), 10, false);
  EXPECT_EQ(s->Counters, (com::Occurrences{{"a<br>b / c", 1}}));
}

TEST_F(FactsTest, OnlyRegisteredDevicesGetFacts) {
  LogLines logs;
  // The last two names would lead out of the device's folder if they were used in a path. All
  // three are refused before anything is created: not even the histories folder exists afterwards.
  for (const char* did : {"d9", "..", "../../etc"}) facts.StoreFact(MakeFact(did, "played", "a"));
  EXPECT_FALSE(std::filesystem::exists(repo_.Path() + "/histories"));
  EXPECT_NE(logs.All().find("unregistered device"), std::string::npos);
}

TEST_F(FactsTest, AFactAboutNoDeviceIsKeptForARegisteredGroupOnly) {
  // An upload names no device: its fact lies under the void device of the member's group.
  Fact upload = MakeFact(com::NoUID, "uploaded", "a");
  facts.StoreFact(upload);
  EXPECT_TRUE(std::filesystem::exists(HistoryFile(com::NoUID, clock.Now())));
  LogLines logs;
  // The void device is accepted without being registered itself, but its group must be: the same
  // fact under an unknown group leaves no folder and is logged like an unregistered device.
  upload.Gid = "acc.one.g9";
  facts.StoreFact(upload);
  EXPECT_FALSE(std::filesystem::exists(repo_.Path() + "/histories/acc.one.g9"));
  EXPECT_NE(logs.All().find("unregistered device"), std::string::npos);
}

TEST_F(FactsTest, FailedAppendIsLoggedAndCounted) {
  // A file where the device's folder should be.
  std::filesystem::create_directories(repo_.Path() + "/histories/acc.one.g1");
  // A plain file takes the place of the d1 folder, so no daily file can be created below it and
  // the append must fail.
  std::ofstream(repo_.Path() + "/histories/acc.one.g1/d1") << "x";
  // Loads the still empty synthesis before the fact arrives. The count of 1 at the end can then
  // come only from memory, since no line reached a file.
  EXPECT_TRUE(facts.SynthesisFor({kGid, "d1"}, 1h, 10, false)->Likes.empty());
  LogLines logs;
  facts.StoreFact(MakeFact("d1", "liked", "a"));
  // By its target and size: the line's texts are the device's to fill.
  EXPECT_NE(logs.All().find("Failed to append "), std::string::npos);
  EXPECT_NE(logs.All().find(" bytes to " + repo_.Path() + "/histories/acc.one.g1/d1/"), std::string::npos);
  EXPECT_EQ(logs.All().find(" | liked | a | "), std::string::npos);
  EXPECT_EQ(facts.SynthesisFor({kGid, "d1"}, 1h, 10, false)->Likes.at("a"), 1);
}

// The depth is counted back from the moment, and every day it touches is read whole. At 00:30 on
// the 10th, one hour back is 23:30 on the 9th, so two files; 25 hours reach the 8th, so three;
// zero still reads today's. Tomorrow's file is left out in all cases.
TEST_F(FactsTest, DepthChoosesTheDailyFiles) {
  // One reading per day, named after its day, from 400 days back to tomorrow.
  const com::TimePoint now = TimeAt("2026-03-10 00:30:00");
  clock.Set(now);
  for (int day = -400; day <= 1; ++day) {
    const com::TimePoint t = TimeAt("2026-03-10 12:00:00") + std::chrono::days(day);
    // The object id is the date itself, so each file read adds exactly one key and the size of
    // Counters is the number of files. Dates in this form sort as text in time order, which makes
    // the first key the oldest day.
    WriteHistory("d2", t, Played(t, HistoryTimeText(t).substr(0, 10)));
  }
  struct Case {
    com::Nanoseconds depth;
    size_t files;
    const char* oldest;
  };
  for (const Case& c : {Case{1h, 2, "2026-03-09"}, Case{std::chrono::days(365), 366, "2025-03-10"},
                        Case{0h, 1, "2026-03-10"}, Case{25h, 3, "2026-03-08"}}) {
    auto s = facts.LoadHistoryFromNow({kGid, "d2"}, c.depth, true, 1000);
    EXPECT_EQ(s->Counters.size(), c.files) << c.depth.count();
    EXPECT_EQ(s->Counters.begin()->first, c.oldest);
    EXPECT_EQ(s->LoadedDepth, c.depth);
    EXPECT_TRUE(s->HasBeenLoaded);
    // Oldest day first: the newest reading is at the front.
    EXPECT_EQ(s->HistoryFront()->UID, s->Counters.rbegin()->first);
    EXPECT_EQ(s->LastChangeString, s->HistoryFront()->Value);
  }
}

TEST_F(FactsTest, ReadingAHistoryFile) {
  const com::TimePoint day = TimeAt("2026-03-10 05:00:00");
  // 70 * 1024 is 71680 characters, above the 65536 bytes at which the loader gives up on a line.
  const std::string longLine = "1 | 2026-03-10 05:00:03 | m | e | played | long | " + std::string(70 * 1024, 'x') + "\n";
  WriteHistory("d2", day - 24h,
               Played(day - 24h, "y1") + "1 | 2026-03-09 05:00:01 | m | e | played\n" +  // five fields
                   Played(day - 24h + 2s, "y2") + longLine + Played(day - 24h + 4s, "y3"));
  WriteHistory("d2", day,
               Played(day, "t1") + "1 | 2026-03-10 5:00:01 | m | e | played | bad | |\n" + Played(day + 2s, "t2") +
                   "1 | 2026-03-10 05:00:03 | m | e | liked | t1 | a | One | Two | Three\n");
  LogLines logs;
  auto s = facts.LoadHistoryFromNow({kGid, "d2"}, 30h, true, 10);
  // A line with too few fields is skipped, and y2 behind it still counts. The overlong line ends
  // its file, so y3 is missing, but the next day's file is read. There the time "5:00:01" lacks
  // its leading zero, and nothing behind it counts: neither t2 nor the like, which leaves t1 as
  // the last change.
  EXPECT_EQ(s->Counters, (com::Occurrences{{"t1", 1}, {"y1", 1}, {"y2", 1}}));
  EXPECT_TRUE(s->Likes.empty());
  EXPECT_NE(logs.All().find("longer than 65536 bytes"), std::string::npos);
  EXPECT_EQ(s->LastChange, day);
}

TEST_F(FactsTest, ARestartStillCountsThePast) {
  facts.StoreFact(MakeFact("d1", "played", "a"));
  clock.Advance(24h);
  // A new storage is the process after a restart: its first fact creates the synthesis,
  // which is read from the files when first asked for.
  FactsStorage restarted = NewStorage();
  restarted.StoreFact(MakeFact("d1", "played", "b"));
  auto s = restarted.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false);
  // The fact b is in memory and in its file when the load happens, yet it counts once: the load
  // does not add the file's lines to what was already counted.
  EXPECT_EQ(s->Counters, (com::Occurrences{{"a", 1}, {"b", 1}}));
  EXPECT_TRUE(s->HasBeenLoaded);
  EXPECT_EQ(s->history.size(), 2u);
  EXPECT_EQ(s->LastChange, clock.Now() - 2h);
}

// A synthesis handed out does not change any more. Readers share one object until the next fact,
// which goes into a new one: the first keeps its count of 1 while the second shows 2. The UID
// passes on to the successor, and only a forced rebuild gives a new one.
TEST_F(FactsTest, SnapshotsStayAsHandedOut) {
  facts.StoreFact(MakeFact("d1", "played", "a"));
  auto first = facts.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false);
  EXPECT_EQ(facts.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false), first) << "no copy for readers";
  clock.Advance(1min);
  facts.StoreFact(MakeFact("d1", "played", "a"));
  EXPECT_EQ(first->Counters.at("a"), 1);
  auto second = facts.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false);
  EXPECT_EQ(second->Counters.at("a"), 2);
  EXPECT_EQ(second->LastChange, clock.Now() - 2h);
  EXPECT_EQ(second->UID, first->UID);
  // A loaded synthesis is not read again for a greater depth unless forced; its last
  // change text is brought to its newest reading.
  auto deeper = facts.SynthesisFor({kGid, "d1"}, std::chrono::days(400), 500, false);
  EXPECT_EQ(deeper->Counters, second->Counters);
  // Asking for 400 days caused no new read, so the recorded depth stays at the 365 days that were
  // really loaded.
  EXPECT_EQ(deeper->LoadedDepth, std::chrono::days(365));
  EXPECT_EQ(deeper->LastChangeString, "2026-03-10 07:01:00");
  auto rebuilt = facts.SynthesisFor({kGid, "d1"}, std::chrono::days(1), 500, true);
  EXPECT_EQ(rebuilt->Counters.at("a"), 2);
  EXPECT_NE(rebuilt->UID, first->UID);
  // The rebuilt synthesis replaces the stored one, so the next unforced request gets the same
  // object.
  EXPECT_EQ(facts.SynthesisFor({kGid, "d1"}, std::chrono::days(1), 500, false), rebuilt);
}

TEST_F(FactsTest, FactsDuringAForcedLoadAreKept) {
  // A history long enough for the load to overlap the writers.
  std::string past;
  // One reading per second from 01:00:00 ends at 01:49:59, so all 3000 lines belong to the one
  // daily file they are written to.
  for (int i = 0; i < 3000; ++i) past += Played(TimeAt("2026-03-10 01:00:00") + std::chrono::seconds(i), "old");
  WriteHistory("d1", TimeAt("2026-03-10 01:00:00"), past);
  constexpr int kThreads = 8, kFacts = 40;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value because the loop changes it while the threads run;
    // the shared flag and the storage are captured by reference.
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kFacts; ++i) facts.StoreFact(MakeFact("d1", "played", "new" + std::to_string(t)));
    });
  }
  std::thread loader([&] {
    // Releases the waiting writers just before the first forced load, so that facts can arrive
    // while the file is being read.
    go = true;
    for (int i = 0; i < 3; ++i) facts.SynthesisFor({kGid, "d1"}, std::chrono::days(2), 500, true);
  });
  for (auto& w : writers) w.join();
  loader.join();
  auto s = facts.SynthesisFor({kGid, "d1"}, std::chrono::days(2), 500, false);
  // Exact counts catch both errors: a fact lost when a load replaces the synthesis, and one
  // counted twice, from the file and from memory. Three loads leave 3000 old readings, not 9000,
  // and each writer has its own id with 40.
  EXPECT_EQ(s->Counters.at("old"), 3000);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s->Counters.at("new" + std::to_string(t)), kFacts) << t;
  // The files hold the same.
  auto reread = facts.SynthesisFor({kGid, "d1"}, std::chrono::days(2), 500, true);
  EXPECT_EQ(reread->Counters, s->Counters);
}

TEST_F(FactsTest, TheAccountRulesReadThroughTheirSlot) {
  facts.StoreFact(MakeFact("d1", "played", "a"));
  facts.StoreFact(MakeFact("d1", "liked", "a"));
  // Makes this storage the one that SharedFactsStorage reads through. The slot is global while the
  // storage ends with the test, so it must be emptied again; the synthesis fetched in between is a
  // value and stays usable.
  FillFactsSlot(facts);
  const com::Synthesis s = com::SharedFactsStorage().SynthesisFor(kGid, "d1", std::chrono::days(365), 500, false);
  com::SetSharedFactsStorage(nullptr);
  EXPECT_EQ(s.Counters, (com::Occurrences{{"a", 1}}));
  EXPECT_EQ(s.Likes, (com::Occurrences{{"a", 1}}));
  EXPECT_TRUE(s.HasBeenLoaded);
  EXPECT_EQ(s.GidDid, (com::GidDid{kGid, "d1"}));
  // The record is the synthesis's own part: both write the same JSON.
  auto own = facts.SynthesisFor({kGid, "d1"}, std::chrono::days(365), 500, false);
  EXPECT_EQ(com::OJson(s).dump(), com::OJson(*own).dump());
  EXPECT_EQ(s.NumberOfSkips, 0);
}

// The canary's probe reads the readings recorded as play facts: twenty readings 10 s
// apart look like a failing player, a 30-s gap among them does not.
TEST_F(FactsTest, TheCanaryProbeReadsTheRecordedReadings) {
  auto probe = PlayerIssuesFromFacts(facts);
  // Time advances before each fact, so slowAt is the index of the reading that comes late. With -1
  // no index matches and all gaps are 10 s; with 7 the long gap lies between the seventh and
  // eighth reading.
  auto playTwenty = [&](const std::string& did, int slowAt) {
    for (int i = 0; i < 20; ++i) {
      clock.Advance(i == slowAt ? 30s : 10s);
      // The ids alternate, so no two readings in a row are of the same object.
      facts.StoreFact(MakeFact(did, "played", i % 2 ? "x" : "y"));
    }
  };
  playTwenty("d1", -1);
  playTwenty("d2", 7);
  auto device = [&](const std::string& did) {
    auto [d, err] = registry.GetDevice(com::GidDid{kGid, did});
    EXPECT_FALSE(err) << err.Text();
    return d;
  };
  // By now the clock has moved another 19 * 10 + 30 = 220 s for d2, so d1's last reading is 220 s
  // old. It still lies within the 24 hours asked for.
  EXPECT_TRUE(probe(device("d1"), 24h, true));
  EXPECT_FALSE(probe(device("d2"), 24h, true));
}

}  // namespace
}  // namespace zelvoh::channel
