// One member's writes stay within its budget: flooding its own record from several
// connections on a small disk, it is answered 429 with Retry-After before the disk
// nears its floor, while a member of another account updates itself and signs in. The
// budget is the member's that a gate or a sign-in takes, however its token came; the
// repository's own index is nobody's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authorities/member_api_support.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/accounts/activities.h"
#include "com/web/request_helpers.h"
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

  // A budget of `requests` a minute (and as many at once), bytes as by default.
  void BudgetOf(double requests) {
    com::WriteBudgetLimits limits;
    limits.RequestsPerMinute = limits.RequestBurst = requests;
    com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock, limits));
  }
  // M's own record edited, with its token only in the body: sent as a form whose
  // "token" value the record's notes carry.
  http::Response EditWithBodyToken(const std::string& notes) {
    http::ClientRequest request;
    request.Method = "PUT";
    request.Url = Url("/authorities/member/" + G + "-M");
    request.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    request.Body = Edited("M", [&](com::Member& m) { m.Notes = "&token=" + T + "&" + notes; });
    return Send(std::move(request));
  }
  http::Response EditWithBearer(const std::string& notes) {
    return Call("PUT", "/authorities/member/" + G + "-M", T, Edited("M", [&](com::Member& m) { m.Notes = notes; }));
  }
  http::Response SignIn(const com::Gid& gid, const com::Mid& mid,
                        std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    return CallForm("POST", "/authorities/connect", "", {{"gid-mid", gid + "-" + mid}, {"key", "0123456789"}},
                    headers);
  }
  // The other account's member edits itself and signs in.
  void ExpectTheOtherMemberWritesAndSignsIn(const std::string& firstName) {
    com::Member mine = Stored("O", other.G);
    mine.FirstName = firstName;
    auto update = Call("PUT", "/authorities/member/" + other.G + "-O", other.TokenFor("O"),
                       nlohmann::ordered_json(mine).dump());
    EXPECT_EQ(update.Status, 201) << update.Body;
    EXPECT_EQ(Stored("O", other.G).FirstName, firstName);
    auto signIn = SignIn(other.G, "O");
    EXPECT_EQ(signIn.Status, 200) << signIn.Body;
  }
  size_t Journalled(const com::TransactionNature& nature, const com::Mid& mid) {
    size_t count = 0;
    for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
      if (t.Nature == nature && t.ObjectUID == mid && t.Sec.ReqGid == G) ++count;
    }
    return count;
  }

  zelvoh::testing::TestAccount other;
  com::ManualClock budgetClock{SessionEpoch};
};

// The gate that takes a token from a form body bills its member like any other: the
// budget is the member's whichever way its token came.
TEST_F(WriteBudgets, ATokenInAFormBodyIsBilledToItsMember) {
  other.StoreAccountRecords();
  Start();
  BudgetOf(4);
  auto first = EditWithBodyToken("one");
  ASSERT_EQ(first.Status, 201) << first.Body;
  EXPECT_EQ(Stored("M").Notes, "&token=" + T + "&one");
  EXPECT_EQ(EditWithBodyToken("two").Status, 201);
  EXPECT_EQ(EditWithBearer("three").Status, 201);
  EXPECT_EQ(EditWithBearer("four").Status, 201);

  const size_t journalled = JournalledBy(G, "M");
  auto refused = EditWithBodyToken("five");
  EXPECT_EQ(refused.Status, 429) << refused.Body;
  EXPECT_EQ(refused.Header.Get("Retry-After"), "15");
  EXPECT_EQ(EditWithBearer("six").Status, 429);
  EXPECT_EQ(JournalledBy(G, "M"), journalled);
  EXPECT_EQ(Stored("M").Notes, "four");
  ExpectTheOtherMemberWritesAndSignsIn("Olga");

  budgetClock.Advance(std::chrono::seconds(15));
  EXPECT_EQ(EditWithBodyToken("seven").Status, 201);
  EXPECT_EQ(EditWithBodyToken("eight").Status, 429);
}

// A sign-in is stored (activity, journal, the member's flag): it comes out of the budget
// of the member it names, and so does a sign-out that is journalled.
TEST_F(WriteBudgets, SignInsAreBilledToTheMemberTheyName) {
  other.StoreAccountRecords();
  Start();
  BudgetOf(3);
  for (int i = 0; i < 3; ++i) {
    auto signedIn = SignIn(G, "M");
    ASSERT_EQ(signedIn.Status, 200) << signedIn.Body;
  }
  const size_t connects = Journalled(com::TransactionsNatures.DidConnect, "M");
  auto refused = SignIn(G, "M");
  EXPECT_EQ(refused.Status, 429) << refused.Body;
  EXPECT_EQ(refused.Header.Get("Retry-After"), "20");
  EXPECT_FALSE(TokenCookieOf(refused).has_value());
  // Refused before its key turns: the credentials serve once the budget has refilled.
  const std::string credentials = CredentialsOf("M");
  EXPECT_EQ(AutoConnect("true", credentials).Status, 429);
  // A sign-out beyond the budget is not journalled, yet the cookie goes.
  const size_t disconnects = Journalled(com::TransactionsNatures.DidDisconnect, "M");
  auto out = Call("DELETE", "/authorities/connect", T);
  EXPECT_EQ(out.Status, 429) << out.Body;
  auto cleared = TokenCookieOf(out);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->value, "");
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidDisconnect, "M"), disconnects);
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidConnect, "M"), connects);
  // The member's edits share the spent budget; another account's member is untouched.
  EXPECT_EQ(EditWithBearer("spent").Status, 429);
  ExpectTheOtherMemberWritesAndSignsIn("Oda");

  budgetClock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(SignIn(G, "M").Status, 200);
  auto automatic = AutoConnect("true", credentials);
  EXPECT_EQ(automatic.Status, 200) << automatic.Body;
  EXPECT_EQ(Journalled(com::TransactionsNatures.DidConnect, "M"), connects + 2);
}

// What one sign-in stores of the client's own texts is bounded, cut between characters.
TEST_F(WriteBudgets, ASignInKeepsTheClientsTextsWithinTheirBound) {
  Start();
  // 30 KB of two-byte characters after one byte: a cut at an even length splits one.
  std::string agent = "A";
  for (int i = 0; i < 15000; ++i) agent += "\u00e9";
  auto expectBounded = [&](const std::string& kept, const std::string& whole) {
    EXPECT_LE(kept.size(), com::StoredRequestTextLimit);
    EXPECT_GT(kept.size(), com::StoredRequestTextLimit - 8);
    EXPECT_TRUE(com::HasSuffix(kept, "..."));
    EXPECT_TRUE(com::HasPrefix(whole, kept.substr(0, kept.size() - 3)));
    EXPECT_EQ(com::EncodeRunes(com::DecodeRunes(kept)), kept) << "a character was split";
  };

  const uint64_t before = BytesUnder(Root());
  auto signedIn = SignIn(G, "M", {{"User-Agent", agent}});
  ASSERT_EQ(signedIn.Status, 200) << signedIn.Body;
  // Far less than the agent itself reached the disk.
  EXPECT_LT(BytesUnder(Root()) - before, agent.size());
  auto connected = LatestOn(com::TransactionsNatures.DidConnect, "M");
  ASSERT_TRUE(connected);
  expectBounded(connected->Sec.UserAgent, agent);
  expectBounded(nlohmann::json::parse(connected->Details.at("sec").get<std::string>()).at("userAgent").get<std::string>(), agent);
  EXPECT_EQ(com::SharedMembersActivitiesStorage().GetLastActivityFor("M").Sec.UserAgent, connected->Sec.UserAgent);

  // The member pages pass their caller's texts on to an automatic sign-in: bounded alike
  // (within the sign-in form's own bound).
  const std::string formAgent = agent.substr(0, 1 + 2 * 3000);
  const std::string host = "http://" + std::string(8000, 'h');
  const std::string locale(8000, 'l');
  auto automatic =
      AutoConnect("true", CredentialsOf("M"), "", {{"userAgent", formAgent}, {"host", host}, {"locale", locale}});
  ASSERT_EQ(automatic.Status, 200) << automatic.Body;
  connected = LatestOn(com::TransactionsNatures.DidConnect, "M");
  ASSERT_TRUE(connected);
  expectBounded(connected->Sec.UserAgent, formAgent);
  expectBounded(connected->Sec.Host, host);
  expectBounded(connected->Sec.Locale, locale);

  // Every journalled change keeps the request's context: a record edit's is bounded too.
  auto edited = Call("PUT", "/authorities/member/" + G + "-M", T, Edited("M", [](com::Member& m) { m.Notes = "ua"; }),
                     {{"User-Agent", agent}});
  ASSERT_EQ(edited.Status, 201) << edited.Body;
  auto update = LatestOn(com::TransactionsNatures.DidUpdateMember, "M");
  ASSERT_TRUE(update);
  expectBounded(update->Sec.UserAgent, agent);
}

// A removal saves the repository's index on the request's thread: the index is no
// requester's write, so an administrator's removals on a large repository are billed for
// the records they change only.
TEST_F(WriteBudgets, RemovalsAreNotBilledForTheRepositorysIndex) {
  accountAdmins.push_back("M");
  for (int i = 0; i < 4; ++i) members.push_back(MakeMember("R" + std::to_string(i)));
  Start();
  // The index of a repository of many files, made through the index's own operations.
  for (int i = 0; i < 40000; ++i) {
    index->UpsertFileHash({"stocks/catalogs/bulk/track-" + std::to_string(i) + ".mp3", uint64_t(i) * 2654435761u, Error()});
  }
  com::WriteBudgetLimits limits;
  limits.BytesPerMinute = limits.ByteBurst = 1 << 20;
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock, limits));

  const std::string saved = Root() + "/.hashmap.json";
  for (int i = 0; i < 4; ++i) {
    // Each removal finds the index changed, and saves it whole before it answers.
    index->UpsertFileHash({"stocks/catalogs/bulk/changed.mp3", uint64_t(i + 1), Error()});
    std::filesystem::remove(saved);
    auto removed = Call("DELETE", "/authorities/member/" + G + "-R" + std::to_string(i), T);
    ASSERT_EQ(removed.Status, 201) << removed.Body;
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(saved, ec), uint64_t(limits.ByteBurst)) << ec.message();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(EditWithBearer("after " + std::to_string(i)).Status, 201);
  EXPECT_EQ(Stored("M").Notes, "after 2");
}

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
