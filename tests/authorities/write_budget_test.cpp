// One member's writes stay within its budget: flooding its own record from several
// connections on a small disk, it is answered 429 with Retry-After before the disk
// nears its floor, while a member of another account updates itself and signs in.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authorities/member_api_support.h"
#include "com/core/storage.h"
#include "com/lists/transactions_storage.h"
#include "com/web/write_budget.h"
#include "http/client.h"
#include "support/test_account.h"

namespace zelvoh::authorities::testing {
namespace {

uint64_t BytesUnder(const std::string& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeErr;
    if (it->is_regular_file(sizeErr)) {
      const auto size = it->file_size(sizeErr);
      if (!sizeErr) total += size;
    }
  }
  return total;
}

class WriteBudgets : public MemberApiFixture {
 protected:
  void SetUp() override {
    MemberApiFixture::SetUp();
    other.InitAccount("0.wb");
    other.members = {other.MakeMember("O")};
  }
  void TearDown() override {
    com::SetSharedWriteBudget(nullptr);
    com::SetRepositorySpaceProbe(nullptr);
    MemberApiFixture::TearDown();
  }
  // Journal records made with the member's own token.
  size_t JournalledBy(const com::Gid& gid, const com::Mid& mid) {
    size_t count = 0;
    for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
      if (t.Sec.Payload.Gid == gid && t.Sec.Payload.Mid == mid) ++count;
    }
    return count;
  }

  zelvoh::testing::TestAccount other;
  com::ManualClock budgetClock{SessionEpoch};
};

TEST_F(WriteBudgets, OneMemberFloodingLeavesAnotherAccountsMemberFreeToWriteAndSignIn) {
  other.StoreAccountRecords();
  Start();
  // A small disk: what the repository holds now and 2 MiB more.
  const std::string root = Root();
  const uint64_t disk = BytesUnder(root) + (2ull << 20);
  com::SetRepositorySpaceProbe([root, disk] {
    const uint64_t used = BytesUnder(root);
    return Result<std::pair<uint64_t, uint64_t>>{{disk, used < disk ? disk - used : 0}, Error()};
  });
  com::WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 100;
  limits.BytesPerMinute = limits.ByteBurst = 512 << 10;
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock, limits));

  // Each edit stores the record and journals it before and after: some 25 KB. Without
  // a budget the flood would take the disk to its floor several times over.
  constexpr int connections = 4, perConnection = 40;
  std::vector<std::string> bodies;
  for (int i = 0; i < connections * perConnection; ++i) {
    bodies.push_back(Edited("M", [i](com::Member& m) { m.Notes = std::string(7990, 'a' + i % 26) + std::to_string(i); }));
  }
  const size_t journalledBefore = JournalledBy(G, "M");
  std::atomic<int> accepted{0}, refused{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  std::vector<std::thread> flood;
  for (int c = 0; c < connections; ++c) {
    flood.emplace_back([&, c] {
      for (int i = 0; i < perConnection; ++i) {
        http::ClientRequest request;
        request.Method = "PUT";
        request.Url = Url("/authorities/member/" + G + "-M");
        request.Header.Set("Authorization", T);
        request.Body = bodies[size_t(c * perConnection + i)];
        request.Timeout = std::chrono::seconds(60);
        auto [answer, err] = http::Perform(std::move(request));
        if (!err && answer.Status == 201) {
          ++accepted;
        } else if (!err && answer.Status == 429 && !answer.Header.Get("Retry-After").empty()) {
          ++refused;
        } else {
          std::lock_guard lock(mu);
          unexpected.push_back(err ? err.Text() : std::to_string(answer.Status) + " " + answer.Body);
        }
      }
    });
  }
  // Meanwhile the member of the other account updates itself and signs in.
  const com::Token own = other.TokenFor("O");
  com::Member mine = Stored("O", other.G);
  mine.FirstName = "Olga";
  auto update = Call("PUT", "/authorities/member/" + other.G + "-O", own, nlohmann::ordered_json(mine).dump());
  auto signIn = CallForm("POST", "/authorities/connect", "", {{"gid-mid", other.G + "-O"}, {"key", "0123456789"}});
  for (auto& t : flood) t.join();
  EXPECT_EQ(update.Status, 201) << update.Body;
  EXPECT_EQ(signIn.Status, 200) << signIn.Body;
  // And after it, on the disk the flood left.
  mine.FirstName = "Oda";
  update = Call("PUT", "/authorities/member/" + other.G + "-O", own, nlohmann::ordered_json(mine).dump());
  signIn = CallForm("POST", "/authorities/connect", "", {{"gid-mid", other.G + "-O"}, {"key", "0123456789"}});
  EXPECT_EQ(update.Status, 201) << update.Body;
  EXPECT_EQ(signIn.Status, 200) << signIn.Body;
  EXPECT_EQ(Stored("O", other.G).FirstName, "Oda");
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_FALSE(com::CheckRepositoryRoom()) << "the disk reached its floor";
  // A refused edit wrote nothing: each accepted one left one journal record.
  EXPECT_EQ(JournalledBy(G, "M") - journalledBefore, size_t(accepted.load()));

  // The member's own budget holds it alone: an internal member still edits its record,
  // and once the budget has refilled the member writes again.
  EXPECT_EQ(Call("PUT", "/authorities/member/" + G + "-M", TI, Edited("M", [](com::Member& m) { m.Notes = "by I"; })).Status,
            201);
  auto spent = Call("PUT", "/authorities/member/" + G + "-M", T, Edited("M", [](com::Member& m) { m.Notes = "by M"; }));
  EXPECT_EQ(spent.Status, 429) << spent.Body;
  budgetClock.Advance(std::chrono::minutes(1));
  auto later = Call("PUT", "/authorities/member/" + G + "-M", T, Edited("M", [](com::Member& m) { m.Notes = "by M"; }));
  EXPECT_EQ(later.Status, 201) << later.Body;
  EXPECT_EQ(Stored("M").Notes, "by M");
}

// Preference writes come out of the same budget as the member's record edits.
TEST_F(WriteBudgets, PreferencesAndCloneShareTheMembersBudget) {
  Start();
  com::WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 3;
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock, limits));
  const std::string preference = "/authorities/set/preference/colour/string/for/member/" + G + "-M";
  EXPECT_EQ(Call("PUT", preference, T, "blue").Status, 201);
  EXPECT_EQ(Call("PUT", "/authorities/member/" + G + "-M", T, Edited("M", [](com::Member& m) { m.Notes = "x"; })).Status,
            201);
  EXPECT_EQ(Call("PUT", preference, T, "green").Status, 201);
  auto refused = Call("PUT", preference, T, "red");
  EXPECT_EQ(refused.Status, 429) << refused.Body;
  EXPECT_EQ(refused.Header.Get("Retry-After"), "20");
  EXPECT_EQ(Call("POST", "/authorities/clone/" + G + "-M", T).Status, 429);
  // Reads are not budgeted.
  EXPECT_EQ(Call("GET", "/authorities/preferences/member/" + G + "-M", T).Status, 200);
}

}  // namespace
}  // namespace zelvoh::authorities::testing
