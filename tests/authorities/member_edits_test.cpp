// Member reads, updates, removals, moves, clones, dossiers and identification data,
// through the service as administration pages and local helpers reach them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "authorities/member_api_support.h"
#include "authorities/request_body.h"
#include "com/accounts/group.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::authorities::testing {
namespace {

// Sends member requests to the running service and checks each result where it ends up: the
// answer, the live registry, the transaction journal and, through a freshly loaded registry, the
// files on disk. A typical test reads a stored record with Edited, changes it, sends it back with
// Update and reads it again with Stored. Members, devices and ensembles are added to the fixture
// before Start, and so is a replacement mail resolver, because the handler is built with it while
// the service starts. Further fixtures use resolvers that block, to hold one update in the middle
// while another request runs.
class MemberEdits : public MemberApiFixture {
 protected:
  void SetUp() override {
    MemberApiFixture::SetUp();
    G2 = accTid + ".g2";
    com::Group second;
    second.Gid = G2;
    second.AccTid = accTid;
    second.Name = "Second";
    otherGroups.push_back(second);
    members.push_back(MakeMember("A"));
    accountAdmins.push_back("A");
    // C administers the account like A, but also holds "canCreateInternals". The rights test needs
    // that difference to tell the two groups of restricted fields apart.
    com::Member creator = MakeMember("C");
    creator.Permissions.push_back("canCreateInternals");
    members.push_back(creator);
    accountAdmins.push_back("C");
  }
  void TearDown() override {
    // Cleared here as well as in the test that sets it, because a failed ASSERT leaves that test
    // before its own reset.
    com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, std::nullopt);
    MemberApiFixture::TearDown();
  }

  // `mid` only fills the path; the member that gets updated is the one in `body`. `query` is
  // appended as it is, so it brings its own "?".
  http::Response Update(const com::Mid& mid, const std::string& token, const std::string& body,
                        const std::string& query = "") {
    return Call("PUT", "/authorities/member/" + G + "-" + mid + query, token, body);
  }
  // Writes the list straight into the registry, past the routes and their rules, so it may name
  // ids that belong to no member, such as X and Y below.
  void SetGroupAdmins(std::vector<com::Mid> ids) {
    com::Group group = StoredGroup(G);
    group.AdminIds = com::JsonList<com::Mid>(std::move(ids));
    ASSERT_FALSE(com::SharedAccountStorage().CommitGroup(group, com::DurableCoder));
  }
  // Throws when the body is not JSON, so callers look at the status first to get a readable
  // failure.
  static nlohmann::json Json(const http::Response& answer) { return nlohmann::json::parse(answer.Body); }

  std::string G2;
};

// Holds every mail-exchanger look-up until the test lets it go: an update then waits
// between reading its member and storing it.
class HeldMx : public com::MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    std::unique_lock lock(mu_);
    // Set under the mutex and announced before the wait, so the test learns that an update has
    // reached its look-up while that update still stands there.
    entered_ = true;
    cv_.notify_all();
    // released_ is never set back, so look-ups that come after Release pass without waiting.
    cv_.wait(lock, [&] { return released_; });
    return host == "shop.example" ? Error() : Error("no such host");
  }
  // Gives up after 30 seconds and returns false, so an update that never looks up its domain fails
  // the test instead of hanging it.
  bool WaitEntered() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // LookupMX is const in the interface, so the state it changes has to be mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

class MemberEditsBesideOthers : public MemberApiFixture {
 protected:
  void SetUp() override {
    MemberApiFixture::SetUp();
    // BeforeServing hands *resolver to the new handler, so the pointer must be changed before
    // Start; later it would have no effect.
    resolver = &heldMx;
  }
  // A fixture member, not a local of the test: the handler refers to it until TearDown has stopped
  // the service.
  HeldMx heldMx;
};

TEST_F(MemberEditsBesideOthers, AnUpdateKeepsTheKeyAndIdentificationASignInStoredMeanwhile) {
  Start();
  const com::Member before = Stored("M");
  ASSERT_FALSE(before.HasBeenIdentified);
  // The body is made before the sign-in, so it carries the old key and HasBeenIdentified false.
  // Storing it whole would undo the sign-in. The new address is what sends the update through the
  // look-up where it is held.
  const std::string body = Edited("M", [](com::Member& m) {
    m.FirstName = "Zoe";
    m.Email = com::Email{"zoe@shop.example"};
  });
  int updated = 0;
  // `updated` is written by this thread and read after join, so it needs no lock.
  std::thread update([&] { updated = Call("PUT", "/authorities/member/" + G + "-M", T, body).Status; });
  const bool waiting = heldMx.WaitEntered();
  // The sign-in renews the key and marks the member identified while the update waits.
  const int signedIn = waiting ? AutoConnect("false", CredentialsOf("M")).Status : 0;
  heldMx.Release();
  // Release and join come before the first ASSERT after the thread starts. A fatal failure returns
  // from the test, and destroying a thread that is still joinable ends the process.
  update.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(signedIn, 200);
  EXPECT_EQ(updated, 201);
  const com::Member after = Stored("M");
  EXPECT_EQ(after.FirstName, "Zoe");
  EXPECT_EQ(after.Email.String(), "zoe@shop.example");
  // The update kept the key the sign-in renewed: it is neither the earlier one nor taken from the
  // body.
  EXPECT_NE(after.Key, before.Key);
  EXPECT_TRUE(after.HasBeenIdentified);
}

// Both reads answer an empty key: the one that names the member and the "mine" form, which finds
// the member through the token.
TEST_F(MemberEdits, ReadsTheNamedMemberOrTheTokensOwnWithoutItsKey) {
  Start();
  auto named = Call("GET", "/authorities/member/" + G + "-N", TI);
  ASSERT_EQ(named.Status, 200) << named.Body;
  EXPECT_EQ(Json(named)["mid"], "N");
  EXPECT_EQ(Json(named)["key"], "");
  auto own = Call("GET", "/authorities/member/mine", T);
  ASSERT_EQ(own.Status, 200) << own.Body;
  EXPECT_EQ(Json(own)["mid"], "M");
  EXPECT_EQ(Json(own)["key"], "");
  EXPECT_EQ(Call("GET", "/authorities/member/" + G + "-M", TN).Status, 401);
}

// An update whose JSON body cannot carry the token is refused on its head alone when no
// token of the header, query or cookie opens: the gate's own answer comes back before the
// client sent a byte of the body. A token that opens, in the header or in a form's
// "token", reaches the route as before.
TEST_F(MemberEdits, AnUpdateWithoutAnOpeningTokenIsRefusedBeforeItsBodyIsSent) {
  Start();
  const std::string path = "/authorities/member/" + G + "-M";
  // 96 letters that look like a token but do not open as one.
  const std::string forged(96, 'a');
  struct Case {
    std::string name;
    std::string target;
    std::string headerToken;
  };
  for (const Case& c : {Case{"no token", path, ""}, Case{"forged header", path, forged},
                        Case{"forged query", path + "?token=" + forged, ""}}) {
    SCOPED_TRACE(c.name);
    // The gate's answer once it read the body's member.
    auto gate = Call("PUT", c.target, c.headerToken, Edited("M", [](com::Member& m) { m.FirstName = "Nobody"; }));
    ASSERT_EQ(gate.Status, 401) << gate.Body;
    ASSERT_NE(gate.Body.find("invalid Token"), std::string::npos) << gate.Body;

    http::testing::RawConnection raw(server_->Port());
    const std::string authorization = c.headerToken.empty() ? "" : "Authorization: Bearer " + c.headerToken + "\r\n";
    // Announces a body of 1 MiB and sends none of it. A service that waited for the body would not
    // answer, so any answer here was decided from the head.
    raw.Send("PUT " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) +
             "\r\nContent-Type: application/json\r\n" + authorization + "Content-Length: 1048576\r\n\r\n");
    const std::string answer = raw.ReadUntil(gate.Body);
    // "HTTP/1.1 401 " is 13 characters long, the final space included.
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 401 ") << answer;
    // std::min covers an answer shorter than the expected body, where the unsigned subtraction
    // would wrap and substr would throw.
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), gate.Body.size())), gate.Body);
    // The announced bytes never came, so the connection cannot carry a next request and has to be
    // closed.
    EXPECT_TRUE(raw.Closed());
  }

  auto updated = Update("M", T, Edited("M", [](com::Member& m) { m.FirstName = "Head"; }));
  EXPECT_EQ(updated.Status, 201) << updated.Body;
  EXPECT_EQ(Stored("M").FirstName, "Head");
  // A form's "token" is read from its body: it opens, or it is refused as before.
  const std::string preference = "/authorities/set/preference/note/string/for/member/" + G + "-M";
  auto viaForm = CallForm("PUT", preference, "", {{"token", T}});
  EXPECT_EQ(viaForm.Status, 201) << viaForm.Body;
  auto forgedForm = CallForm("PUT", preference, "", {{"token", forged}});
  EXPECT_EQ(forgedForm.Status, 401) << forgedForm.Body;
  EXPECT_NE(forgedForm.Body.find("invalid Token"), std::string::npos) << forgedForm.Body;
}

TEST_F(MemberEdits, EachRequesterChangesOnlyTheFieldsItsRightsCover) {
  Start();
  struct Row {
    const char* who;
    bool reserved;   // universe, rights, identification: internal members only
    bool internals;  // isInternal, allowAutoReplication: "canCreateInternals"
  };
  const std::vector<Row> rows = {{"M", false, false}, {"C", false, true}, {"I", true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.who);
    const std::string firstName = std::string("Zoe-") + row.who;
    // Each requester sends the same changes, apart from the first name, which shows whose update
    // was stored.
    auto answer = Update("M", TokenFor(row.who), Edited("M", [&](com::Member& m) {
                           m.FirstName = firstName;
                           m.Gender = "f";
                           m.UniverseRelativePath = "/u/shops.json";
                           m.Permissions = com::JsonList<std::string>{"multiAccountAdmin"};
                           m.HasBeenIdentified = true;
                           m.IsInternal = true;
                           m.AllowAutoReplication = true;
                           m.Index = 42;
                           m.Key = "9999999999";
                           m.Preferences = m.Preferences.SetFloatValueOf("supervisionTimeShift", 2.5);
                         }));
    EXPECT_EQ(answer.Status, 201);
    // Fields beyond the requester's rights are left out without an error. The answer is the same
    // 201 for all three, so only the stored record tells what was taken.
    EXPECT_EQ(answer.Body, MessageOf("Done!"));
    const com::Member stored = Stored("M");
    EXPECT_EQ(stored.FirstName, firstName);
    EXPECT_EQ(stored.Gender, "f");
    EXPECT_EQ(stored.UniverseRelativePath.empty(), !row.reserved);
    EXPECT_EQ(stored.Permissions.Contains("multiAccountAdmin"), row.reserved);
    EXPECT_EQ(stored.HasBeenIdentified, row.reserved);
    EXPECT_EQ(stored.IsInternal, row.internals);
    EXPECT_EQ(stored.AllowAutoReplication, row.internals);
    // No requester changes these two: the index stays 0 although 42 was sent, and the key stays as
    // it was.
    EXPECT_EQ(stored.Index, 0);
    EXPECT_EQ(stored.Key, "0123456789");
    // The preference is stored as text under its name with the type in front, and with six
    // decimals: 2.5 becomes "2.500000".
    EXPECT_EQ(stored.Preferences.KeyValues.at("float_supervisionTimeShift"), "2.500000");
    // Undo for the next requester, whose guard must still see an ordinary member.
    com::Member plain = stored;
    plain.UniverseRelativePath.clear();
    plain.Permissions = {};
    plain.HasBeenIdentified = plain.IsInternal = plain.AllowAutoReplication = false;
    ASSERT_FALSE(com::SharedAccountStorage().CommitMember(plain, com::DurableCoder));
  }
  // The journal's latest entry is that of the last row, hence "Zoe-I" in the record after the
  // change.
  auto journal = LatestOn(com::TransactionsNatures.DidUpdateMember, "M");
  ASSERT_TRUE(journal);
  EXPECT_NE(journal->GetDetailString("member.before").find("\"firstName\""), std::string::npos);
  EXPECT_NE(journal->GetDetailString("member.after").find("Zoe-I"), std::string::npos);

  // A body without the preference writes zero.
  ASSERT_EQ(Update("M", T, Edited("M", [](com::Member& m) { m.Preferences = {}; })).Status, 201);
  EXPECT_EQ(Stored("M").Preferences.KeyValues.at("float_supervisionTimeShift"), "0.000000");
}

TEST_F(MemberEdits, UpdatesTheBodysMemberUnderTheGuardOfTheBodysMember) {
  Start();
  // Path and token fit M, but the body holds N. The guard judges the body's member, so the answer
  // is 401 and N stays as it was.
  auto foreign =
      Call("PUT", "/authorities/member/" + G + "-M", T, Edited("N", [](com::Member& m) { m.FirstName = "X"; }));
  EXPECT_EQ(foreign.Status, 401);
  EXPECT_EQ(Stored("N").FirstName, "");
  // With a token that may edit N the same mismatch succeeds, and it is N that changes while M,
  // named in the path, does not.
  auto byInternal =
      Call("PUT", "/authorities/member/" + G + "-M", TI, Edited("N", [](com::Member& m) { m.FirstName = "X"; }));
  EXPECT_EQ(byInternal.Status, 201);
  EXPECT_EQ(Stored("N").FirstName, "X");
  EXPECT_EQ(Stored("M").FirstName, "");

  // JSON cut off after the colon: 412 with an empty object, not a message.
  auto unreadable = Update("M", T, "{\"firstName\": ");
  EXPECT_EQ(unreadable.Status, 412);
  EXPECT_EQ(unreadable.Body, "{}");
}

// M is made an administrator of the ensemble before Start. Changing the member's external id must
// then rewrite the ensemble's as well.
TEST_F(MemberEdits, ExternalIdChangeReachesTheAdministeredEnsembles) {
  ensembles[0].AdminIds.push_back("M");
  Start();
  ASSERT_EQ(Update("M", TI, Edited("M", [](com::Member& m) { m.ExternalId = "SHOP-9"; })).Status, 201);
  EXPECT_EQ(Stored("M").ExternalId, "SHOP-9");
  auto [ensemble, err] = com::SharedAccountStorage().GetEnsemble(G, E);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ensemble.ExternalId, "SHOP-9");
}

TEST_F(MemberEdits, RefusesTakenOrInvalidContactsBeforeCommittingAnything) {
  Start();
  struct Row {
    const char* name;
    com::Mid mid;
    std::function<void(com::Member&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"taken e-mail", "M", [](com::Member& m) { m.Email = com::Email{"N@shop.example"}; },
       "There is already a member with that email"},
      {"unresolvable domain", "M", [](com::Member& m) { m.Email = com::Email{"m@nowhere.example"}; }, "Invalid email"},
      {"taken phone", "N", [](com::Member& m) { m.Phone = com::Phone{"0600000001"}; },
       "There is already a member with that phone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Update(row.mid, TI, Edited(row.mid, [&](com::Member& m) {
                           row.change(m);
                           // Each body also carries a harmless change. The first name still being
                           // empty afterwards shows that nothing of a refused update was stored.
                           m.FirstName = "Changed";
                         }));
    EXPECT_EQ(answer.Status, 412);
    EXPECT_EQ(answer.Body, MessageOf(row.message));
    EXPECT_EQ(Stored(row.mid).FirstName, "");
  }
}

TEST_F(MemberEdits, PromotionsNeedTheirRightsAndRefusalsCommitNothing) {
  // N administers the ensemble, so a refused update that had already passed on its external id
  // would show there.
  ensembles[0].AdminIds.push_back("N");
  Start();
  const auto changed = Edited("N", [](com::Member& m) {
    m.FirstName = "Promoted";
    m.ExternalId = "NEW-EXT";
  });
  // "TRUE" in capitals counts as a request to promote. Without the right to do so the whole update
  // is refused, not just the promotion.
  auto group = Update("N", TN, changed, "?setGroupAdmin=TRUE");
  EXPECT_EQ(group.Status, 403);
  EXPECT_EQ(group.Body, MessageOf("Illicit attempt to promote a group admin!"));
  auto account = Update("N", TN, changed, "?setAccountAdmin=true");
  EXPECT_EQ(account.Status, 403);
  EXPECT_EQ(account.Body, MessageOf("Illicit attempt to promote a account admin!"));
  EXPECT_EQ(Stored("N").FirstName, "");
  EXPECT_FALSE(StoredGroup(G).AdminIds.Contains("N"));
  // The external id in the refused bodies did not reach the ensemble either, so the rights are
  // checked before that step.
  EXPECT_EQ(com::SharedAccountStorage().GetEnsemble(G, E).first.ExternalId, "EXT-" + E);

  // Only "true" promotes to account administrator; there is no removal.
  ASSERT_EQ(Update("N", TI, changed, "?setGroupAdmin=TRUE&setAccountAdmin=yes").Status, 201);
  EXPECT_TRUE(StoredGroup(G).AdminIds.Contains("N"));
  // The same request promoted N in the group, but "yes" is not "true", so the account's list stays
  // unchanged and the update still succeeds.
  EXPECT_FALSE(com::SharedAccountStorage().GetAccount(accTid).first.AdminIds.Contains("N"));
  auto journal = LatestOn(com::TransactionsNatures.DidUpdateMember, "N");
  ASSERT_TRUE(journal);
  // The detail is filed under the group's own id, not under a fixed name.
  EXPECT_EQ(journal->GetDetailString(G), "added as group admin");
  ASSERT_EQ(Update("N", TI, changed, "?setAccountAdmin=TRUE").Status, 201);
  EXPECT_TRUE(com::SharedAccountStorage().GetAccount(accTid).first.AdminIds.Contains("N"));
}

TEST_F(MemberEdits, RemovalFromTheGroupAdminsMovesTheLastIdIntoTheFreedPlace) {
  Start();
  SetGroupAdmins({"M", "X", "Y"});
  // A removal needs no right beyond the route's guard, and any value but "true" asks for it.
  ASSERT_EQ(Update("M", T, Edited("M", [](com::Member&) {}), "?setGroupAdmin=no").Status, 201);
  // M stood first in {M, X, Y}. Y, the last id, takes its place and the list shrinks by one,
  // giving {Y, X}; closing the gap by shifting would give {X, Y}.
  EXPECT_EQ(StoredGroup(G).AdminIds, (std::vector<com::Mid>{"Y", "X"}));
  auto journal = LatestOn(com::TransactionsNatures.DidUpdateMember, "M");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->GetDetailString(G), "removed from group's admins");
}

TEST_F(MemberEdits, DeactivationByAnInternalMemberReachesEveryDeviceOfTheMember) {
  devices.push_back(MakeDevice(accTid + ".d2", E));
  StartRecording();
  // Neither the member itself nor a mere editor may deactivate.
  ASSERT_EQ(Update("M", T, Edited("M", [](com::Member& m) { m.Deactivated = true; })).Status, 201);
  // The update was answered with 201, yet the flag was left out, as with other fields beyond the
  // requester's rights.
  EXPECT_FALSE(Stored("M").Deactivated);

  ASSERT_EQ(Update("M", TI, Edited("M", [](com::Member& m) { m.Deactivated = true; })).Status, 201);
  // The events come from background work after the answer, so the test waits for both. Their order
  // is not fixed, hence the sort. If one is missing, WaitFor returns what arrived and the
  // comparison fails.
  auto events = monitor.WaitFor(2);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{G + "-" + D, G + "-" + accTid + ".d2"}));
  EXPECT_TRUE(Stored("M").Deactivated);
}

TEST_F(MemberEdits, AFailedMemberCommitStartsNoDeactivation) {
  // This device is tied to N, so its event can be told from one for a device of M.
  devices.push_back(MakeDevice(accTid + ".d3", E, {"N"}));
  StartRecording();
  // A folder where the member's record file goes: the commit cannot write it.
  const std::string file = Full(AccountFile("members/M.json"));
  // The record file is replaced by a folder of the same name with something in it, which neither a
  // write nor a rename can turn back into a file.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/blocked");
  auto failed = Update("M", TI, Edited("M", [](com::Member& m) { m.Deactivated = true; }));
  // The member is there: a write that failed is the server's fault, not a miss.
  EXPECT_EQ(failed.Status, 500) << failed.Body;

  // The tasks run one after the other: once N's has reported, M's would have too.
  ASSERT_EQ(Update("N", TI, Edited("N", [](com::Member& m) { m.Deactivated = true; })).Status, 201);
  EXPECT_EQ(monitor.WaitFor(1), (std::vector<std::string>{G + "-" + accTid + ".d3"}));
}

TEST_F(MemberEdits, MovesRefuseTheAllMembersGroupAndUnknownGroups) {
  Start();
  // Sent without a token and still answered with the group's own refusal, so the reserved group is
  // recognised before the token matters.
  auto reserved = Call("POST", "/authorities/move/member/" + GDM() + "/to/0.zelvo.all");
  EXPECT_EQ(reserved.Status, 403);
  EXPECT_EQ(reserved.Body, "\"You cannot move a member in 0.zelvo.all\"");
  auto unknown = Call("POST", "/authorities/move/member/" + GDM() + "/to/" + accTid + ".nowhere", TI);
  EXPECT_EQ(unknown.Status, 417);
  EXPECT_EQ(unknown.Body, "{}");
}

TEST_F(MemberEdits, AMoveByAnotherEditorGivesNoTokenAndSetsNoCookie) {
  Start();
  auto moved = Call("POST", "/authorities/move/member/" + GDM("N") + "/to/" + G2, TI);
  ASSERT_EQ(moved.Status, 200) << moved.Body;
  EXPECT_EQ(Json(moved)["gid"], G2);
  // The mover is not the moved member, so the answer leaves the token empty; handing one out would
  // sign the mover in as N.
  EXPECT_EQ(Json(moved)["token"], "");
  EXPECT_TRUE(Json(moved)["services"].contains("authorities"));
  EXPECT_FALSE(TokenCookieOf(moved));
  EXPECT_EQ(Stored("N", G2).Gid, G2);
}

TEST_F(MemberEdits, ASelfMoveSignsTheMemberInWhereItArrives) {
  Start();
  // The member may edit itself, but only an editor of the destination's members may place it there.
  auto refused = Call("POST", "/authorities/move/member/" + GDM() + "/to/" + G2, T);
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(Stored("M").Gid, G);

  // A administers the account and so may edit members in the destination group as well, which M
  // may not.
  auto moved = Call("POST", "/authorities/move/member/" + GDM("A") + "/to/" + G2, TokenFor("A"));
  ASSERT_EQ(moved.Status, 200) << moved.Body;
  const std::string token = Json(moved)["token"];
  // The token is opened to see whom it names: the member in the new group. The cookie must hold
  // this same token.
  auto payload = OpenedToken(token);
  EXPECT_EQ(payload["gid"], G2);
  EXPECT_EQ(payload["mid"], "A");
  auto cookie = TokenCookieOf(moved);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, token);
}

TEST_F(MemberEdits, ClonesAnyoneButTheSuperAdministrator) {
  // The same clone request is sent twice. With N as the super administrator it is refused, and
  // after the override is cleared it succeeds, so the setting alone makes the difference.
  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "N");
  Start();
  auto refused = Call("POST", "/authorities/clone/" + G + "-N", TI);
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, MessageOf("Super admin is not clonable"));
  com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, std::nullopt);

  auto clone = Call("POST", "/authorities/clone/" + G + "-N", TI);
  ASSERT_EQ(clone.Status, 201) << clone.Body;
  EXPECT_EQ(Json(clone)["gid"], G);
  EXPECT_NE(Json(clone)["mid"], "N");
  // A clone has a key of its own, but the answer withholds it as the member reads do.
  EXPECT_EQ(Json(clone)["key"], "");
}

TEST_F(MemberEdits, TheDossierIsAnAttachmentNamedByMemberAndTime) {
  Start();
  auto dossier = Call("GET", "/authorities/curriculum/" + G + "-M/short", TI);
  ASSERT_EQ(dossier.Status, 200) << dossier.Body;
  // The number is the handler's clock in Unix seconds, so the file name is predictable because the
  // test's clock is fixed.
  EXPECT_EQ(dossier.Header.Get("Content-Disposition"), "attachment; filename=M-1780315200.json");
  EXPECT_EQ(dossier.Header.Get("Content-Type"), "application/json");
  auto content = nlohmann::json::parse(dossier.Body);
  EXPECT_EQ(content["Member"]["mid"], "M");
  EXPECT_EQ(content["Member"]["key"], "");
}

TEST_F(MemberEdits, IdentificationDataGoOnlyToTheMemberItself) {
  Start();
  auto foreign = Call("GET", "/authorities/identification/data/" + GDM(), TN);
  EXPECT_EQ(foreign.Status, 403);
  // Compared word for word, spacing included; a change to the message has to be made here too.
  EXPECT_EQ(foreign.Body, MessageOf("Mid miss-match  sec.ReqMid:MpayloadMember.Mid:N"));
  auto own = Call("GET", "/authorities/identification/data/" + GDM(), T);
  ASSERT_EQ(own.Status, 201) << own.Body;
  auto data = nlohmann::json::parse(own.Body);
  // Unlike the member reads, this answer does carry the key, which is why another member gets 403.
  EXPECT_EQ(data["Member"]["key"], "0123456789");
  EXPECT_EQ(data["CurrentDeviceId"], D);
}

TEST_F(MemberEdits, AnswersCarryingDeviceRecordsHoldNoProofToken) {
  const std::string proofToken = "proof-token-of-an-internal-member";
  // Without a device the loop would plant no token, and the searches below would find nothing for
  // the wrong reason.
  ASSERT_FALSE(devices.empty());
  for (auto& device : devices) {
    device.CurrentProof.Token = proofToken;
    device.CurrentProof.Gid = G;
    device.CurrentProof.Did = device.Did;
    device.CurrentProof.Mid = "I";
  }
  Start();
  // Confirms that the token really is in the registry. Otherwise its absence from the answers
  // would prove nothing.
  ASSERT_EQ(com::SharedAccountStorage().GetDevice(com::GidDid{G, D}).first.CurrentProof.Token, proofToken);
  for (const std::string nature : {"short", "extended"}) {
    auto dossier = Call("GET", "/authorities/curriculum/" + G + "-M/" + nature, TI);
    ASSERT_EQ(dossier.Status, 200) << dossier.Body;
    EXPECT_EQ(dossier.Body.find(proofToken), std::string::npos) << nature;
    // Devices must still be listed: the token has to be taken out of the records, not the records
    // out of the answer.
    EXPECT_FALSE(nlohmann::json::parse(dossier.Body)["Devices"].empty()) << nature;
  }
  auto own = Call("GET", "/authorities/identification/data/" + GDM(), T);
  ASSERT_EQ(own.Status, 201) << own.Body;
  EXPECT_EQ(own.Body.find(proofToken), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(own.Body)["Devices"].empty());
}

TEST_F(MemberEdits, RemovalMovesTheMemberToTheDustbin) {
  Start();
  auto removed = Call("DELETE", "/authorities/member/" + G + "-N", TI);
  ASSERT_EQ(removed.Status, 201) << removed.Body;
  EXPECT_EQ(removed.Body, MessageOf("done"));
  // The second value of the pair is the error, so true means the member is no longer found under
  // its old group.
  EXPECT_TRUE(com::SharedAccountStorage().GetMember(com::GidMid{G, "N"}).second);
}

}  // namespace
}  // namespace zelvoh::authorities::testing

namespace zelvoh::authorities::testing {
namespace {

TEST_F(MemberEdits, AddressesThatDifferOnlyInCaseAreTakenAndPairsAlreadyStoredStillLoad) {
  // Two members of an older repository whose addresses differ only in case.
  members.push_back(MakeMember("P"));
  members.back().Email = com::Email{"pa2@shop.example"};
  members.push_back(MakeMember("Q"));
  members.back().Email = com::Email{"PA2@shop.example"};
  Start();
  struct Row {
    const char* name;
    com::Mid mid;
    std::string email;
    int status;
    std::string stored;
  };
  // The rows run in order on the same repository, so a stored change stays for the rows after it.
  // A member's own address is not counted as taken, which lets M change its case, while Q is
  // refused because P holds the same letters.
  const std::vector<Row> rows = {
      {"another member's address in capitals", "M", "N@SHOP.EXAMPLE", 412, "M@shop.example"},
      {"another member's address mixed", "M", "n@Shop.Example", 412, "M@shop.example"},
      {"a pair member takes its twin's case", "Q", "Pa2@shop.example", 412, "PA2@shop.example"},
      {"a member changes the case of its own", "M", "m@shop.example", 201, "m@shop.example"},
      {"a free address", "N", "n.new@shop.example", 201, "n.new@shop.example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Update(row.mid, TI, Edited(row.mid, [&](com::Member& m) { m.Email = com::Email{row.email}; }));
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    if (row.status == 412) { EXPECT_EQ(answer.Body, MessageOf("There is already a member with that email")); }
    // Loaded from disk after each row: the pair P and Q, equal but for case, must not keep the
    // account from loading.
    auto fresh = ExpectEveryAccountLoads();
    auto [onDisk, err] = fresh->GetMember(com::GidMid{G, row.mid});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(onDisk.Email.String(), row.stored);
  }
}

// Two members who each set their own phone to something that names no number both keep
// their records: each is stored as no phone, and the account reads again after a reload.
TEST_F(MemberEdits, PhonesWithoutADigitAreStoredAsNoneAndTheAccountStillLoads) {
  Start();
  for (const char* nothing : {" ", "-", "+ ()"}) {
    SCOPED_TRACE(nothing);
    for (const auto& [mid, token] : {std::pair{com::Mid("M"), T}, std::pair{com::Mid("N"), TN}}) {
      auto answer = Update(mid, token, Edited(mid, [&](com::Member& m) {
                             m.Phone = com::Phone{nothing};
                             // The phone ends up empty in each pass, so the first name carries the
                             // tested text to show that this very update was stored.
                             m.FirstName = std::string("First ") + nothing;
                           }));
      EXPECT_EQ(answer.Status, 201) << answer.Body;
      // Both members end with no phone at the same time: an empty phone is not a contact that
      // another member can take.
      EXPECT_EQ(Stored(mid).Phone.String(), "");
      EXPECT_EQ(Stored(mid).FirstName, std::string("First ") + nothing);
    }
    ExpectEveryAccountLoads();
  }
  // An address that names nothing is refused as an invalid one.
  auto blank = Update("M", T, Edited("M", [](com::Member& m) { m.Email = com::Email{" "}; }));
  EXPECT_EQ(blank.Status, 412) << blank.Body;
  EXPECT_EQ(blank.Body, MessageOf("Invalid email"));

  // The process's registry forgets the account and reads it again from its files, as at a
  // restart: both members read.
  auto& registry = com::SharedAccountStorage();
  ASSERT_FALSE(registry.purgeAccount(accTid));
  ASSERT_FALSE(registry.GetAccountData(accTid).second);
  for (const auto& [mid, token] : {std::pair{com::Mid("M"), T}, std::pair{com::Mid("N"), TN}}) {
    auto read = Call("GET", "/authorities/member/" + G + "-" + mid, token);
    EXPECT_EQ(read.Status, 200) << read.Body;
    EXPECT_EQ(Json(read)["phone"], "");
    // The text of the loop's last pass, so what was read from the files is the latest update.
    EXPECT_EQ(Json(read)["firstName"], "First + ()");
  }
}

// A phone typed in another script's digits is a phone: kept as typed, read back so, and
// the same number as one typed in any other script, which another member cannot take.
TEST_F(MemberEdits, PhonesInAnyScriptsDigitsAreKeptAsTypedAndCompareByTheirDigits) {
  Start();
  // The digits 0612345678 in full-width form; the next line writes the same number in Arabic-Indic
  // digits.
  const std::string fullWidth = "\uFF10\uFF16\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18";
  const std::string arabicIndic = "\u0660\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668";
  // The second pass writes the number M already holds in another script. It is accepted because a
  // member's own phone does not count as taken, and the new spelling replaces the old.
  for (const std::string& typed : {fullWidth, arabicIndic}) {
    SCOPED_TRACE(typed);
    auto answer = Update("M", T, Edited("M", [&](com::Member& m) { m.Phone = com::Phone{typed}; }));
    EXPECT_EQ(answer.Status, 201) << answer.Body;
    EXPECT_EQ(Stored("M").Phone.String(), typed);
    auto read = Call("GET", "/authorities/member/" + G + "-M", T);
    ASSERT_EQ(read.Status, 200) << read.Body;
    EXPECT_EQ(Json(read)["phone"], typed);
  }

  // M holds 0612345678 in Arabic-Indic digits: written in any script, it is taken.
  struct Row {
    const char* name;
    std::string phone;
    int status;
  };
  // Four spellings of M's number, with spaces or mixed scripts, are refused. The last row ends in
  // 9 instead of 8, 0612345679, and is free.
  const std::vector<Row> rows = {
      {"ASCII", "06 12 34 56 78", 412},
      {"full-width", fullWidth, 412},
      {"Devanagari", "\u0966\u096C\u0967\u0968\u0969\u096A\u096B\u096C\u096D\u096E", 412},
      {"mixed scripts", "06 \uFF11\uFF12 \u0663\u0664 \u096B\u096C 78", 412},
      {"another number in Devanagari", "\u0966\u096C\u0967\u0968\u0969\u096A\u096B\u096C\u096D\u096F", 201},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Update("N", TN, Edited("N", [&](com::Member& m) { m.Phone = com::Phone{row.phone}; }));
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    if (row.status == 412) {
      EXPECT_EQ(answer.Body, MessageOf("There is already a member with that phone"));
      // N had no phone and keeps none until the last row, the one update of this loop that is
      // stored.
      EXPECT_EQ(Stored("N").Phone.String(), "");
    } else {
      EXPECT_EQ(Stored("N").Phone.String(), row.phone);
    }
  }

  // As at a restart: both phones read as they were typed.
  auto fresh = ExpectEveryAccountLoads();
  EXPECT_EQ(fresh->GetMember(com::GidMid{G, "M"}).first.Phone.String(), arabicIndic);
  auto& registry = com::SharedAccountStorage();
  ASSERT_FALSE(registry.purgeAccount(accTid));
  ASSERT_FALSE(registry.GetAccountData(accTid).second);
  auto read = Call("GET", "/authorities/member/" + G + "-M", T);
  ASSERT_EQ(read.Status, 200) << read.Body;
  EXPECT_EQ(Json(read)["phone"], arabicIndic);
  // The last row is the one that was accepted, so its spelling is what N must read back after the
  // reload.
  EXPECT_EQ(Json(Call("GET", "/authorities/member/" + G + "-N", TN))["phone"], rows.back().phone);
}

// Every route that stores a member, given a contact another member of the account holds,
// refuses it and stores nothing; what they stored loads again at a restart.
TEST_F(MemberEdits, NoRouteStoresAContactAnotherMemberOfTheAccountHolds) {
  // Set before Start. The environment outlives the test, so the variable is removed and the
  // settings are reset again at the end.
  setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
  com::ResetDeploymentSettings();
  members.push_back(MakeMember("O"));
  // O lives in the second group, so the refusals below show that contacts are compared across the
  // whole account, not within one group.
  members.back().Gid = G2;
  members.back().Phone = com::Phone{"0611111111"};
  Start();

  // Member updates, with the contacts of a member of the other group.
  struct Row {
    const char* name;
    com::Mid mid;
    std::function<void(com::Member&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"the address in capitals", "M", [](com::Member& m) { m.Email = com::Email{"O@SHOP.EXAMPLE"}; },
       "There is already a member with that email"},
      {"the phone written otherwise", "N", [](com::Member& m) { m.Phone = com::Phone{"06 11 11 11 11"}; },
       "There is already a member with that phone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Update(row.mid, TI, Edited(row.mid, [&](com::Member& m) {
                           row.change(m);
                           m.FirstName = "Changed";
                         }));
    EXPECT_EQ(answer.Status, 412) << answer.Body;
    EXPECT_EQ(answer.Body, MessageOf(row.message));
    EXPECT_EQ(Stored(row.mid).FirstName, "");
  }

  // A batch line making a member of a new group with that phone makes nothing; the
  // lines of a second account make its members.
  const std::string other = "0.mo" + accTid.substr(4);
  // The first line writes O's number with dots, in O's account. The other two make one group each
  // in the second account: b1 with a phone that M takes later, b2 without one as the destination
  // of the move.
  const std::string batch =
      "Country;Invoiced;External ID;Account ID;Group Suffix;Nb A;Phone Number;Action\n"
      "France;yes;SHOPX;" + accTid + ";g3;1;06.11.11.11.11;create\n"
      "France;yes;SHOPB;" + other + ";b1;1;0622222222;create\n"
      "France;yes;SHOPC;" + other + ";b2;1;;create\n";
  ASSERT_EQ(Upload("/authorities/upload/batch/csv/walk.csv", TI, "uploadFile", "walk.csv", batch).Status, 201);
  auto run = Call("PUT", "/authorities/batch/csv/walk.csv", TI);
  // One failed line makes the run answer 417, while the lines of the other account are still
  // carried out.
  EXPECT_EQ(run.Status, 417) << run.Body;
  EXPECT_NE(run.Body.find("\u274C 00001# "), std::string::npos) << run.Body;
  // The message gives the number without its dots, the form in which it was compared.
  EXPECT_NE(run.Body.find("\nERROR => The phone number \"0611111111\" already belongs to another member of the account " +
                          accTid),
            std::string::npos)
      << run.Body;
  auto& registry = com::SharedAccountStorage();
  // The refused line leaves no group behind either: looking up g3 fails.
  EXPECT_TRUE(registry.GetGroup(accTid + ".g3").second);
  ASSERT_FALSE(registry.SearchMemberWith("SHOPB", other + ".b1").second);

  // The first account's member takes the second account's phone: another account, taken.
  ASSERT_EQ(Update("M", TI, Edited("M", [](com::Member& m) { m.Phone = com::Phone{"06 22 22 22 22"}; })).Status, 201);
  // Moved into the second account, in a group other than the phone's holder, it is refused
  // and nothing moves.
  auto moved = Call("POST", "/authorities/move/member/" + GDM() + "/to/" + other + ".b2", TI);
  EXPECT_EQ(moved.Status, 412) << moved.Body;
  EXPECT_EQ(moved.Body, "{}");
  EXPECT_EQ(Stored("M").Gid, G);
  // A move takes the member's device along, so a refused one must leave the device under its old
  // group, and under that one alone.
  EXPECT_EQ(registry.GetDevice(com::GidDid{G, D}).first.Gid, G);
  EXPECT_TRUE(registry.GetDevice(com::GidDid{other + ".b2", D}).second);
  // Only the member the batch made is in b2, so the refused move did not add M to the
  // destination's list before it stopped.
  EXPECT_EQ(StoredGroup(other + ".b2").MembersIds.size(), 1u);
  EXPECT_TRUE(StoredGroup(G).MembersIds.Contains("M"));

  // A clone gets contacts of its own.
  auto clone = Call("POST", "/authorities/clone/" + G + "-O", TI);
  EXPECT_EQ(clone.Status, 201) << clone.Body;

  auto fresh = ExpectEveryAccountLoads();
  EXPECT_EQ(fresh->GetMember(com::GidMid{G, "M"}).first.Phone.String(), "06 22 22 22 22");
  EXPECT_EQ(fresh->GetMember(com::GidMid{G2, "O"}).first.Phone.String(), "0611111111");
  EXPECT_EQ(fresh->GetAccountData(accTid).first.MidsByGid[G2].size(), 2u);  // O and its clone
  // One member in b1 and one in b2; M is not among them.
  EXPECT_EQ(fresh->GetAccountData(other).first.Members.size(), 2u);
  unsetenv("ZELVOH_MAIL_DOMAIN");
  com::ResetDeploymentSettings();
}

TEST_F(MemberEdits, TextsLongerThanAPersonTypesAreRefusedAndNothingIsJournalled) {
  Start();
  // The two sides of the limit: one byte more is refused, and exactly the limit is stored in the
  // last step.
  const std::string tooLong(MaxTypedTextBytes + 1, 'x');
  const std::string longest(MaxTypedTextBytes, 'y');
  struct Row {
    const char* name;
    std::function<void(com::Member&)> change;
    // Names the field in the expected message. Empty stands for the row where the whole body is
    // too long, which has a message of its own.
    std::string field;
  };
  const std::vector<Row> rows = {
      {"notes", [&](com::Member& m) { m.Notes = tooLong; }, "notes"},
      {"first name", [&](com::Member& m) { m.FirstName = tooLong; }, "firstName"},
      {"last name", [&](com::Member& m) { m.LastName = tooLong; }, "lastName"},
      {"pseudo", [&](com::Member& m) { m.Pseudo = tooLong; }, "pseudo"},
      {"external id", [&](com::Member& m) { m.ExternalId = tooLong; }, "externalId"},
      {"email", [&](com::Member& m) { m.Email = com::Email{tooLong}; }, "email"},
      {"phone", [&](com::Member& m) { m.Phone = com::Phone{tooLong}; }, "phone"},
      {"gender", [&](com::Member& m) { m.Gender = tooLong; }, "gender"},
      {"universe", [&](com::Member& m) { m.UniverseRelativePath = tooLong; }, "universeRelativePath"},
      // Past the route's cap the body is never read: the answer names the caps.
      {"a field past the body's cap", [&](com::Member& m) { m.Notes = std::string(300 << 10, 'x'); }, ""},
  };
  const auto journalled = com::SharedTransactionStorage().TransactionsList().size();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Kept in a variable because the message for an oversized body gives its exact length. Notes
    // of 300 KiB (307200 bytes) exceed the body's 256 KiB (262144).
    const std::string body = Edited("M", row.change);
    auto answer = Update("M", T, body);
    EXPECT_EQ(answer.Status, 412) << answer.Body;
    EXPECT_EQ(answer.Body,
              MessageOf(row.field.empty()
                            ? "member is too long: " + std::to_string(body.size()) + " bytes, at most " +
                                  std::to_string(256 << 10) + ", and at most " + std::to_string(MaxTypedTextBytes) +
                                  " in each text field"
                            : row.field + " is too long: " + std::to_string(tooLong.size()) + " bytes, at most " +
                                  std::to_string(MaxTypedTextBytes)));
    auto fresh = ExpectEveryAccountLoads();
    auto [onDisk, err] = fresh->GetMember(com::GidMid{G, "M"});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(onDisk.Notes, "");
    EXPECT_EQ(onDisk.FirstName, "");
  }
  // None of the refused updates left an entry, so an overlong text does not reach the journal
  // either.
  EXPECT_EQ(com::SharedTransactionStorage().TransactionsList().size(), journalled);
  auto kept = Update("M", T, Edited("M", [&](com::Member& m) { m.Notes = longest; }));
  EXPECT_EQ(kept.Status, 201) << kept.Body;
  EXPECT_EQ(Stored("M").Notes, longest);
}

TEST_F(MemberEdits, ClonesOfOneMemberStopAtTheirBound) {
  members[0].ExternalId = "SHOP";  // M, the model
  // The group already holds as many clones of M as a member may have: "SHOP_<n>".
  for (int i = 0; i < 1000; ++i) {
    // Ids K0 to K999 with external ids SHOP_0 to SHOP_999. M's own "SHOP" plus a number is what
    // makes them count as its clones.
    members.push_back(MakeMember("K" + std::to_string(i)));
    members.back().ExternalId = "SHOP_" + std::to_string(i);
  }
  // N gets an external id outside the SHOP series, so those thousand members do not count against
  // it.
  members[2].ExternalId = "OTHER";  // N
  Start();
  const size_t before = StoredGroup(G).MembersIds.size();
  auto refused = Call("POST", "/authorities/clone/" + G + "-M", TI);
  EXPECT_EQ(refused.Status, 417) << refused.Body;
  EXPECT_EQ(refused.Body, MessageOf("M has 1000 clones already, the most a member may have"));
  EXPECT_EQ(StoredGroup(G).MembersIds.size(), before);
  auto fresh = ExpectEveryAccountLoads();
  // The refused clone must be absent from the files as well as from the registry's list.
  EXPECT_EQ(fresh->GetMembersInGroup(G).first.size(), before);
  // Another model is not held back by M's clones.
  auto other = Call("POST", "/authorities/clone/" + G + "-N", TI);
  EXPECT_EQ(other.Status, 201) << other.Body;
  EXPECT_EQ(StoredGroup(G).MembersIds.size(), before + 1);
}

TEST_F(MemberEdits, WritesAreRefusedWhileTheRepositorysDiskIsShortOfRoom) {
  Start();
  // The probe belongs to the process. A destructor puts the default back even when a failed ASSERT
  // leaves the test early.
  struct Restore {
    ~Restore() { com::SetRepositorySpaceProbe(nullptr); }
  } restore;
  // 1 MB free on a 1 GB disk: below its floor of 1 %.
  com::SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, 1000000}, Error()}; });
  const auto journalled = com::SharedTransactionStorage().TransactionsList().size();
  auto update = Update("M", T, Edited("M", [](com::Member& m) { m.Notes = "kept out"; }));
  EXPECT_EQ(update.Status, 507) << update.Body;
  EXPECT_NE(update.Body.find("insufficient storage"), std::string::npos) << update.Body;
  auto preference = Call("PUT", "/authorities/set/preference/colour/string/for/member/" + G + "-M", T, "blue");
  EXPECT_EQ(preference.Status, 507) << preference.Body;
  // A sign-in stores a renewed key, so it counts as a write and is refused like the others.
  auto signIn = AutoConnect("false", CredentialsOf("M"));
  EXPECT_EQ(signIn.Status, 507) << signIn.Body;
  auto clone = Call("POST", "/authorities/clone/" + G + "-N", TI);
  EXPECT_EQ(clone.Status, 507) << clone.Body;
  // Reads go on.
  EXPECT_EQ(Call("GET", "/authorities/member/" + G + "-M", T).Status, 200);
  EXPECT_EQ(com::SharedTransactionStorage().TransactionsList().size(), journalled);
  auto fresh = ExpectEveryAccountLoads();
  EXPECT_EQ(fresh->GetMember(com::GidMid{G, "M"}).first.Notes, "");
  // Files and registry agree on the number of members: the refused clone was made in neither.
  EXPECT_EQ(fresh->GetMembersInGroup(G).first.size(), StoredGroup(G).MembersIds.size());

  // Room again: the same update goes through.
  com::SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, 20000000}, Error()}; });
  // The probe now reports 20 MB free of 1 GB, which is 2 % and above the floor of 1 %.
  auto done = Update("M", T, Edited("M", [](com::Member& m) { m.Notes = "kept out"; }));
  EXPECT_EQ(done.Status, 201) << done.Body;
  EXPECT_EQ(ExpectEveryAccountLoads()->GetMember(com::GidMid{G, "M"}).first.Notes, "kept out");
}

// Holds the look-ups of one silent domain until the test lets them go, and counts the
// look-ups that reach it; other domains answer at once.
class SilentDomainMx : public com::MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    std::unique_lock lock(mu_);
    // Counted for any host and before any waiting, so the test can tell whether a later address
    // caused a new question.
    ++asked_[host];
    if (host != "silent.example") return host == "shop.example" ? Error() : Error("no such host");
    // Only ever goes up: it counts look-ups that reached the silent domain, including those since
    // let go.
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    // Once released, the look-up fails, so the held updates end as refusals and store nothing.
    return Error("no answer");
  }
  bool WaitHeld(int count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }
  void Release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Asked(const std::string& host) const {
    std::lock_guard lock(mu_);
    // operator[] adds a zero for a host that was never asked, which is why the map has to be
    // mutable here.
    return asked_[host];
  }
  int Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::string, int> asked_;
  mutable int held_ = 0;
  mutable bool released_ = false;
};

class MemberEditsBesideASilentDomain : public MemberApiFixture {
 protected:
  void SetUp() override {
    MemberApiFixture::SetUp();
    // Has to happen before Start, which builds the handler with the resolver the pointer names at
    // that moment.
    resolver = &silent;
  }
  SilentDomainMx silent;
};

TEST_F(MemberEditsBesideASilentDomain, OneMembersHeldLookUpsLeaveAnotherMembersUpdateFree) {
  Start();
  // N sends many updates with addresses at a domain that does not answer.
  constexpr int sent = 8;
  std::vector<std::future<int>> held;
  for (int i = 0; i < sent; ++i) {
    const std::string body =
        Edited("N", [i](com::Member& m) { m.Email = com::Email{"n" + std::to_string(i) + "@silent.example"}; });
    // launch::async gives each request a thread of its own; a deferred one would not run until its
    // result was asked for. The body is captured by copy because it ends with the loop pass.
    held.push_back(std::async(std::launch::async, [this, body] {
      return Call("PUT", "/authorities/member/" + G + "-N", TN, body).Status;
    }));
  }
  ASSERT_TRUE(silent.WaitHeld(1));
  // Each of N's updates has been refused or is held before M's goes: one still on its way
  // on a busy machine would otherwise be refused after the count below.
  auto settled = [&] {
    int answered = 0;
    // Waiting for zero seconds only asks whether the answer is there and leaves the future usable.
    for (auto& f : held) answered += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // An update is settled when it is answered or held, so the sum reaches 8 once none is still on
    // its way.
    return answered + silent.Held() >= sent;
  };
  // Polls for up to 30 seconds and then goes on regardless; the counts below decide the result.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !settled() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // M's own change completes while N's look-ups are held.
  auto other = std::async(std::launch::async, [this] {
    return Call("PUT", "/authorities/member/" + G + "-M", T,
                Edited("M", [](com::Member& m) { m.Email = com::Email{"m.new@shop.example"}; }));
  });
  // Limited to 60 seconds, so an update of M stuck behind N's look-ups is reported as a failure
  // instead of blocking the test.
  const bool answered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "another member's update waited on the held look-ups";
  int refused = 0;
  if (answered) {
    auto answer = other.get();
    EXPECT_EQ(answer.Status, 201) << answer.Body;
    EXPECT_EQ(Stored("M").Email.String(), "m.new@shop.example");
    // N's updates beyond its share were refused at once.
    for (auto& f : held) {
      // get() uses the future up, so it is called only on those already answered. The valid()
      // check after Release then skips them and reads just the held ones.
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready && f.get() == 429) ++refused;
    }
  }
  // Has to come before the remaining get() calls, which would otherwise wait for look-ups that
  // nobody lets go.
  silent.Release();
  for (auto& f : held) {
    if (f.valid()) { EXPECT_EQ(f.get(), 412); }
  }
  // At least 6 of the 8 must have been refused with 429, so at most two of one member's look-ups
  // may be held at a time.
  EXPECT_GE(refused, sent - 2);
  EXPECT_EQ(Stored("N").Email.String(), "N@shop.example");
  // The domain's silence is remembered: the next address there is refused without asking it.
  const int asked = silent.Asked("silent.example");
  auto again = Call("PUT", "/authorities/member/" + G + "-N", TN,
                    Edited("N", [](com::Member& m) { m.Email = com::Email{"later@silent.example"}; }));
  EXPECT_EQ(again.Status, 412) << again.Body;
  // The count did not move, so the 412 came from the remembered silence and not from a new
  // look-up.
  EXPECT_EQ(silent.Asked("silent.example"), asked);
  ExpectEveryAccountLoads();
}

}  // namespace
}  // namespace zelvoh::authorities::testing
