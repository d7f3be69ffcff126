// The first read of a device's history: every figure of the synthesis over many daily
// files (readings out of order, gaps over a week, bans lifted, volumes, lines cut short,
// bad times, empty and missing days, a last line without its line feed), against a
// golden text and against the live rule applied line by line, however many readers
// share the files.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "channel/facts.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"
#include "com/lists/tracks_storage.h"
#include "support/temp_dir.h"
#include "support/time_text.h"

namespace zelvoh::channel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoadGid = "acc.one.g1";

using zelvoh::testing::TimeAt;

// A small deterministic generator (the same histories on every machine).
class HistoryDice {
 public:
  explicit HistoryDice(uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
  uint32_t Below(uint32_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state_ >> 33) % n);
  }

 private:
  uint64_t state_;
};

// Every figure a load sets, one line each.
std::string SynthesisDigest(const Synthesis& s) {
  static const char* names[] = {"LastReadings", "Counters",   "Banned", "SkipsCounter", "Likes", "Dislikes",
                                "Commented",    "Cumulated",  "Min",    "Max",          "ElapsedCount"};
  std::string out;
  for (int map = 0; map < Synthesis::kMapCount; ++map) {
    out += names[map];
    out += ":";
    for (const auto& [uid, value] : s.*Synthesis::Maps[map]) out += fmt::format(" {}={}", uid, value);
    out += "\n";
  }
  out += "history:";
  for (const auto& reading : s.history) out += " " + reading.UID + "@" + reading.Value;
  out += fmt::format("\nskips {} relaunches {} volume {} last change {} ({}) text {}\n", s.NumberOfSkips,
                     s.NumberOfRelaunch, s.CurrentVolume, HistoryTimeText(s.LastChange),
                     s.LastChange.time_since_epoch().count(), s.LastChangeString);
  out += "last track: " + s.LastTrack.Access + " " + s.LastTrack.Line1 + "\n";
  out += fmt::format("loaded {} depth {} size {}\n", s.HasBeenLoaded, s.LoadedDepth.count(), s.MaxHistorySize);
  return out;
}

class HistoryLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRepository_ = com::RepositoryPath;
    com::SetRepositoryPaths(repo_.Path());
    // Half the tracks are known to the catalogue, so the last track is one or not.
    for (int i = 0; i < 12; i += 2) {
      com::Track track = com::NewTrack();
      track.Access = fmt::format("/pop/o/t{}.mp3", i);
      track.Line1 = fmt::format("Title {}", i);
      tracks.AddTrack(track);
    }
  }
  void TearDown() override { com::SetRepositoryPaths(savedRepository_); }

  FactsStorage Storage(int readers) {
    FactsStorage::Options options{&clock};
    options.Tracks = &tracks;
    options.HistoryReaders = readers;
    return FactsStorage(options);
  }

  std::string DayFile(const std::string& did, int day) {
    return com::HistoriesPathFor(kLoadGid, did, now - std::chrono::days(day)).first;
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // `days` daily files of the device back from today, the oldest first, of every kind
  // of line the histories hold.
  void WriteHistory(const std::string& did, int days, uint64_t seed) {
    HistoryDice dice(seed);
    for (int day = days - 1; day >= 0; --day) {
      const int kind = static_cast<int>(dice.Below(20));
      if (kind == 0) continue;  // no file that day
      std::string text;
      if (kind == 1) {
        Write(DayFile(did, day), text);  // empty
        continue;
      }
      const com::TimePoint dayStart = std::chrono::floor<std::chrono::days>(now - std::chrono::days(day)) + 6h;
      const int lines = 1 + static_cast<int>(dice.Below(40));
      for (int i = 0; i < lines; ++i) {
        // Mostly in order; some readings written late, a few from another day.
        com::TimePoint t = dayStart + std::chrono::seconds(i * 240 + static_cast<int>(dice.Below(100)));
        const uint32_t late = dice.Below(30);
        if (late == 0) t -= std::chrono::hours(1 + dice.Below(72));
        if (late == 1) t += std::chrono::minutes(30);
        // Few tracks played often, some seldom (gaps over a week).
        const uint32_t pick = dice.Below(10);
        const std::string uid = pick < 7 ? fmt::format("t{}", dice.Below(12)) : fmt::format("r{}", dice.Below(40));
        static const char* verbs[] = {"played",        "played",         "played",         "played",
                                      "played",        "played",         "skipped",        "liked",
                                      "disliked",      "removedLike",    "removedDislike", "banned",
                                      "unBanned",      "relaunched",     "addedComment",   "removedComment",
                                      "updatedComment", "setVolume(35)", "setVolume(0)",   "setVolume(x)",
                                      "uploaded"};
        const std::string verb = verbs[dice.Below(std::size(verbs))];
        const uint32_t shape = dice.Below(60);
        std::string line;
        if (shape == 0) {
          line = fmt::format("1 | {} | m | e | played", HistoryTimeText(t));  // five fields: skipped
        } else if (shape == 1 && day % 3 == 0) {
          // A time that does not read: the rest of the day is left.
          line = fmt::format("1 | {}x | m | e | played | {} | | |", HistoryTimeText(t), uid);
        } else {
          line = fmt::format("{} | {} | m | e@x | {} | {} | /pop/o/{}.mp3 | One | Two", com::UnixSeconds(t),
                             HistoryTimeText(t), verb, uid, uid);
          if (shape == 2) line = fmt::format("1 | {} | m | e | {} | {}", HistoryTimeText(t), verb, uid);  // six
        }
        text += line;
        if (i + 1 < lines || dice.Below(4) != 0) text += dice.Below(8) == 0 ? "\r\n" : "\n";
      }
      Write(DayFile(did, day), text);
    }
  }

  // The live rule, line by line, over the files a load of the depth reads.
  Synthesis Reference(const std::string& did, com::Nanoseconds depth, int64_t historySize) {
    Synthesis s = NewSynthesis(historySize, {kLoadGid, did});
    const auto days = static_cast<int>(std::ceil(std::chrono::duration<double, std::ratio<86400>>(depth).count()));
    for (int day = days; day >= 0; --day) {
      ForEachHistoryLine(DayFile(did, day), -1, [&](std::string_view line) {
        const auto fields = com::SplitString(std::string(line), " | ");
        if (fields.size() < 6) return true;
        auto [time, err] = com::ParseDateTimeText(fields[1]);
        if (err) return false;
        s.Apply(fields[4], fields[5], time, tracks);
        return true;
      });
    }
    s.HasBeenLoaded = true;
    s.LoadedDepth = depth;
    if (!s.history.empty()) s.LastChangeString = s.history.front().Value;
    return s;
  }

  zelvoh::testing::TempDir repo_;
  std::string savedRepository_;
  const com::TimePoint now = TimeAt("2026-03-10 18:00:00");
  com::ManualClock clock{now};
  com::TracksStorage tracks;
};

TEST_F(HistoryLoadTest, FiguresMatchTheGoldenText) {
  WriteHistory("d1", 120, 7);
  WriteHistory("d2", 30, 11);
  std::string actual;
  struct Case {
    const char* did;
    com::Nanoseconds depth;
    int64_t size;
  };
  for (const Case& c : {Case{"d1", std::chrono::days(119), 40}, Case{"d1", std::chrono::days(10), 0},
                        Case{"d2", std::chrono::days(40), 500}, Case{"d3", std::chrono::days(5), 5}}) {
    auto s = Storage(1).LoadHistoryFromNow({kLoadGid, c.did}, c.depth, true, c.size);
    actual += fmt::format("=== {} {} {}\n", c.did, c.depth.count(), c.size) + SynthesisDigest(*s);
  }
  const std::string path = std::string(ZELVOH_FIXTURES) + "/history_synthesis_golden.txt";
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(actual, golden.str());
}

// However the files are shared out between readers, the result is the live rule's.
TEST_F(HistoryLoadTest, EveryShareOfTheFilesGivesTheLiveRulesFigures) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const std::string did = fmt::format("s{}", seed);
    WriteHistory(did, 90, seed);
    for (int64_t size : {0, 25, 1000}) {
      const std::string expected = SynthesisDigest(Reference(did, std::chrono::days(89), size));
      for (int readers : {1, 2, 3, 5, 8, 45}) {
        auto s = Storage(readers).LoadHistoryFromNow({kLoadGid, did}, std::chrono::days(89), true, size);
        ASSERT_EQ(SynthesisDigest(*s), expected) << "seed " << seed << " size " << size << " readers " << readers;
      }
    }
  }
}

// Fields are cut at each " | " in turn, as finding the next one after the end of the
// last gives them: bars without both blanks, separators sharing a blank, lines ending
// in a separator or a part of one.
TEST_F(HistoryLoadTest, FieldsAreCutAtEachSeparatorInTurn) {
  const std::string t = "2026-03-10 06:00:00";
  const std::string lines[] = {
      "1 | " + t + " | m | e | played | a",
      "1 | " + t + " | m|x | e || f | played | b | rest",
      "1 | " + t + " | m | | | e | played | c",
      "1 | " + t + " | m |  | e | played | d |",
      "1 | " + t + " | m | e | played | e |x",
      "1 | " + t + " | m | e | played | f | ",
      "1 | " + t + " | m | e | played |",
      "1 | " + t + " | m | e | played | ",
      "1 |" + t + " | m | e | played | g | h",
      "1 | " + t + "| m | e | played | i | j | k",
      "1 | " + t + " | m | e | played |  | x",
      "1 | " + t + " | m | e | played | | | y",
      "1 | " + t + " | | | | played | k | l",
      "1 |  | " + t + " | m | e | played | z",
      "| " + t + " | m | e | played | n",
      " | " + t + " | m | e | played | o",
      "1 | " + t + " | m | e | liked | p | q | r | s | t | u | v",
      "1 | " + t + " | m | e | played | 12345678901234567 | x",
      "1 | " + t + " | m | e | played | 1234567|8 | x",
  };
  for (size_t i = 0; i < std::size(lines); ++i) {
    const std::string did = fmt::format("f{}", i);
    Write(DayFile(did, 0), lines[i] + "\n" + lines[i]);
    auto s = Storage(1).LoadHistoryFromNow({kLoadGid, did}, 1h, true, 10);
    EXPECT_EQ(SynthesisDigest(*s), SynthesisDigest(Reference(did, 1h, 10))) << lines[i];
  }
  // The same lines with a longer first field, so that each of their separators and
  // blanks meets every place where the line is cut into blocks of 64 bytes.
  for (size_t i = 0; i < std::size(lines); ++i) {
    std::string shifted;
    for (size_t extra = 1; extra <= 66; ++extra) shifted += std::string(extra, '9') + lines[i] + "\n";
    const std::string did = fmt::format("s{}", i);
    Write(DayFile(did, 0), shifted);
    auto s = Storage(1).LoadHistoryFromNow({kLoadGid, did}, 1h, true, 10);
    EXPECT_EQ(SynthesisDigest(*s), SynthesisDigest(Reference(did, 1h, 10))) << lines[i];
  }
}

// Ids of every size up to 40 bytes, of one size differing in a single byte (wherever it
// is), longer ones sharing their first bytes: each is told apart, whether it comes again
// on the next line or later.
TEST_F(HistoryLoadTest, IdsDifferingInAnyByteAreToldApart) {
  const std::string t = "2026-03-10 06:00:00";
  std::vector<std::string> ids;
  for (size_t n = 1; n <= 40; ++n) {
    ids.emplace_back(n, 'a');
    for (size_t k = 0; k < n; ++k) {
      std::string id(n, 'a');
      id[k] = 'b';
      ids.push_back(id);
    }
  }
  std::string text;
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = ids[(i * 7 + round) % ids.size()];
      const int again = (i % 3 == 0) ? 2 : 1;  // some twice in a row
      for (int k = 0; k < again; ++k) text += "1 | " + t + " | m | e | played | " + id + " | x\n";
    }
  }
  Write(DayFile("ids", 0), text);
  const std::string expected = SynthesisDigest(Reference("ids", 1h, 30));
  for (int readers : {1, 3}) {
    auto s = Storage(readers).LoadHistoryFromNow({kLoadGid, "ids"}, 1h, true, 30);
    EXPECT_EQ(s->Counters.size(), ids.size());
    EXPECT_EQ(SynthesisDigest(*s), expected) << "readers " << readers;
  }
}

// Loads of several devices at once, and of the same device, share the readers and all
// get the whole result.
TEST_F(HistoryLoadTest, LoadsAtOnceGetTheWholeResult) {
  constexpr int kDevices = 4;
  std::vector<std::string> expected;
  for (int d = 0; d < kDevices; ++d) {
    WriteHistory(fmt::format("c{}", d), 60, 100 + static_cast<uint64_t>(d));
    expected.push_back(SynthesisDigest(Reference(fmt::format("c{}", d), std::chrono::days(59), 50)));
  }
  FactsStorage shared = Storage(4);
  std::vector<std::string> got(kDevices * 3);
  std::vector<std::thread> loaders;
  for (int i = 0; i < kDevices * 3; ++i) {
    loaders.emplace_back([&, i] {
      auto s = shared.LoadHistoryFromNow({kLoadGid, fmt::format("c{}", i % kDevices)}, std::chrono::days(59), true, 50);
      got[static_cast<size_t>(i)] = SynthesisDigest(*s);
    });
  }
  for (auto& t : loaders) t.join();
  for (int i = 0; i < kDevices * 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], expected[static_cast<size_t>(i % kDevices)]) << i;
}

// Every run is read once, more runs than there are cores included, and a run that
// throws does so to the caller once the others are done.
TEST(ReadInRunsTest, EachRunOnceAndFailuresReachTheCaller) {
  for (size_t runs : {size_t(0), size_t(1), size_t(3), size_t(200)}) {
    std::vector<std::atomic<int>> reads(runs);
    ReadInRuns(runs, [&](size_t run) { ++reads[run]; });
    for (size_t run = 0; run < runs; ++run) EXPECT_EQ(reads[run], 1) << runs << " " << run;
  }
  std::atomic<int> done{0};
  EXPECT_THROW(ReadInRuns(50,
                          [&](size_t run) {
                            if (run == 7) throw std::runtime_error("run 7");
                            ++done;
                          }),
               std::runtime_error);
  EXPECT_EQ(done, 49);
}

// Posting a helper can fail half-way (no memory for the task): the caller still reads
// every run the helpers did not take and returns only once the helpers posted before the
// failure are done with theirs, since their reader points into its frame. Each helper
// holds its run until the caller has read all the others.
TEST(ReadInRunsTest, APostThatThrowsStillReadsEveryRunAndWaitsForTheHelpersPosted) {
  for (int posted : {0, 1, 3}) {
    SCOPED_TRACE(posted);
    constexpr size_t kRuns = 12;
    std::mutex mu;
    std::condition_variable changed;
    int helpersInside = 0, callerReads = 0, helpersDone = 0;
    std::vector<std::thread> helpers;
    int posts = 0;
    const auto caller = std::this_thread::get_id();
    auto post = [&](std::function<void()> task) {
      if (posts++ == posted) throw std::bad_alloc();
      helpers.emplace_back(std::move(task));
      return true;
    };
    std::vector<int> reads(kRuns, 0);
    auto read = [&](size_t run) {
      std::unique_lock lock(mu);
      if (std::this_thread::get_id() == caller) {
        // A bound only so that a fault fails the test instead of hanging it.
        changed.wait_for(lock, 30s, [&] { return helpersInside == posted; });
        ++reads[run];
        ++callerReads;
        changed.notify_all();
        return;
      }
      ++helpersInside;
      changed.notify_all();
      changed.wait_for(lock, 30s, [&] { return callerReads == int(kRuns) - posted; });
      ++reads[run];
      ++helpersDone;
    };
    EXPECT_NO_THROW(ReadInRunsPosting(kRuns, 8, post, read));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(helpersDone, posted);
      EXPECT_EQ(callerReads, int(kRuns) - posted);
      for (size_t run = 0; run < kRuns; ++run) EXPECT_EQ(reads[run], 1) << run;
    }
    for (auto& t : helpers) t.join();
  }
}

// Many loads at once ask for more helpers than there are: helpers that come late find
// every run taken and leave without touching the finished call's reader or figures, and
// each call still reads each of its runs once.
TEST(ReadInRunsTest, CallsAtOnceEachReadTheirRunsOnce) {
  constexpr int kCallers = 16, kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int call = 0; call < kCalls; ++call) {
        const size_t runs = size_t(1 + (c + call) % 7);
        std::vector<int> reads(runs, 0);  // this call's own, gone when it returns
        ReadInRuns(runs, [&](size_t run) { ++reads[run]; });
        for (size_t run = 0; run < runs; ++run) wrong += reads[run] != 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zelvoh::channel
