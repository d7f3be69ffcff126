// The helper binary's upload shares bound the disk's wear, measured on what the process
// really wrote (/proc/<pid>/io): failed archives sent back to back by one token to one
// device stay within that device's share, and sent round a chain's devices within the
// account's total, which grows with the devices the registry holds. Each share is let in
// while it holds a byte, so one archive more than the share is written at most.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/archive_upload.h"
#include "support/helper_process.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

using zelvoh::testing::PostArchive;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;

namespace upload_wear {

constexpr uint64_t MiB = 1 << 20;

struct Folders {
  TempDir tmp;
};

struct Layout : Folders, SampleHelper {
  Layout() : SampleHelper(tmp.path(), tmp.path() / "repository", '7') {
    estateArgs = {"-players", "20"};
    // 256 MiB a day: a share takes 64 MiB at once, and the account's total twice that and
    // 4 MiB for each of its devices.
    env["ZELVOH_UPLOAD_WEAR_MIB_PER_DAY"] = "256";
  }
  std::string ArchiveRoute(size_t player) const { return "/stocks/offline/data/for/" + players[player] + "-" + mid; }
  std::string mid;
};

// What the process sent to the disk so far.
uint64_t WrittenBy(pid_t pid) { return zelvoh::testing::ProcessIo(pid, "write_bytes:"); }

TEST(UploadWear, FailedArchivesOfOneTokenStayWithinTheDevicesShareAndTheAccountsTotal) {
  Layout l;
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(l.players.size(), 20u);
  auto helper = l.StartReading();
  l.mid = l.OwnMember().value("mid", "");
  // A failed 8 MiB archive writes its body, its copy and what was unpacked before the
  // failure: about 24 MiB.
  const zelvoh::testing::ArchiveUpload failed{.bytes = 8 * MiB, .broken = true};
  constexpr uint64_t oneArchive = 32 * MiB;
  // What comes back a minute is well below a MiB for each, and the test lasts minutes at
  // most: the slack also takes the journal, facts and logs the requests write.
  constexpr uint64_t slack = 16 * MiB;
  std::map<int, int> statuses;
  const uint64_t before = WrittenBy(helper->Pid());
  for (int i = 0; i < 12; ++i) statuses[PostArchive(l.port, l.ArchiveRoute(0), l.token, failed).Status()]++;
  const uint64_t oneDevice = WrittenBy(helper->Pid()) - before;
  EXPECT_GT(statuses[417], 0);
  EXPECT_GT(statuses[429], 0);
  EXPECT_EQ(statuses[417] + statuses[429], 12) << ::testing::PrintToString(statuses);
  EXPECT_LE(oneDevice, 64 * MiB + oneArchive + slack) << ::testing::PrintToString(statuses);

  // Round the chain's other devices, each with a share of its own: the account's total,
  // 128 MiB and 4 MiB for each of its 20 devices, bounds them together.
  statuses.clear();
  for (int i = 0; i < 57; ++i) {
    statuses[PostArchive(l.port, l.ArchiveRoute(1 + size_t(i) % 19), l.token, failed).Status()]++;
  }
  const uint64_t chain = WrittenBy(helper->Pid()) - before;
  EXPECT_GT(statuses[417], 2);
  EXPECT_GT(statuses[429], 0);
  EXPECT_EQ(statuses[417] + statuses[429], 57) << ::testing::PrintToString(statuses);
  EXPECT_LE(chain, 128 * MiB + 20 * 4 * MiB + oneArchive + slack) << ::testing::PrintToString(statuses);
  // None of it held the member's edits.
  EXPECT_EQ(l.UpdateOwnNotes("after the archives").Status, 201);
  l.StopReading(helper);
}

}  // namespace upload_wear
