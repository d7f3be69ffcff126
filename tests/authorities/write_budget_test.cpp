// One member's writes stay within its budget: flooding its own record from several
// connections on a small disk, it is answered 429 with Retry-After before the disk
// nears its floor, while a member of another account updates itself and signs in. The
// budget is the member's that a gate or a sign-in takes, however its token came; the
// repository's own index is nobody's.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authorities/member_api_support.h"
#include "base/log.h"
#include "channel/facts.h"
#include "channel/shell_acknowledgement.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/accounts/activities.h"
#include "com/web/request_helpers.h"
#include "com/lists/transactions_storage.h"
#include "com/web/write_budget.h"
#include "http/client.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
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

  // What a flood from several connections came to.
  struct Flooded {
    int accepted = 0, refused = 0;
    std::vector<std::string> unexpected;
  };
  // Sends connections x perConnection requests made by `make` (connection, index), one
  // thread per connection, while `meanwhile` runs. An answer whose status is one of `done`
  // is accepted, a 429 with Retry-After refused, anything else unexpected.
  Flooded Flood(int connections, int perConnection, const std::function<http::ClientRequest(int, int)>& make,
                std::vector<int> done, const std::function<void()>& meanwhile) {
    Flooded flooded;
    std::mutex mu;
    std::vector<std::thread> flood;
    for (int c = 0; c < connections; ++c) {
      flood.emplace_back([&, c] {
        for (int i = 0; i < perConnection; ++i) {
          http::ClientRequest request = make(c, i);
          request.Timeout = std::chrono::seconds(60);
          auto [answer, err] = http::Perform(std::move(request));
          std::lock_guard lock(mu);
          if (!err && std::find(done.begin(), done.end(), answer.Status) != done.end()) {
            ++flooded.accepted;
          } else if (!err && answer.Status == 429 && !answer.Header.Get("Retry-After").empty()) {
            ++flooded.refused;
          } else {
            flooded.unexpected.push_back(err ? err.Text() : std::to_string(answer.Status) + " " + answer.Body);
          }
        }
      });
    }
    meanwhile();
    for (auto& t : flood) t.join();
    return flooded;
  }

  // Devices of site E besides D, each used and remote-controlled by M, made before
  // Start(): the gid-dids of all `count` players, D's first.
  std::vector<std::string> Players(int count) {
    std::vector<std::string> gidDids{GD()};
    for (int i = 2; i <= count; ++i) {
      const std::string did = accTid + ".d" + std::to_string(i);
      devices.push_back(MakeDevice(did, E));
      ensembles.front().DevicesIds.push_back(did);
      gidDids.push_back(G + "-" + did);
    }
    return gidDids;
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
  // Meanwhile the member of the other account updates itself and signs in.
  const com::Token own = other.TokenFor("O");
  com::Member mine = Stored("O", other.G);
  http::Response update, signIn;
  auto edit = [&](int c, int i) {
    http::ClientRequest request;
    request.Method = "PUT";
    request.Url = Url("/authorities/member/" + G + "-M");
    request.Header.Set("Authorization", T);
    request.Body = bodies[size_t(c * perConnection + i)];
    return request;
  };
  const Flooded flooded = Flood(connections, perConnection, edit, {201}, [&] {
    mine.FirstName = "Olga";
    update = Call("PUT", "/authorities/member/" + other.G + "-O", own, nlohmann::ordered_json(mine).dump());
    signIn = CallForm("POST", "/authorities/connect", "", {{"gid-mid", other.G + "-O"}, {"key", "0123456789"}});
  });
  const int accepted = flooded.accepted;
  EXPECT_EQ(update.Status, 201) << update.Body;
  EXPECT_EQ(signIn.Status, 200) << signIn.Body;
  // And after it, on the disk the flood left.
  mine.FirstName = "Oda";
  update = Call("PUT", "/authorities/member/" + other.G + "-O", own, nlohmann::ordered_json(mine).dump());
  signIn = CallForm("POST", "/authorities/connect", "", {{"gid-mid", other.G + "-O"}, {"key", "0123456789"}});
  EXPECT_EQ(update.Status, 201) << update.Body;
  EXPECT_EQ(signIn.Status, 200) << signIn.Body;
  EXPECT_EQ(Stored("O", other.G).FirstName, "Oda");
  EXPECT_TRUE(flooded.unexpected.empty()) << flooded.unexpected.front();
  EXPECT_GT(accepted, 0);
  EXPECT_GT(flooded.refused, 0);
  EXPECT_FALSE(com::CheckRepositoryRoom()) << "the disk reached its floor";
  // A refused edit wrote nothing: each accepted one left one journal record.
  EXPECT_EQ(JournalledBy(G, "M") - journalledBefore, size_t(accepted));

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


// ---- the player's routes, served within the same budget as every other router

// Log lines captured while alive.
class CapturedLog {
 public:
  CapturedLog() { base::SetLogHook(&CapturedLog::add, this); }
  ~CapturedLog() { base::SetLogHook(nullptr, nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void add(std::string_view line, void* self) {
    auto* log = static_cast<CapturedLog*>(self);
    std::lock_guard lock(log->mu_);
    log->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string PlayingBody(const std::string& line1, const std::string& line2) {
  return nlohmann::ordered_json{{"relativePath", "a/x.mp3"}, {"line1", line1}, {"line2", line2}, {"duration", 3}}
      .dump();
}

std::string StateBody() {
  return nlohmann::ordered_json{{"selectedButtonId", "b1"}, {"subTitle", "Morning"},
                                {"queueSize", 12},       {"volume", 40},
                                {"relativePath", "/catalogs/pop/o/track.mp3"},
                                {"line1", "Title"},      {"line2", "Artist"},
                                {"position", 12.5},      {"duration", 210},
                                {"paused", false}}
      .dump();
}

// A shop's ordinary day stays far below the bound: a busy player says hello and reports
// each of 1,000 tracks, reports its state every minute, and its user likes a few tracks
// and its daemon acknowledges a few commands, under the default limits. Not one 429.
TEST_F(WriteBudgets, ADayOfABusyPlayerIsNeverRefused) {
  Start();
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock));
  const std::string state = StateBody();
  const std::string acknowledgement =
      nlohmann::ordered_json{{"script", "echo ok"}, {"stdout", "ok\n"}, {"stderr", ""}, {"error", ""}, {"args", {"-v"}}}
          .dump();
  // Statuses per route; hellos answer what the group's (absent) program gives.
  std::map<std::string, std::map<int, int>> statuses;
  int track = 0;
  for (int minute = 0; minute < 24 * 60; ++minute) {
    budgetClock.Advance(std::chrono::minutes(1));
    for (; track < (minute + 1) * 1000 / (24 * 60); ++track) {
      const std::string id = "track-" + std::to_string(track);
      statuses["hello"][Call("POST", "/fleets/hello/" + GD() + "/speaking/0/2026-12-16_08-00-00/12", T).Status]++;
      statuses["playing"][Call("POST", "/fleets/playing/" + GD() + "/media/catalogs/pop/" + id + ".mp3", T,
                               PlayingBody("Title " + id, "Artist " + id))
                              .Status]++;
      if (track % 200 == 7) {
        statuses["like"][Call("POST", "/fleets/like/" + GDM() + "/media/0/catalogs/pop/o/" + id + ".mp3", T,
                              PlayingBody("Title " + id, "Artist"))
                             .Status]++;
      }
    }
    statuses["state"][Call("POST", "/fleets/player/state/" + GD(), T, state).Status]++;
    if (minute % 300 == 42) {
      statuses["acknowledgement"]
              [Call("POST", "/fleets/shell/acknowledge/execution/" + GDM() + "/caller", T, acknowledgement).Status]++;
    }
  }
  EXPECT_EQ(track, 1000);
  const std::map<std::string, std::map<int, int>> expected = {
      {"playing", {{205, 1000}}}, {"like", {{201, 5}}}, {"state", {{205, 24 * 60}}}, {"acknowledgement", {{200, 5}}}};
  for (const auto& [route, counts] : expected) EXPECT_EQ(statuses[route], counts) << route;
  EXPECT_EQ(statuses["hello"].count(com::WriteBudgetSpentStatus), 0u);
  int hellos = 0;
  for (const auto& [status, count] : statuses["hello"]) hellos += count;
  EXPECT_EQ(hellos, 1000);
}

// One device's token floods play facts and likes with 40 KB bodies from four connections,
// on a small disk: the device's budget refuses it (429) once spent, each fact stored stays
// small whatever its body, the disk stays above its floor and the log within its bound,
// while a member of another account edits itself and signs in. Below the floor a fact
// that cannot be written is logged by its target and size, never its content.
TEST_F(WriteBudgets, AFloodingDeviceIsRefusedAndItsFactsStaySmallWhileAnotherAccountsMemberWrites) {
  other.StoreAccountRecords();
  Start();
  const std::string root = Root();
  const uint64_t disk = BytesUnder(root) + (4ull << 20);
  std::atomic<bool> full{false};
  com::SetRepositorySpaceProbe([root, disk, &full] {
    const uint64_t used = BytesUnder(root);
    const uint64_t free = full ? 0 : used < disk ? disk - used : 0;
    return Result<std::pair<uint64_t, uint64_t>>{{disk, free}, Error()};
  });
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock));
  CapturedLog log;

  const std::string line1(20000, 'L'), line2(20000, 'M');
  const std::string body = PlayingBody(line1, line2);
  constexpr int connections = 4, perConnection = 100;
  auto fact = [&](int c, int i) {
    // Play facts on two connections, likes on the other two.
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = Url(c % 2 == 0 ? "/fleets/playing/" + GD() + "/media/c/g/m1.mp3"
                                 : "/fleets/like/" + GDM() + "/media/" + std::to_string(i) + "/a/x.mp3");
    request.Header.Set("Authorization", "Bearer " + T);
    request.Body = body;
    return request;
  };
  const Flooded flooded =
      Flood(connections, perConnection, fact, {201, 205}, [&] { ExpectTheOtherMemberWritesAndSignsIn("Olga"); });
  EXPECT_TRUE(flooded.unexpected.empty()) << flooded.unexpected.front();
  // The burst of the default budget, then refusals: the test's clock stands still.
  EXPECT_EQ(flooded.accepted, int(com::WriteBudgetLimits{}.RequestBurst));
  EXPECT_EQ(flooded.refused, connections * perConnection - flooded.accepted);
  ExpectTheOtherMemberWritesAndSignsIn("Oda");
  EXPECT_FALSE(com::CheckRepositoryRoom()) << "the disk reached its floor";

  // Each stored fact keeps at most the bound of each of its texts.
  const uint64_t histories = BytesUnder(root + "/histories");
  EXPECT_GT(histories, 0u);
  EXPECT_LT(histories, uint64_t(flooded.accepted) * 4 * channel::Fact::TextLimit);
  for (const std::string& line : log.Lines()) EXPECT_LE(line.size(), base::MaxLogEntry + 64);

  // Below the floor the facts still answer as with room; each failed append is one short
  // line naming its target and size.
  full = true;
  budgetClock.Advance(std::chrono::minutes(1));
  const size_t before = log.Lines().size();
  for (int i = 0; i < 5; ++i) {
    auto fact = Call("POST", "/fleets/playing/" + GD() + "/media/c/g/m1.mp3", T, body);
    EXPECT_TRUE(fact.Status == 201 || fact.Status == 205) << fact.Status << " " << fact.Body;
  }
  const std::vector<std::string> lines = log.Lines();
  size_t failed = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    if (lines[i].find("Failed to append ") == std::string::npos) continue;
    ++failed;
    EXPECT_NE(lines[i].find(" bytes to "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("/histories/"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("LLLLLLLL"), std::string::npos) << lines[i];
    EXPECT_LT(lines[i].size(), 1024u) << lines[i];
  }
  EXPECT_EQ(failed, 5u);
}

// Many players on one member's token each count their own requests: all open together
// (a hello, a state report, a play and a state report each, far more than the member's
// own budget) without a refusal, and the member still edits its record. A player past
// its own budget is refused alone.
TEST_F(WriteBudgets, PlayersOnOneMembersTokenRefuseNeitherOneAnotherNorTheirMember) {
  const std::vector<std::string> players = Players(30);
  Start();
  BudgetOf(6);
  const std::string state = StateBody();
  std::map<int, int> statuses;
  for (const std::string& player : players) {
    statuses[Call("POST", "/fleets/hello/" + player + "/speaking/0/2026-12-16_08-00-00/12", T).Status]++;
    statuses[Call("POST", "/fleets/player/state/" + player, T, state).Status]++;
    statuses[Call("POST", "/fleets/playing/" + player + "/media/catalogs/pop/t.mp3", T, PlayingBody("T", "A")).Status]++;
    statuses[Call("POST", "/fleets/player/state/" + player, T, state).Status]++;
  }
  EXPECT_EQ(statuses.count(com::WriteBudgetSpentStatus), 0u);
  auto edit = EditWithBearer("after the players");
  EXPECT_EQ(edit.Status, 201) << edit.Body;

  // The second player has two requests left.
  std::vector<int> flooded;
  for (int i = 0; i < 4; ++i) flooded.push_back(Call("POST", "/fleets/player/state/" + players[1], T, state).Status);
  EXPECT_EQ(flooded, (std::vector<int>{205, 205, 429, 429}));
  auto refused = Call("POST", "/fleets/player/state/" + players[1], T, state);
  EXPECT_EQ(refused.Header.Get("Retry-After"), "10");
  EXPECT_NE(Call("POST", "/fleets/player/state/" + players[2], T, state).Status, com::WriteBudgetSpentStatus);
  EXPECT_EQ(EditWithBearer("still").Status, 201);
}

// A member's large off-line archive (four times its bytes' burst here) is not paid from
// the bytes of its member's edits: its player still says hello, reports its state and
// likes, and the member still signs in with its key and edits its record.
TEST_F(WriteBudgets, ALargeOffLineArchiveRefusesNeitherThePlayersReportsNorItsMembersEditsAndSignIn) {
  Start();
  com::WriteBudgetLimits limits;
  limits.BytesPerMinute = limits.ByteBurst = 1 << 20;
  limits.ReserveBytesPerMinute = limits.ReserveByteBurst = 256 << 10;
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock, limits));
  zelvoh::testing::TempDir work;
  {
    std::ofstream data(work / "recorded.bin", std::ios::binary);
    data << std::string(4 << 20, 'r');
  }
  const auto tar = zelvoh::testing::RunProgram({"/bin/tar", "-cf", work / "offline.tar", "-C", work.Path(), "recorded.bin"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  auto stored = Upload("/stocks/offline/data/for/" + GDM(), T, "file", "offline.tar",
                       zelvoh::testing::ReadRaw(work / "offline.tar"));
  ASSERT_EQ(stored.Status, 200) << stored.Body;

  auto hello = Call("POST", "/fleets/hello/" + GD() + "/speaking/0/2026-12-16_08-00-00/12", T);
  EXPECT_NE(hello.Status, com::WriteBudgetSpentStatus) << hello.Body;
  auto state = Call("POST", "/fleets/player/state/" + GD(), T, StateBody());
  EXPECT_EQ(state.Status, 205) << state.Body;
  auto signIn = SignIn(G, "M");
  EXPECT_EQ(signIn.Status, 200) << signIn.Body;
  // The archive's 4 MiB, four times the member's bytes, are not its edits'.
  auto edit = EditWithBearer("after the archive");
  EXPECT_EQ(edit.Status, 201) << edit.Body;

  const std::string like = PlayingBody(std::string(20000, 'L'), std::string(20000, 'M'));
  for (int i = 0; i < 40; ++i) {
    auto liked = Call("POST", "/fleets/like/" + GDM() + "/media/" + std::to_string(i) + "/a/x.mp3", T, like);
    EXPECT_EQ(liked.Status, 201) << i << " " << liked.Body;
  }
}

// A device pays what it writes from a share of its own: one that spends it is refused
// alone, while its member's other devices, its edits and its sign-in go on.
TEST_F(WriteBudgets, ADeviceThatSpendsItsShareIsRefusedAlone) {
  const std::vector<std::string> players = Players(2);
  Start();
  com::WriteBudgetLimits limits;
  limits.RequestsPerMinute = limits.RequestBurst = 1000;
  limits.DeviceBytesPerMinute = limits.DeviceByteBurst = 16 << 10;
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(budgetClock, limits));
  const std::string body = PlayingBody(std::string(20000, 'L'), std::string(20000, 'M'));
  auto fact = [&](const std::string& player) {
    return Call("POST", "/fleets/playing/" + player + "/media/c/g/m1.mp3", T, body);
  };
  int accepted = 0;
  for (; accepted < 1000; ++accepted) {
    if (fact(players[0]).Status == com::WriteBudgetSpentStatus) break;
  }
  // Each fact keeps a few kilobytes of its 40 KB: the share lasts a few of them.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 100);
  EXPECT_EQ(fact(players[0]).Status, com::WriteBudgetSpentStatus);
  EXPECT_NE(fact(players[1]).Status, com::WriteBudgetSpentStatus);
  EXPECT_EQ(EditWithBearer("while a device waits").Status, 201);
  EXPECT_EQ(SignIn(G, "M").Status, 200);
}

// A token renewal stores nothing: a member whose budget is spent still renews its token.
TEST_F(WriteBudgets, ARenewalIsNeverRefused) {
  Start();
  BudgetOf(1);
  EXPECT_EQ(EditWithBearer("one").Status, 201);
  EXPECT_EQ(EditWithBearer("two").Status, 429);
  for (int i = 0; i < 3; ++i) {
    auto renewed = Call("PUT", "/authorities/refresh", T);
    EXPECT_EQ(renewed.Status, 200) << renewed.Body;
    EXPECT_NE(renewed.Body.find("\"token\""), std::string::npos) << renewed.Body;
  }
  EXPECT_EQ(EditWithBearer("three").Status, 429);
}

// What an appliance acknowledges is billed to the device and its texts are journalled
// within their bound.
TEST_F(WriteBudgets, AcknowledgementsAreBilledAndTheirTextsBounded) {
  Start();
  BudgetOf(3);
  const std::string big(60000, 'o');
  const std::string body =
      nlohmann::ordered_json{
          {"script", "echo " + big}, {"stdout", big}, {"stderr", big}, {"error", big}, {"args", {big}}}
          .dump();
  const std::string route = "/fleets/shell/acknowledge/execution/" + GDM() + "/caller";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("POST", route, T, body).Status, 200);
  auto refused = Call("POST", route, T, body);
  EXPECT_EQ(refused.Status, 429) << refused.Body;
  EXPECT_EQ(Call("POST", "/fleets/rauc/update/installed/" + GDM() + "/stable", T).Status, 429);

  size_t runs = 0;
  for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
    if (t.Nature != com::TransactionsNatures.DidExecuteShellCmds ||
        !com::HasPrefix(t.GetDetailString("script"), "echo oo")) {
      continue;
    }
    ++runs;
    for (const char* key : {"script", "stdOut", "stdErr", "error"}) {
      const std::string kept = t.GetDetailString(key);
      EXPECT_LE(kept.size(), channel::ShellAcknowledgementBody::TextLimit) << key;
      EXPECT_TRUE(com::HasSuffix(kept, "...")) << key;
    }
    EXPECT_LE(t.GetDetailString("args").size(), channel::ShellAcknowledgementBody::TextLimit + 16);
  }
  EXPECT_EQ(runs, 3u);
}

// A form mail's copy is written through the storage layer: below the floor it fails on
// its own, leaves nothing, and is logged by its target and size.
TEST_F(WriteBudgets, BelowTheFloorAMailCopyFailsAndIsLoggedBySize) {
  Start();
  com::SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, 0}, Error()}; });
  CapturedLog log;
  const std::string message(100000, 'q');
  Call("POST", "/fleets/deliver/email", T,
       nlohmann::ordered_json{{"email", "a@shop.example"}, {"message", message}, {"service", "default"}}.dump());
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(Root() + "/sites/mails", ec) &&
               !std::filesystem::is_empty(Root() + "/sites/mails", ec));
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    EXPECT_LE(line.size(), base::MaxLogEntry + 64);
    if (line.find("[Error on mail]: insufficient storage") == std::string::npos) continue;
    logged = true;
    EXPECT_NE(line.find(" bytes for /sites/mails/a@shop.example-"), std::string::npos) << line;
    EXPECT_EQ(line.find("qqqqqqqq"), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zelvoh::authorities::testing
