#include "com/lists/repository_paths.h"

#include <gtest/gtest.h>

#include "com/core/settings.h"
#include "com/lists/transaction.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono;

class RepositoryPaths : public ::testing::Test {
 protected:
  void SetUp() override { SetRepositoryPaths("/repo"); }
};

std::string ok(const Result<std::string>& r) {
  EXPECT_FALSE(r.second) << r.second.Text();
  return r.first;
}

TEST_F(RepositoryPaths, Stocks) {
  EXPECT_EQ(ok(StocksPathFor("catalogs", "cat1", "o", "t.mp3")), "/repo/stocks/catalogs/cat1/o/t.mp3");
  EXPECT_EQ(ok(StocksPathFor("artworks", "_default", "x", "missing-artwork.png")),
            "/repo/stocks/artworks/_default/x/missing-artwork.png");
  // No file: the folder, without a trailing separator.
  EXPECT_EQ(ok(StocksPathFor("catalogs", "cat1", "n", "")), "/repo/stocks/catalogs/cat1/n");
  // The catalogue form always keeps its last separator.
  EXPECT_EQ(ok(StocksCatalogsPathFor("cat1", "o", "t.json")), "/repo/stocks/catalogs/cat1/o/t.json");
  EXPECT_EQ(ok(StocksCatalogsPathFor("cat1", "o", "")), "/repo/stocks/catalogs/cat1/o/");
}

TEST_F(RepositoryPaths, PartsThatWouldLeaveTheirTreeAreRefused) {
  const std::vector<std::string> bad = {"..", ".", "a/b", "", "..\\x", std::string("a\0b", 3)};
  const auto t = sys_days{year{2024} / 1 / 1};
  for (const auto& part : bad) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(StocksPathFor(part, "z", "o", "f").second);
    EXPECT_TRUE(StocksPathFor("catalogs", part, "o", "f").second);
    EXPECT_TRUE(StocksCatalogsPathFor("c", part, "f").second);
    EXPECT_TRUE(HistoriesPathFor(part, "d", t).second);
    EXPECT_TRUE(EventsPathFor("g", part, t).second);
    EXPECT_TRUE(ProofsPathFor(part, "g", "d", t, "tok").second);
    if (!part.empty()) {
      EXPECT_TRUE(StocksPathFor("catalogs", "z", "o", part).second);
      EXPECT_TRUE(StocksCatalogsPathFor("c", "o", part).second);
    }
  }
}

TEST_F(RepositoryPaths, DatedPathsTakeTheDateInTheGivenZone) {
  // 2024-01-01 00:30 one hour east of UTC is still 2023-12-31 in UTC.
  const auto instant = sys_days{year{2023} / 12 / 31} + 23h + 30min;
  EXPECT_EQ(ok(HistoriesPathFor("g", "d", instant, hours(1))), "/repo/histories/g/d/2024/01/01-mon.txt");
  EXPECT_EQ(ok(HistoriesPathFor("g", "d", instant)), "/repo/histories/g/d/2023/12/31-sun.txt");
  EXPECT_EQ(ok(EventsPathFor("g", "d", instant, hours(1))), "/repo/fleets/events/g/d/2024/01/01-mon.txt");
  // The nanosecond clock form gives the same day.
  EXPECT_EQ(ok(HistoriesPathFor("g", "d", TimePoint(instant))), "/repo/histories/g/d/2023/12/31-sun.txt");
  // A negative offset can move the day back over a month and a year.
  EXPECT_EQ(ok(EventsPathFor("g", "d", sys_days{year{2024} / 1 / 1} + 1h, hours(-2))),
            "/repo/fleets/events/g/d/2023/12/31-sun.txt");
  // A time in its zone.
  EXPECT_EQ(ok(HistoriesPathFor("g", "d", ZonedTime{TimePoint(instant), hours(1), "CET"})),
            "/repo/histories/g/d/2024/01/01-mon.txt");
  // Years below 1000 keep four digits.
  EXPECT_EQ(ok(HistoriesPathFor("g", "d", sys_days{year{999} / 12 / 31})),
            "/repo/histories/g/d/0999/12/31-tue.txt");
}

TEST_F(RepositoryPaths, Proofs) {
  const auto t = sys_days{year{2024} / 3 / 5} + 10h;  // a Tuesday
  const int64_t secs = duration_cast<seconds>(t.time_since_epoch()).count();
  struct Case {
    std::string token;
    std::string sign;
  } cases[] = {
      {"", "000000000"},         // CRC-32 of no bytes
      {"c", "112844655"},        // under a billion: padded to nine digits
      {"a", "3904355907"},       // ten digits print whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(ProofsPathFor("status", "g", "d", t, c.token)),
              fmt::format("/repo/proofs/status/g/d/2024/03/05-tue-{}.{}.json", c.sign, secs));
  }
  // Small Unix times are padded to nine digits.
  EXPECT_EQ(ok(ProofsPathFor("status", "g", "d", sys_seconds{seconds{42}}, "c")),
            "/repo/proofs/status/g/d/1970/01/01-thu-112844655.000000042.json");
}

TEST_F(RepositoryPaths, TransactionFiles) {
  Transaction t;
  t.ObjectUID = NoUID;
  t.Sec.Payload.Mid = "0.m1";
  EXPECT_EQ(TransactionsPath(t), "/repo/transactions/NoUID.0.m1.trs");
  t.ObjectUID = "0.obj";
  EXPECT_EQ(TransactionsPath(t), "/repo/transactions/0.obj.0.m1.trs");
  t.Sec.Payload.Mid = "0.m2";
  EXPECT_EQ(TransactionsPath(t), "/repo/transactions/0.obj.0.m2.trs");
  // No initiator: the name keeps its empty part.
  t.Sec.Payload.Mid = "";
  EXPECT_EQ(TransactionsPath(t), "/repo/transactions/0.obj..trs");
  // A universe's relative path, or a hostile id, stays one file name in the folder.
  t.ObjectUID = "/../../etc/u";
  t.Sec.Payload.Mid = "../x";
  EXPECT_EQ(TransactionsPath(t), "/repo/transactions/%2F..%2F..%2Fetc%2Fu...%2Fx.trs");
  EXPECT_EQ(JournalNamePart("a%2Fb\\c"), "a%252Fb%5Cc");
}

}  // namespace
}  // namespace zelvoh::com
