// What is read off an installation's status report.
#include "channel/proof_figures.h"

#include <gtest/gtest.h>

#include "channel/flavour.h"
#include "com/core/times.h"

namespace zelvoh::channel {
namespace {

// Derives speeds, synchronisation, disk alerts, names and age from hand-made reports, without
// network or disk. This helper fills only the two trace fields the speed figures need: the URL,
// whose last part is the download size in bytes, and the total time in milliseconds, where -1
// means failure. The other tests set just the report fields that their figure reads.
com::HTTPSTrace trace(const std::string& url, int64_t total) {
  com::HTTPSTrace t;
  t.Url = url;
  t.Total = total;
  return t;
}

TEST(ProofFigures, SpeedsAndProofSizes) {
  com::Proof p;
  p.MainProxyTrace = trace("https://main.example/proofs/download/500000", 1000);
  p.StocksProxyTrace = trace("https://stocks.example/proofs/download/500000", 2500);
  // The two speeds are added: 500000 bytes in 1000 ms are 500 KB/s, 500000 in 2500 ms are 200,
  // together 700.
  EXPECT_EQ(RawSpeedInKBS(p), 700);
  EXPECT_EQ(SizeOfTheProofsInKB(p), 1000);
  EXPECT_FALSE(SpeedTestAlert(p));

  // A failed main test reads -2; the stocks test at 30 KB/s leaves 28.
  p.MainProxyTrace = trace("https://main.example/proofs/download/500000", -1);
  p.StocksProxyTrace = trace("https://stocks.example/proofs/download/300000", 10000);
  EXPECT_EQ(RawSpeedInKBS(p), 28);
  EXPECT_TRUE(SpeedTestAlert(p));
  // Sizes come from the URLs, so the failed main test still counts: (500000 + 300000) / 1000 =
  // 800.
  EXPECT_EQ(SizeOfTheProofsInKB(p), 800);

  // Both failing: no negative speed; an URL without a size counts -1.
  p.StocksProxyTrace = trace("https://stocks.example/proofs/download/", -1);
  EXPECT_EQ(RawSpeedInKBS(p), 0);
  EXPECT_EQ(SizeOfTheProofsInKB(p), (500000 - 1) / 1000);
}

TEST(ProofFigures, SynchronisationFigures) {
  struct Case {
    int64_t global, media;
    int64_t wantGlobal, wantMedia, want;
    std::string text;
    bool alert;
  };
  // Values are first brought into range: above 100 becomes 100, below zero becomes -1 for unknown.
  // PercentSync then takes the greater, so -7 and 50 give 50. The alert is off only in the rows
  // where that result is 100.
  for (const auto& c : std::vector<Case>{
           {92, 96, 92, 96, 96, "96 %", true},
           {100, 0, 100, 0, 100, "100 %", false},
           {140, 120, 100, 100, 100, "100 %", false},
           {-1, -1, -1, -1, -1, "Not Available", true},
           {-7, 50, -1, 50, 50, "50 %", true},
       }) {
    com::Proof p;
    p.Repository.SynchronizationPercentage = c.global;
    p.Repository.MediasSynchronizationPercentage = c.media;
    EXPECT_EQ(GlobalPercentSync(p), c.wantGlobal) << c.global;
    EXPECT_EQ(MediaPercentSync(p), c.wantMedia) << c.media;
    EXPECT_EQ(PercentSync(p), c.want) << c.global << " " << c.media;
    EXPECT_EQ(PercentSyncString(p, "en_US"), c.text);
    EXPECT_EQ(SynchronizationAlert(p), c.alert);
  }
  com::Proof p;
  p.Repository.SynchronizationPercentage = -1;
  p.Repository.MediasSynchronizationPercentage = 40;
  EXPECT_EQ(GlobalPercentSyncString(p, "en_US"), "Not Available");
  EXPECT_EQ(MediaPercentSyncString(p, "en_US"), "40 %");
  p.Repository.SizeInBytes = 2'999'999'999;
  // Whole GB of 10^9 bytes, cut and not rounded: one byte short of three gives 2.
  EXPECT_EQ(RepositorySizeInGB(p), 2);
}

TEST(ProofFigures, DiskAlerts) {
  struct Case {
    double free, used;
    bool alert;
  };
  // The alert needs less than 5 GB free, with 5.0 itself still fine, and a used figure above zero:
  // 0 used raises none, even at 4.9 free.
  for (const auto& c : std::vector<Case>{{4.9, 100, true}, {4.9, 0, false}, {5.0, 100, false}, {0.3, 1, true}}) {
    com::Proof p;
    p.Disk.Free = c.free;
    p.Disk.Used = c.used;
    EXPECT_EQ(DiskFreeSpaceAlert(p), c.alert) << c.free << " " << c.used;
  }
}

TEST(ProofFigures, NamesAndVersions) {
  // The part after the last hyphen is dropped, and a -devel ending is set aside first and put
  // back. A name without a hyphen has no flavour.
  EXPECT_EQ(FlavourFromHostName("shop-player-0042").String(), "shop-player");
  EXPECT_EQ(FlavourFromHostName("shop-player-0042-devel").String(), "shop-player-devel");
  EXPECT_EQ(FlavourFromHostName("kiosk").String(), "");

  com::Proof p;
  p.System.Hostname = "Desktop-Home-Shop.local";
  // Of the host name, the part after the last hyphen is left, without .local and in capitals. The
  // number is an upper bound on the length, so 6 keeps all four letters and 2 leaves SH.
  EXPECT_EQ(ShortHostName(p, 6), "SHOP");
  EXPECT_EQ(ShortHostName(p, 2), "SH");
  EXPECT_EQ(ShortHostName(p, 0), "");

  p.System.GoOS = "darwin";
  EXPECT_EQ(OsName(p), "macOs");
  p.System.GoOS = "linux";
  EXPECT_EQ(OsName(p), "linux");
  p.System.Core = "unknown";
  EXPECT_EQ(SystemVersion(p), "");
  p.System.Core = "6.1.0-18-amd64";
  EXPECT_EQ(SystemVersion(p), "6.1.0-18-amd64");

  p.ArchBits = 64;
  EXPECT_EQ(ArchBitsString(p, "en_US"), "64");
  p.ArchBits = 0;
  EXPECT_EQ(ArchBitsString(p, "en_US"), "Not Available");

  p.HelperVersion = "1.2.4-r";
  EXPECT_TRUE(HelperNativeVersion(p).Greater(com::VersionFromString("1.2.3-r")));
  p.HelperVersion = "1.2.3-r";
  // Equal versions are not greater, so the comparison is strict.
  EXPECT_FALSE(HelperNativeVersion(p).Greater(com::VersionFromString("1.2.3-r")));
}

TEST(ProofFigures, AgeReadsTheDateAsUTC) {
  auto [now, err] = com::ParseDateTimeText("2022-03-22 10:00:00");
  ASSERT_FALSE(err);
  com::ManualClock clock(now);
  com::Proof p;
  p.Date = "2022-03-20 10:00:00";
  EXPECT_EQ(Age(p, clock), std::chrono::hours(48));
  p.Date = "yesterday";
  // An unreadable date gives an age of one second rather than an error.
  EXPECT_EQ(Age(p, clock), std::chrono::seconds(1));

  com::Proofs proofs(2);
  proofs[0].Date = "2022-03-20 10:00:00";
  proofs[1].Date = "2022-03-21 09:00:00";
  com::SortProofs(proofs);
  // Sorting puts the newest report first.
  EXPECT_EQ(proofs[0].Date, "2022-03-21 09:00:00");
}

}  // namespace
}  // namespace zelvoh::channel
