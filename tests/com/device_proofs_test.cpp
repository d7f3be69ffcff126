// The stored proofs of a device, read from a fixture tree laid out as the proofs
// service writes it.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

class DeviceProofs : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    device = NewDevice("0.e", gid, "0.d1", "0.m");
  }

  std::string MonthFolder(const std::string& category, const std::string& year, const std::string& month) const {
    return RepositoryPath + "/proofs/" + category + "/" + gid + "/" + device.Did + "/" + year + "/" + month;
  }

  Proof Made(const std::string& token, const std::string& date) const {
    Proof p;
    p.Gid = gid;
    p.Did = device.Did;
    p.Mid = "0.m";
    p.Token = token;
    p.Date = date;
    return p;
  }

  // A proof stored under the given file name; its token tells the proofs apart.
  void Put(const std::string& category, const std::string& year, const std::string& month, const std::string& name,
           const std::string& token, const std::string& date = "2024-03-05 10:00:00") const {
    ASSERT_FALSE(SaveToJsonFileAndCreateFileTree(Made(token, date), MonthFolder(category, year, month) + "/" + name));
  }

  // A proof stored where the proofs service puts one made at the given instant.
  void PutAt(const std::string& category, const char* date, const std::string& token) const {
    auto [path, err] = ProofsPathFor(category, gid, device.Did, At(date), token);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(SaveToJsonFileAndCreateFileTree(Made(token, date), path));
  }

  static std::vector<std::string> Tokens(const Proofs& proofs) {
    std::vector<std::string> tokens;
    for (const auto& p : proofs) tokens.push_back(p.Token);
    return tokens;
  }

  Device device;
};

TEST_F(DeviceProofs, LastInCategoryTakesTheLargestTimeNotTheLastName) {
  // The later name (larger checksum part) holds the earlier proof.
  Put("daily", "2024", "03", "05-tue-900000000.001709600000.json", "older");
  Put("daily", "2024", "03", "05-tue-000000001.001709632800.json", "newer");
  // Names without a time part are ignored.
  Put("daily", "2024", "03", "09-sat.json", "two-parts");
  Put("daily", "2024", "03", "09-sat-000000001.later.json", "not-a-number");
  EXPECT_EQ(device.LastProofInCategory("daily").Token, "newer");
}

TEST_F(DeviceProofs, OnlyTheNewestMonthIsRead) {
  // The newest year holds only an emptied month: void, although an older year has a proof.
  Put("collect", "2023", "11", "30-thu-000000001.001701342000.json", "november");
  fs::create_directories(MonthFolder("collect", "2024", "01"));
  EXPECT_TRUE(device.LastProofInCategory("collect").IsVoid());

  // The same within one year, and a newest month holding only unrelated names.
  Put("disk", "2024", "02", "10-sat-000000001.001707559200.json", "february");
  Put("disk", "2024", "03", "notes.txt", "ignored");
  EXPECT_TRUE(device.LastProofInCategory("disk").IsVoid());
  // Once the newest month holds a proof, it is the answer.
  Put("disk", "2024", "03", "12-tue-000000001.001710237600.json", "march");
  EXPECT_EQ(device.LastProofInCategory("disk").Token, "march");
}

TEST_F(DeviceProofs, NothingStoredGivesTheVoidProof) {
  EXPECT_TRUE(device.LastProofInCategory("daily").IsVoid());
  fs::create_directories(MonthFolder("daily", "2024", "03"));
  EXPECT_TRUE(device.LastProofInCategory("daily").IsVoid());
  // A file that does not decode counts as no proof.
  Put("kill", "2024", "03", "05-tue-000000001.001709632800.json", "x");
  std::ofstream(MonthFolder("kill", "2024", "03") + "/05-tue-000000001.001709632800.json") << "{not json";
  EXPECT_TRUE(device.LastProofInCategory("kill").IsVoid());
  EXPECT_TRUE(device.LastProof().IsVoid());
  EXPECT_TRUE(device.LastProofInEachCategory().empty());
}

TEST_F(DeviceProofs, NamesFromOutsideNeverLeaveTheProofsTree) {
  // A proof file lying outside the device's own category folders.
  Proof outside;
  outside.Gid = gid;
  outside.Did = device.Did;
  outside.Token = "outside";
  ASSERT_FALSE(SaveToJsonFileAndCreateFileTree(
      outside, RepositoryPath + "/secret/" + gid + "/" + device.Did + "/2024/03/05-tue-1.1709632800.json"));
  for (const char* category : {"../secret", "..", "", "a/b"})
    EXPECT_TRUE(device.LastProofInCategory(category).IsVoid()) << category;
  Device hostile = device;
  hostile.Did = "../../etc";
  EXPECT_TRUE(hostile.LastProofInCategory("daily").IsVoid());
  EXPECT_TRUE(hostile.ProofsSince(10, 10).empty());
}

TEST_F(DeviceProofs, LastProofPrefersTheCurrentProof) {
  PutAt("start", "2024-03-05 10:00:00", "start");
  PutAt("kill", "2024-03-06 09:00:00", "kill");
  PutAt("demand", "2024-03-04 09:00:00", "demand");
  EXPECT_EQ(device.LastProof().Token, "kill");
  auto each = device.LastProofInEachCategory();
  ASSERT_EQ(each.size(), 3u);
  EXPECT_EQ(each["start"].Token, "start");
  EXPECT_EQ(Tokens(device.LastProofInEachCategorySorted()), (std::vector<std::string>{"kill", "start", "demand"}));

  Device reported = device;
  reported.CurrentProof.Gid = gid;
  reported.CurrentProof.Did = device.Did;
  reported.CurrentProof.Mid = "0.m";
  reported.CurrentProof.Token = "current";
  reported.CurrentProof.Date = "2020-01-01 00:00:00";  // older than the files: still it
  EXPECT_EQ(reported.LastProof().Token, "current");
  // A current proof without a device id does not count.
  reported.CurrentProof.Did.clear();
  EXPECT_EQ(reported.LastProof().Token, "kill");
}

TEST_F(DeviceProofs, SignificantProofIsARecentDailyProofNotTakenAtNoon) {
  struct Case {
    const char* daily;
    const char* now;
    bool significant;
  } cases[] = {
      {"2024-03-05 10:00:00", "2024-03-07 10:00:00", true},   // exactly 48 h ago
      {"2024-03-05 10:00:00", "2024-03-07 10:00:01", false},  // 48 h and 1 s ago
      {"2024-03-05 10:00:00", "2024-03-03 10:00:00", true},   // 48 h ahead
      {"2024-03-05 12:00:30", "2024-03-05 13:00:00", false},  // 12:00, whatever the second
      {"2024-03-05 12:01:00", "2024-03-05 13:00:00", true},
      {"2024-03-05 11:00:00", "2024-03-05 13:00:00", true},
  };
  // Newer than every daily proof, so LastProof gives it.
  PutAt("start", "2030-01-02 08:00:00", "fallback");
  for (const auto& c : cases) {
    fs::remove_all(RepositoryPath + "/proofs/daily");
    PutAt("daily", c.daily, "daily");
    ManualClock clock(At(c.now));
    EXPECT_EQ(device.SignificantProof(clock).Token, c.significant ? "daily" : "fallback") << c.daily << " at " << c.now;
  }
  // A daily proof whose date does not read.
  fs::remove_all(RepositoryPath + "/proofs/daily");
  Put("daily", "2024", "03", "05-tue-000000001.001709632800.json", "daily", "2024/03/05 10:00:00");
  ManualClock clock(At("2024-03-05 13:00:00"));
  EXPECT_EQ(device.SignificantProof(clock).Token, "fallback");
}

TEST_F(DeviceProofs, ProofsSinceTakesPerCategoryThenOverall) {
  // Three proofs on the newest "collect" day, one the day before, one a month before.
  Put("collect", "2024", "03", "05-tue-000000003.000000003.json", "c5c");
  Put("collect", "2024", "03", "05-tue-000000001.000000001.json", "c5a");
  Put("collect", "2024", "03", "05-tue-000000002.000000002.json", "c5b");
  Put("collect", "2024", "03", "04-mon-000000001.000000001.json", "c4");
  Put("collect", "2024", "02", "28-wed-000000001.000000001.json", "c2");
  Put("daily", "2024", "03", "01-fri-000000001.000000001.json", "d1");

  EXPECT_EQ(Tokens(device.ProofsSince(2, 100)), (std::vector<std::string>{"c5a", "c5b", "d1"}));
  EXPECT_EQ(Tokens(device.ProofsSince(10, 100)), (std::vector<std::string>{"c5a", "c5b", "c5c", "c4", "c2", "d1"}));
  EXPECT_EQ(Tokens(device.ProofsSince(10, 4)), (std::vector<std::string>{"c5a", "c5b", "c5c", "c4"}));
  EXPECT_TRUE(device.ProofsSince(10, 0).empty());
  EXPECT_TRUE(device.ProofsSince(0, 10).empty());
}

TEST_F(DeviceProofs, ProofsSinceStepsBackOverTheYearAndKeepsVoidFiles) {
  Put("support", "2024", "01", "02-tue-000000001.000000001.json", "jan");
  Put("support", "2023", "12", "31-sun-000000001.000000001.json", "dec31");
  Put("support", "2023", "12", "01-fri-000000001.000000001.json", "dec1");
  std::ofstream(MonthFolder("support", "2023", "12") + "/15-fri-000000001.000000001.json") << "broken";
  // Beyond 24 months back nothing is read.
  Put("support", "2021", "12", "01-wed-000000001.000000001.json", "too-old");
  Proofs proofs = device.ProofsSince(10, 100);
  ASSERT_EQ(proofs.size(), 4u);
  EXPECT_EQ(proofs[0].Token, "jan");
  EXPECT_EQ(proofs[1].Token, "dec31");
  EXPECT_TRUE(proofs[2].IsVoid());
  EXPECT_EQ(proofs[3].Token, "dec1");
}

}  // namespace
}  // namespace zelvoh::com
