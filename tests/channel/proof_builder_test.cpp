// This installation's status report when the central service cannot be reached, and the
// machine facts it carries.
#include "channel/proof_builder.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "channel/flavour.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "support/temp_dir.h"

namespace zelvoh::channel {
namespace {

TEST(ProofBuilder, UnreachableCentralServiceIsWrittenIntoTheReport) {
  zelvoh::testing::TempDir repo;
  const std::string savedRepository = com::RepositoryPath;
  com::SetRepositoryPaths(repo.Path());
  repo.Write("a.bin", std::string(1500, 'a'));
  // Port 1 on loopback: nothing listens there.
  const std::string nowhere = "http://127.0.0.1:1";
  com::Proof proof = CreateProof(nowhere, nowhere, "tok", "0.s.g", "0.s.d", "0.s.m", "fr_FR", "kill", 0);
  com::SetRepositoryPaths(savedRepository);

  EXPECT_EQ(proof.Category, "kill");
  EXPECT_EQ(proof.Gid, "0.s.g");
  EXPECT_EQ(proof.Token, "tok");
  EXPECT_EQ(proof.Ip, "");
  EXPECT_EQ(proof.ArchBits, 64);
  EXPECT_EQ(proof.MainProxyTrace.Url, nowhere + "/proofs/download/0");
  EXPECT_EQ(proof.MainProxyTrace.Total, -1);
  EXPECT_EQ(proof.StocksProxyTrace.Total, -1);
  EXPECT_EQ(proof.Repository.Path, repo.Path());
  EXPECT_EQ(proof.Repository.SizeInBytes, 1500);
  EXPECT_EQ(proof.Repository.SizeInGB, "0.000 GB");
  EXPECT_EQ(proof.Repository.SynchronizationPercentage, -1);
  EXPECT_EQ(proof.Repository.ExpectedNumber, -1);
  EXPECT_EQ(proof.Disk.Name, repo.Path());
  // The address, both speed tests and the screen; the master index adds nothing.
  EXPECT_EQ(proof.Errors.size(), 4u);
  EXPECT_TRUE(RE2::FullMatch(proof.Date, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << proof.Date;
  EXPECT_FALSE(proof.HelperVersion.empty());
}

TEST(ProofBuilder, DiskStateAndMachineFacts) {
  zelvoh::testing::TempDir dir;
  auto [state, err] = StatDisk(dir.Path());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(state.Name, dir.Path());
  EXPECT_GE(state.All, state.Free);
  EXPECT_EQ(state.Used, state.All - state.Free);
  EXPECT_LE(state.FreePercentage, 100u);
  EXPECT_TRUE(StatDisk(dir.Path("missing/deeper")).second);

  com::DiskState bytes;
  bytes.All = 100'000'000'000;
  bytes.Used = 95'100'000'000;
  bytes.Free = 4'900'000'000;
  bytes.FreePercentage = 4;
  com::GBDiskState gb = GBDiskStateOf(bytes);
  EXPECT_DOUBLE_EQ(gb.All, 100.0);
  EXPECT_DOUBLE_EQ(gb.Free, 4.9);
  EXPECT_EQ(gb.FreeInGbString(), "4.900");
  EXPECT_EQ(gb.FreePercentage, 4u);

  for (const auto& address : MacAddresses()) {
    EXPECT_TRUE(RE2::FullMatch(address, "[0-9a-f]{2}(:[0-9a-f]{2}){5}")) << address;
    EXPECT_EQ(std::stoi(address.substr(0, 2), nullptr, 16) & 2, 0) << address;
  }
  com::ProofSystem system = SystemDescription();
  EXPECT_EQ(system.OS, "linux");
  EXPECT_EQ(system.Platform, "unknown");
  EXPECT_GT(system.CPUs, 0);
  EXPECT_EQ(system.Hostname, HostName());
}

}  // namespace
}  // namespace zelvoh::channel
