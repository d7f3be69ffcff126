// Every access gate behind a real router on a loopback server: who passes, and the exact
// status and body of every refusal.
#include "com/web/access_gates.h"

#include <gtest/gtest.h>

#include <map>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/file_in_repo.h"
#include "com/core/settings.h"
#include "com/core/token.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/universe.h"
#include "com/web/blocking_rules.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"
#include "http/client.h"
#include "http/support.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using testing::OriginListsFixture;
using testing::TempDir;

// Builds a small registry of accounts, members, devices and lists in a temporary repository,
// mounts the gates on routes of a loopback server and compares what comes back over HTTP. The
// fixture's constructor works in a fixed order: repository path and coders, then records and
// tokens, then lists and universe, then routes, and the server last. A test hands rows of caller,
// path, status and message to Expect, which sends one request per row through Call. A request that
// gets past its gate is answered with this constant, so a pass and a refusal differ in body as
// well as in status. The storages and the blocker are shared by the whole process, so a change to
// the fixture's records can alter the expected rows of many tests at once.
constexpr const char* kPassed = "passed";

// Who asks: a key of the fixture's tokens.
//   ""          no token at all
//   "bad"       a token sealed with a key set nobody knows
//   "off"       a deactivated member that is internal and holds every right
//   "plain"     a member of 0.gate.g1 without rights
//   "holder"    canUpload, canUseVirtualInstances and downloadRawLists
//   "user"      in the Authorized list of device 0.gate.d1
//   "ctl"       in the RemoteControllers list of device 0.gate.d1
//   "multi"     multiAccountAdmin and canUseVirtualInstances, universe {0.gate.g1}, in
//               the Authorized list of device 0.gate.d2 of group 0.gate.g2
//   "gadmin", "aadmin", "eadmin"   administrators of group 0.gate.g1, account 0.gate,
//               ensemble 0.gate.e1
//   "internal"  an internal member without rights
//   "super"     the super-administrator, internal, of group 0.super.admin
//   "gone"      a token that opens for a member the registry does not hold
//   "twin-<id>" a member of the other account 0.twin with the same member id as <id>
//               (and the same rights): it passes nothing of account 0.gate
struct Row {
  // Apart from the empty string, the value must be a key of the fixture's tokens map: Call looks
  // it up with at(), which throws on an unknown name.
  std::string who;
  std::string path;
  int status;
  // Emptiness decides which body Expect compares with, so a refusal whose text is computed at run
  // time must not come out empty. Several tests assert that before they use such a text.
  std::string message;  // the refusal's text; empty when the body ran
};

// Each TEST_F gets a new instance, hence a new repository directory, new coder keys, new tokens
// and a new server. The registry steps are void methods called by the constructor because ASSERT
// macros return from the enclosing function, which a constructor does not allow.
class AccessGatesTest : public ::testing::Test {
 protected:
  // The lists member is built before this body runs, since it is declared first. Everything below
  // relies on the steps that precede it, so their order matters.
  AccessGatesTest() : lists("127.0.0.1", "") {
    // Kept so that the destructor can point the process back at the repository path it had before
    // the test.
    savedRepository_ = RepositoryPath;
    SetRepositoryPaths(repo.Path());
    ::setenv("ZELVOH_SUPER_ADMIN_MID", "superboss", 1);
    // All four coders are replaced before StoreRegistry runs, because that method makes the tokens
    // and the gates have to open them with the same keys later. Replacing a coder after that point
    // would risk turning good callers into bad ones.
    SharedDurableCoder = NewRandomCoder().first;
    DurableCoder = NewRandomCoder().first;
    CurrentCoder = NewRandomCoder().first;
    PreviousCoder = NewRandomCoder().first;
    StoreRegistry();
    StoreListsAndUniverse();
    RegisterRoutes();
    // Started last, so that no request can arrive before the records, the lists and the routes are
    // in place.
    server = std::make_unique<http::testing::RunningServer>(router.AsHandler());
  }
  ~AccessGatesTest() override {
    // The server goes first, while the lists, the environment variable and the repository path its
    // handlers depend on are still there. Leaving it to the member destructors would stop it only
    // after the cleanup below.
    server.reset();
    // The two ids are those StoreListsAndUniverse stored. They sit in a storage shared by the
    // process and would otherwise still be found by later tests, where an id is expected to be new
    // or absent.
    for (const char* lid : {"Lplain", "Luser"}) SharedListsStorage().RemoveList(lid);
    ::unsetenv("ZELVOH_SUPER_ADMIN_MID");
    SetRepositoryPaths(savedRepository_);
  }

  static Member MemberOf(const Gid& gid, const Mid& mid) {
    Member m;
    m.Gid = gid;
    m.Mid = mid;
    m.Email = Email{mid + "@gate.example"};
    return m;
  }

  // Stores three accounts: 0.gate, which most rows are about, 0.super for the super-administrator,
  // and 0.twin, which repeats mids of 0.gate. The tokens are made along the way, one for each
  // caller a row may name.
  void StoreRegistry() {
    Account account;
    account.AccTid = "0.gate";
    // Each administrator id is placed at one level only: aadmin on the account, gadmin on g1,
    // eadmin on e1. A row that passes for one of them therefore shows which level the gate
    // consulted.
    account.AdminIds = JsonList<Mid>(std::vector<Mid>{"aadmin"});
    Group g1, g2;
    g1.Gid = "0.gate.g1";
    g1.AccTid = "0.gate";
    g1.AdminIds = JsonList<Mid>(std::vector<Mid>{"gadmin"});
    // Has no administrator of its own, so a pass on this group has to come from the account, from
    // a universe or from being internal.
    g2.Gid = "0.gate.g2";
    g2.AccTid = "0.gate";
    Ensemble e1, e2;
    e1.Gid = "0.gate.g1";
    e1.Eid = "0.gate.e1";
    e1.AdminIds = JsonList<Mid>(std::vector<Mid>{"eadmin"});
    // This link from ensemble to device, together with the Authorized list of d1, is what lets
    // "user" read the files of both the device and the ensemble.
    e1.DevicesIds = JsonList<Did>(std::vector<Did>{"0.gate.d1"});
    e2.Gid = "0.gate.g2";
    e2.Eid = "0.gate.e2";
    e2.DevicesIds = JsonList<Did>(std::vector<Did>{"0.gate.d2"});
    Device d1, d2;
    d1.Gid = "0.gate.g1";
    d1.Eid = "0.gate.e1";
    d1.Did = "0.gate.d1";
    // The two lists of d1 hold different members, so the use gate and the remote control gate can
    // be told apart: "user" passes the first and not the second, "ctl" the reverse.
    d1.Authorized = JsonList<Mid>(std::vector<Mid>{"user"});
    d1.RemoteControllers = JsonList<Mid>(std::vector<Mid>{"ctl"});
    d2.Gid = "0.gate.g2";
    d2.Eid = "0.gate.e2";
    d2.Did = "0.gate.d2";
    // The device lists "multi" although its group g2 is outside that member's universe. That sets
    // the list against the universe, and the device test expects the universe to win with a
    // refusal.
    d2.Authorized = JsonList<Mid>(std::vector<Mid>{"multi"});
    std::vector<Member> members;
    // The order matters, because the lines below address members by index: 0 is "off", 2 is
    // "holder", 5 is "multi" and 9 is "internal". Insert new ids at the end or adjust those
    // indexes.
    for (const char* mid : {"off", "plain", "holder", "user", "ctl", "multi", "gadmin", "aadmin", "eadmin", "internal"})
      members.push_back(MemberOf("0.gate.g1", mid));
    // This member is given every reason to pass, being internal and holding four permissions. A
    // refusal can then only come from the deactivation, which shows that the gates look at it
    // before rights or internal status.
    members[0].Deactivated = true;
    members[0].IsInternal = true;
    members[0].Permissions = Permissions{"canUpload", "canUseVirtualInstances", "downloadRawLists", "multiAccountAdmin"};
    // One member carries all three rights, so a row that passes for "holder" does not by itself
    // tell which of them the gate asked for.
    members[2].Permissions = Permissions{"canUpload", "canUseVirtualInstances", "downloadRawLists"};
    members[5].Permissions = Permissions{"multiAccountAdmin", "canUseVirtualInstances"};
    // Must equal the RelativePath of the universe committed in StoreListsAndUniverse. If the two
    // drift apart, "multi" loses its groups and the rows that expect it to pass on 0.gate.g1 fail.
    members[5].UniverseRelativePath = "/gate/north.json";
    members[9].IsInternal = true;
    // A member of g2 for the edit rows: out of reach for gadmin and multi, within reach for aadmin
    // through the account.
    members.push_back(MemberOf("0.gate.g2", "other"));
    // A member whose group is gone.
    members.push_back(MemberOf("0.gate.g9", "stray"));
    // Group 0.gate.g9 is deliberately absent from the groups passed here, although the members
    // include "stray", who names it.
    auto [data, err] = NewAccountDataFrom(account, {g1, g2}, {e1, e2}, members, {d1, d2});
    ASSERT_FALSE(err) << err.Text();
    SharedAccountStorage().StoreAccountData(data);

    Account superAccount;
    superAccount.AccTid = "0.super";
    Group admins;
    admins.Gid = "0.super.admin";
    admins.AccTid = "0.super";
    // The mid has to equal the value the constructor puts in ZELVOH_SUPER_ADMIN_MID. The account
    // has no ensembles or devices, so passes of this member on 0.gate records owe nothing to
    // membership there.
    Member boss = MemberOf("0.super.admin", "superboss");
    boss.IsInternal = true;
    auto [superData, superErr] = NewAccountDataFrom(superAccount, {admins}, {}, {boss}, {});
    ASSERT_FALSE(superErr) << superErr.Text();
    SharedAccountStorage().StoreAccountData(superData);

    // The payload names a member who exists, so the refusal can only come from the seal. The coder
    // is a temporary that is dropped at once and its keys are not among the four the constructor
    // installed.
    tokens["bad"] = NewRandomCoder().first.EncryptJsonHexString(TokenPayload{"0.gate.g1", "plain", "1"}).first;
    for (const char* mid : {"off", "plain", "holder", "user", "ctl", "multi", "gadmin", "aadmin", "eadmin", "internal",
                            "gone"})
      tokens[mid] = NewToken(GidMid{"0.gate.g1", mid});
    tokens["super"] = NewToken(GidMid{"0.super.admin", "superboss"});

    // Member ids are unique within an account only.
    Account twin;
    twin.AccTid = "0.twin";
    // The administrator ids of this account and of its group are the same strings as in 0.gate. A
    // gate that compared mids without the account would let these callers through, and the twin
    // rows would catch it.
    twin.AdminIds = JsonList<Mid>(std::vector<Mid>{"aadmin"});
    Group twinGroup;
    twinGroup.Gid = "0.twin.g1";
    twinGroup.AccTid = "0.twin";
    twinGroup.AdminIds = JsonList<Mid>(std::vector<Mid>{"gadmin"});
    std::vector<Member> twins;
    for (const char* mid : {"plain", "holder", "user", "ctl", "gadmin", "aadmin", "eadmin"}) {
      twins.push_back(MemberOf("0.twin.g1", mid));
      // Reads the list built for 0.gate, so members has to stay intact after it was passed to
      // NewAccountDataFrom. The copied rights let the twin use virtual instances of its own
      // account but not those of another.
      if (twins.back().Mid == "holder") twins.back().Permissions = members[2].Permissions;
      // The prefix exists only in the map key. The token carries the bare mid, which is why
      // refusals to "twin-user" speak of "user".
      tokens[std::string("twin-") + mid] = NewToken(GidMid{"0.twin.g1", mid});
    }
    auto [twinData, twinErr] = NewAccountDataFrom(twin, {twinGroup}, {}, twins, {});
    ASSERT_FALSE(twinErr) << twinErr.Text();
    SharedAccountStorage().StoreAccountData(twinData);
  }

  void StoreListsAndUniverse() {
    // The owner is expressed by the folder in Access: Lplain gets "/@plain/Lplain.json" and Luser
    // gets "/@user/Luser.json". The list tests expect each member to edit the list below its own
    // folder and not the other one.
    for (auto [lid, folder] : {std::pair{"Lplain", "@plain"}, std::pair{"Luser", "@user"}}) {
      List list;
      list.Lid = lid;
      list.Access = std::string("/") + folder + "/" + lid + ".json";
      list.Name = lid;
      SharedListsStorage().StoreList(list);
    }
    Universe north;
    north.Name = "North";
    north.RelativePath = "/gate/north.json";
    // Only g1 is listed. Being in the same account does not bring g2 in, so "multi" is refused
    // there by the device, ensemble, member and command gates.
    north.Groups = JsonList<Gid>(std::vector<Gid>{"0.gate.g1"});
    ASSERT_FALSE(SharedUniversesStorage().Commit(north));
  }

  // Stands in for the route body behind each gate. It ignores the parameters and the Sec, so an
  // answer with this body shows that the gate let the request through and nothing more.
  static void Passed(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
    RespondBytes(w, r, kPassed, "text/plain", 200);
  }

  // The gid and mid of a "gid-mid" route parameter.
  static RouteText PartOf(const std::string& param, size_t index) {
    // Splits at the first dash, so a dash inside the second part survives: "0.gate.g1-a-b" gives
    // "0.gate.g1" and "a-b". Without a dash the first part is empty and the whole value counts as
    // the second. Both captures are copies, because the returned function outlives this call.
    return [param, index](const http::Request&, const http::Params& params) {
      std::string value = params.ByName(param);
      auto dash = value.find('-');
      if (dash == std::string::npos) return index == 0 ? std::string() : value;
      return index == 0 ? value.substr(0, dash) : value.substr(dash + 1);
    };
  }

  static RouteText QueryValue(const std::string& key) {
    // Gives the gate the query's value instead of a piece of the route, so a test can pass paths
    // with ".." or targets with blanks and commas without the router having to match them.
    return [key](const http::Request& r, const http::Params&) { return r.Query().Get(key); };
  }

  // Routes that come in pairs differ in one argument of the gate, so that both settings can be
  // tested with the same callers. The router has to be complete before the constructor hands it to
  // the server.
  void RegisterRoutes() {
    router.GET("/presence", GuardedRoute(ControlTokenPresence, Passed));
    router.GET("/active", GuardedRoute(MemberIsActive, Passed));
    router.GET("/internal", GuardedRoute(ControlPayloadMemberIsInternal, Passed));
    router.GET("/permission/strict", GuardedRoute(MemberHasPermission(rights::DownloadRawLists, false), Passed));
    router.GET("/permission/lenient", GuardedRoute(MemberHasPermission(rights::DownloadRawLists, true), Passed));
    router.POST("/upload/*RelativePath", GuardedRoute(MemberCanUploadTo(RouteParam("RelativePath")), Passed));
    // Same gate as the route above, with a Gid in front that the gate is not given. It serves to
    // show that a group named in the route does not change whose private folder is meant.
    router.POST("/upload-in/:Gid/*RelativePath", GuardedRoute(MemberCanUploadTo(RouteParam("RelativePath")), Passed));
    // The gate judges the query's path. The wildcard is there only to match, and the tests fill it
    // with "x".
    router.GET("/read/*RelativePath", GuardedRoute(MemberCanReadRepository(QueryValue("path")), Passed));
    router.POST("/write/*RelativePath", GuardedRoute(MemberCanWriteRepository(QueryValue("path")), Passed));
    router.GET("/use/:Gid-Did", GuardedRoute(MemberIsAuthorizedToUseDid, Passed));
    router.GET("/control/:Gid-Did", GuardedRoute(MemberCanRemoteControlDid, Passed));
    router.GET("/either/:Gid-Did", GuardedRoute(MemberCanRemoteControlOrUseDid, Passed));
    router.PUT("/ensemble/:Gid/:Eid", GuardedRoute(MemberCanEditEnsemble(RouteParam("Gid"), RouteParam("Eid")), Passed));
    // One route parameter, named "Gid-Mid", carries both ids, and PartOf hands the gate each half
    // separately.
    router.PUT("/member/:Gid-Mid", GuardedRoute(MemberCanEditMid(PartOf("Gid-Mid", 0), PartOf("Gid-Mid", 1)), Passed));
    router.GET("/account/:AccTid", GuardedRoute(ControlAccountAdminPrivileges, Passed));
    router.POST("/program", GuardedRoute(ControlProgramPrivileges, Passed));
    // The flag says whether an id that no list has yet may pass. PUT refuses "Lnew" and POST
    // accepts it, for the same member.
    router.PUT("/list/:Lid", GuardedRoute(MemberCanEditLid(RouteParam("Lid"), false), Passed));
    router.POST("/list/:Lid", GuardedRoute(MemberCanEditLid(RouteParam("Lid"), true), Passed));
    router.POST("/send", GuardedRoute(MemberCanSendCommandToTarget(QueryValue("target"), true), Passed));
    router.POST("/identify", GuardedRoute(MemberCanSendCommandToTarget(QueryValue("target"), false), Passed));
    // The verdict gate answers through its caller.
    router.GET("/verdict/internal", [](http::ResponseWriter& w, http::Request& r, const http::Params& params) {
      // This gate returns the Sec, an error and a status, and the code here turns them into an
      // answer. The status is used as given, even when it is 200 beside an error, which the
      // verdict test has a row for.
      auto [sec, err, status] = MemberIsInternal(w, r, params);
      if (err) {
        RespondMessage(w, r, err.Text(), status);
        return;
      }
      Passed(w, r, params, sec);
    });
  }

  http::Response Call(const std::string& method, const std::string& who, const std::string& path,
                      const std::string& cookieToken = "") {
    http::ClientRequest request;
    request.Method = method;
    request.Url = server->Url(path);
    // An empty name sends no Authorization header at all, which is a different case from sending a
    // token that does not open.
    if (!who.empty()) request.Header.Set("Authorization", "Bearer " + tokens.at(who));
    // Lets a test present its token as a cookie. Callers that do so leave who empty, so the cookie
    // is the only token in the request.
    if (!cookieToken.empty()) request.Header.Set("Cookie", "zelvo-token=" + cookieToken);
    auto [response, err] = http::Perform(std::move(request));
    // Not fatal, because this method returns a value and ASSERT cannot be used in it. After a
    // transport failure the caller's comparisons run on whatever response came back and report a
    // second failure.
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  void Expect(const std::string& method, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      auto response = Call(method, row.who, row.path);
      // Names method, path and caller in each failure, since all rows of a table fail on the same
      // source line.
      std::string label = method + " " + row.path + " as \"" + row.who + "\"";
      EXPECT_EQ(response.Status, row.status) << label << ": " << response.Body;
      // Bodies are compared whole, not searched for a fragment. Refusals go through MessageBody,
      // so a row holds the bare text and not its wrapping.
      EXPECT_EQ(response.Body, row.message.empty() ? std::string(kPassed) : MessageBody(row.message)) << label;
    }
  }

  // The three refusals every gate shares, for a path.
  std::vector<Row> TokenRows(const std::string& path, int status = 403) const {
    // The status is a parameter because the ensemble and member edit gates refuse a token with 401
    // where the others use 403. The second row reads badTokenError, which SetUp fills, so this
    // method is of use only from a test body.
    return {{"", path, status, "invalid Token. Error:token not found"},
            {"bad", path, status, badTokenError},
            {"off", path, status, "member is deactivated"}};
  }
  static std::vector<Row> Join(std::vector<Row> a, const std::vector<Row>& b) {
    // Takes the first list by value and appends to that copy, so the shared refusals are sent
    // before the rows particular to the gate.
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::string BadTokenError() {
    // Asks the extraction code directly, without the server, for the text a token that cannot be
    // opened produces. The rows then follow that wording instead of repeating its decryption
    // details.
    auto r = http::Request::New("GET", "/x");
    r.Header.Set("Authorization", "Bearer " + tokens.at("bad"));
    return ExtractAllSecWithoutControl(r, {}).second.Text();
  }

  // Members are built in this order and destroyed in reverse: the router has to precede the server
  // that runs its handler, and the temporary directory has to outlive both.
  OriginListsFixture lists;
  TempDir repo;
  std::map<std::string, std::string> tokens;
  http::Router router;
  std::unique_ptr<http::testing::RunningServer> server;
  std::string badTokenError = "";
  std::string savedRepository_;

  void SetUp() override {
    badTokenError = BadTokenError();
    // An empty text here would make the "bad" rows expect a passed body, and an unrelated error
    // would be compared with itself. Checking the fixed beginning rules out both before any row
    // runs.
    ASSERT_TRUE(badTokenError.rfind("invalid Token. Error:decryptJsonHexString: ", 0) == 0) << badTokenError;
  }
};

TEST_F(AccessGatesTest, TokenPresenceAndMemberIsActiveGiveIdenticalAnswers) {
  // The same rows go to both routes. An unknown member is refused here although its token opens,
  // so neither gate is content with a valid seal.
  for (const char* path : {"/presence", "/active"}) {
    Expect("GET", Join(TokenRows(path), {
                                            {"plain", path, 200, ""},
                                            {"internal", path, 200, ""},
                                            {"super", path, 200, ""},
                                            {"gone", path, 403, "unknown member"},
                                        }));
  }
}

TEST_F(AccessGatesTest, ABlockedMemberPassesNoGate) {
  // The rule says "hold" and the member is "holder", so a match does not need the full mid. The
  // "plain" row, in the same group, shows that the rule does not take in the whole group.
  SharedBlocker().UpdateRules({BlockTarget{"0.gate.g1", "hold"}});
  Expect("GET", {{"holder", "/presence", 403, "member is blocked"},
                 {"holder", "/permission/strict", 403, "member is blocked"},
                 {"plain", "/presence", 200, ""}});
  // The same refusal comes with 401 from the member edit gate, even though the member asks to edit
  // itself, which it could otherwise do.
  Expect("PUT", {{"holder", "/member/0.gate.g1-holder", 401, "member is blocked"}});
  // The blocker is shared by the process, so the rules must be emptied or "holder" would be
  // refused in later tests. The row after it shows that lifting a block works at once, with the
  // same token.
  SharedBlocker().UpdateRules({});
  Expect("GET", {{"holder", "/presence", 200, ""}});
}

TEST_F(AccessGatesTest, PayloadMemberIsInternal) {
  // The unknown member is judged under the placeholder NoUID and fails for not being internal,
  // unlike on the presence route, where it is reported as unknown.
  Expect("GET", Join(TokenRows("/internal"), {
                                                 {"plain", "/internal", 403, "member plainis not internal"},
                                                 {"internal", "/internal", 200, ""},
                                                 {"super", "/internal", 200, ""},
                                                 {"gone", "/internal", 403, "member NoUIDis not internal"},
                                             }));
}

TEST_F(AccessGatesTest, MemberHasPermission) {
  // The strict gate also gives this text to internal members and to the super-administrator, and
  // both settings give it to an unknown member, who simply has no rights.
  const std::string missing = "member must have the permission: \"downloadRawLists\"";
  for (const char* path : {"/permission/strict", "/permission/lenient"}) {
    // The flag affects just the two internal callers, whose rows switch between 200 and 403. The
    // expectations of the other callers are the same on both routes.
    const bool lenient = std::string(path) == "/permission/lenient";
    // A deactivated member is refused even when it is internal and the gate admits internals.
    Expect("GET", Join(TokenRows(path), {
                                            {"plain", path, 403, missing},
                                            {"holder", path, 200, ""},
                                            {"internal", path, lenient ? 200 : 403, lenient ? "" : missing},
                                            {"super", path, lenient ? 200 : 403, lenient ? "" : missing},
                                            {"gone", path, 403, missing},
                                        }));
  }
}

TEST_F(AccessGatesTest, MemberCanUploadTo) {
  // The leading slash belongs to the wildcard's value: "/upload" followed by this path yields the
  // path again as the gate sees it, and the refusal quotes it in that form.
  const std::string shop = "/stocks/media/shop/o/a.mp3";
  const std::string forbidden = "Upload to \"" + shop +
                                "\" is forbidden. Member must have the permission: \"canUpload\" or be internal, or "
                                "upload in its private folders";
  // Taken from the path parser, so the row follows its wording. The row uses "holder", who may
  // upload anywhere the other rows try, which shows that a path that cannot be parsed is refused
  // whatever the rights.
  const std::string shortPathError = FileInRepoFromRelativePath("/a/b").second.Text();
  ASSERT_FALSE(shortPathError.empty());
  Expect("POST", Join(TokenRows("/upload" + shop),
                      {
                          {"plain", "/upload" + shop, 403, forbidden},
                          {"holder", "/upload" + shop, 200, ""},
                          {"plain", "/upload/stocks/media/@plain/o/a.mp3", 200, ""},
                          {"holder", "/upload/a/b", 403, shortPathError},
                          {"internal", "/upload" + shop, 200, ""},
                          {"super", "/upload" + shop, 200, ""},
                          // The private folder of nobody is no one's to write.
                          {"gone", "/upload/stocks/media/@NoUID/o/a.mp3", 403, "unknown member"},
                          // The member judged is the token's, whatever group the route names.
                          {"plain", "/upload-in/0.gate.g2/stocks/media/@plain/o/a.mp3", 200, ""},
                          {"plain", "/upload-in/0.gate.g2/stocks/media/@NoUID/o/a.mp3", 403,
                           "Upload to \"/stocks/media/@NoUID/o/a.mp3\" is forbidden. Member must have the permission: "
                           "\"canUpload\" or be internal, or upload in its private folders"},
                      }));
}

TEST_F(AccessGatesTest, MemberCanReadRepository) {
  // The path goes into the query without escaping, so the helper suits only paths free of
  // characters such as "&", "%" or "+".
  auto read = [](const std::string& path) { return "/read/x?path=" + path; };
  const std::string media = "/stocks/media/shop/o/a.mp3";
  const std::string own = "/authorities/accounts/0.gate/members/plain.json";
  const std::string others = "/authorities/accounts/0.gate/members/user.json";
  // Once the ".." is resolved this is the same file as others, although it starts in the open
  // /stocks tree. The gate has to judge the resolved path, while its refusal quotes the path as it
  // was asked for.
  const std::string around = "/stocks/../authorities/accounts/0.gate/members/user.json";
  // The shared token refusals are tried on a media path on purpose. Inside /authorities the same
  // callers are told that the path is protected, which the later rows check separately.
  Expect("GET", Join(TokenRows(read(media)),
                     {
                         {"plain", read(media), 200, ""},
                         {"gone", read(media), 403, "unknown member"},
                         {"plain", read(own), 200, ""},
                         {"plain", read("/authorities/accounts/0.gate/groups/0.gate.g1.json"), 200, ""},
                         {"plain", read("/authorities/accounts/0.gate/account.json"), 200, ""},
                         {"plain", read(others), 403, others + " is protected"},
                         {"plain", read(around), 403, around + " is protected"},
                         {"plain", read("/authorities/accounts/0.gate/groups/0.gate.g2.json"), 403,
                          "/authorities/accounts/0.gate/groups/0.gate.g2.json is protected"},
                         // The files of the ensemble of a device the member uses.
                         {"user", read("/authorities/accounts/0.gate/ensembles/0.gate.e1.json"), 200, ""},
                         {"user", read("/authorities/accounts/0.gate/devices/0.gate.d1.json"), 200, ""},
                         {"plain", read("/authorities/accounts/0.gate/devices/0.gate.d1.json"), 403,
                          "/authorities/accounts/0.gate/devices/0.gate.d1.json is protected"},
                         // Inside the zone a bad token is only told the path is protected.
                         {"", read(own), 403, own + " is protected"},
                         {"off", read("/authorities/accounts/0.gate/members/off.json"), 403,
                          "/authorities/accounts/0.gate/members/off.json is protected"},
                         // The zone knows no internal exception.
                         {"internal", read(others), 403, others + " is protected"},
                         {"super", read(media), 200, ""},
                         {"plain", read("/authorities"), 403, "/authorities is protected"},
                         // Outside the repository altogether.
                         {"internal", read("/../elsewhere/x.json"), 403, "/../elsewhere/x.json is protected"},
                     }));
}

TEST_F(AccessGatesTest, MemberCanWriteRepository) {
  auto write = [](const std::string& path) { return "/write/x?path=" + path; };
  // Two kinds of refusal occur in this table: this one for trees where the member lacks the right,
  // and "is protected" for files under /authorities, which even an internal member cannot write
  // here.
  auto forbidden = [](const std::string& path) {
    return "Upload to \"" + path +
           "\" is forbidden. Member must have the permission: \"canUpload\" or be internal, or upload in its "
           "private folders";
  };
  // A catalogs path, because "holder" may write there. The media tree differs from the upload
  // gate: "plain" passes there for /stocks/media/@plain and is refused here for the same path.
  const std::string media = "/stocks/catalogs/shop/o/a.mp3";
  const std::string others = "/authorities/accounts/0.gate/members/user.json";
  // This path and the next separate the canUpload right from internal status: "holder" is refused
  // on both and "internal" passes on both.
  const std::string templates = "/dynamic/tpl/pages/x/page.html";
  const std::string configuration = "/fleets/configurations/shop/p/_default.json";
  Expect("POST", Join(TokenRows(write(media)),
                      {
                          {"plain", write(media), 403, forbidden(media)},
                          {"holder", write(media), 200, ""},
                          {"holder", write("/stocks/lists/shop/o/l.json"), 200, ""},
                          {"holder", write("/stocks/artworks/shop/x/a.jpg"), 200, ""},
                          {"holder", write("/stocks/resources/a/b/c/d.css"), 200, ""},
                          // Record files are written by the routes that edit records only.
                          {"holder", write("/authorities/accounts/0.gate/members/holder.json"), 403,
                           "/authorities/accounts/0.gate/members/holder.json is protected"},
                          {"holder", write("/authorities/accounts/0.gate/groups/0.gate.g1.json"), 403,
                           "/authorities/accounts/0.gate/groups/0.gate.g1.json is protected"},
                          {"internal", write("/authorities/accounts/0.gate/account.json"), 403,
                           "/authorities/accounts/0.gate/account.json is protected"},
                          {"holder", write(others), 403, others + " is protected"},
                          // Templates, configurations and other trees: internal members only.
                          {"holder", write(templates), 403, forbidden(templates)},
                          {"holder", write(configuration), 403, forbidden(configuration)},
                          {"holder", write("/stocks/packages/a/b/p.tar"), 403, forbidden("/stocks/packages/a/b/p.tar")},
                          {"internal", write(templates), 200, ""},
                          {"internal", write(configuration), 200, ""},
                          // The private zone is the one right below a member tree.
                          {"plain", write("/stocks/catalogs/@plain/o/a.mp3"), 200, ""},
                          {"plain", write("/stocks/lists/@plain/o/l.json"), 200, ""},
                          {"plain", write("/stocks/media/@plain/o/a.mp3"), 403, forbidden("/stocks/media/@plain/o/a.mp3")},
                          {"plain", write("/dynamic/tpl/@plain/o/a.html"), 403, forbidden("/dynamic/tpl/@plain/o/a.html")},
                          {"plain", write("/stocks/catalogs/x/@plain/o/a.mp3"), 403,
                           forbidden("/stocks/catalogs/x/@plain/o/a.mp3")},
                          {"internal", write(media), 200, ""},
                          {"super", write(media), 200, ""},
                          {"gone", write("/stocks/catalogs/@NoUID/o/a.mp3"), 403, "unknown member"},
                      }));
}

// Sends each address to three gates, use, remote control and either, and states the expected
// refusal for each, so a difference between them shows up in one row.
TEST_F(AccessGatesTest, DeviceGates) {
  struct DeviceRow {
    std::string who, gidDid;
    std::string use, control, either;  // refusal texts, empty when passing
  };
  const std::string d1 = "0.gate.g1-0.gate.d1";
  // The device is fixed to d1, so this helper fits only rows that address that device. The mid is
  // the one in the token, or NoUID for a member who is not in the registry.
  auto notAllowed = [](const std::string& mid, const std::string& what) {
    return "member " + mid + "is not allowed to " + what + " the device 0.gate.d1";
  };
  // Expected for "plain" on an id that no device has. "holder" passes on the very same address,
  // because canUseVirtualInstances admits ids without a record within the member's own account.
  const std::string missing = "unexisting device (GidDid:{0.gate.g1 0.gate.dX})";
  // Here the two ids are joined by a dash, whereas the refusal for a missing device separates them
  // with a space inside braces. Both forms are compared literally.
  const std::string outside = "Multi admin is not allowed to control device (GidDid:0.gate.g2-0.gate.d2)";
  std::vector<DeviceRow> rows = {
      {"", d1, "invalid Token. Error:token not found", "invalid Token. Error:token not found",
       "invalid Token. Error:token not found"},
      {"bad", d1, badTokenError, badTokenError, badTokenError},
      {"off", d1, "member is deactivated", "member is deactivated", "member is deactivated"},
      {"plain", d1, notAllowed("plain", "use"), notAllowed("plain", "remote control"),
       notAllowed("plain", "remote control or use")},
      {"user", d1, "", notAllowed("user", "remote control"), ""},
      {"ctl", d1, notAllowed("ctl", "use"), "", ""},
      {"internal", d1, "", "", ""},
      {"super", "0.gate.g2-0.gate.d2", "", "", ""},
      {"plain", "0.gate.g1-0.gate.dX", missing, missing, missing},
      {"holder", "0.gate.g1-0.gate.dX", "", "", ""},
      // A multi-account admin passes on the groups of its universe without the lists...
      {"multi", d1, "", "", ""},
      {"multi", "0.gate.g1-0.gate.dX", "", "", ""},
      // ...and is refused outside it, even on a device that lists it.
      {"multi", "0.gate.g2-0.gate.d2", outside, outside, outside},
      {"gone", d1, notAllowed("NoUID", "use"), notAllowed("NoUID", "remote control"),
       notAllowed("NoUID", "remote control or use")},
  };
  // Hostile addresses: each is answered as a missing device to every member but the
  // internal ones, which pass at once (the bodies look the device up by its group).
  auto none = [](const std::string& gid, const std::string& did) {
    return "unexisting device (GidDid:{" + gid + " " + did + "})";
  };
  struct Hostile {
    std::string who, gid, did;
  };
  // Each pair would pass if the gate checked its halves separately. For example "multi" has g1 in
  // its universe and is listed on d2, but d2 belongs to g2, so "0.gate.g1-0.gate.d2" has to be
  // answered as a missing device.
  const std::vector<Hostile> hostile = {
      // A device of another group, named with a group of the universe or the member's own.
      {"multi", "0.gate.g1", "0.gate.d2"},
      {"holder", "0.gate.g1", "0.gate.d2"},
      {"user", "0.gate.g2", "0.gate.d1"},
      // A virtual instance outside the member's own account.
      {"holder", "0.twin.g1", "0.twin.dX"},
      {"holder", "0.nope.g1", "0.nope.dX"},
      // Ids that are no record's name.
      {"holder", "0.gate.g1", ".x"},
      {"holder", "0.gate.g1", ".."},
      {"multi", "0.gate.g1", ".."},
  };
  for (const auto& h : hostile) {
    const std::string text = none(h.gid, h.did);
    // One text serves all three gates. For the first entry it is "unexisting device
    // (GidDid:{0.gate.g1 0.gate.d2})".
    rows.push_back({h.who, h.gid + "-" + h.did, text, text, text});
  }
  // Members of another account with the same ids pass nothing here.
  rows.push_back({"twin-user", d1, notAllowed("user", "use"), notAllowed("user", "remote control"),
                  notAllowed("user", "remote control or use")});
  rows.push_back({"twin-ctl", d1, notAllowed("ctl", "use"), notAllowed("ctl", "remote control"),
                  notAllowed("ctl", "remote control or use")});
  // Their own account's virtual instances stay open to them.
  rows.push_back({"twin-holder", "0.twin.g1-0.twin.dX", "", "", ""});
  // The device is in g1, not in g2, and still the internal member passes: for it the gates do not
  // compare the group with the device.
  rows.push_back({"internal", "0.gate.g2-0.gate.d1", "", "", ""});
  for (const auto& row : rows) {
    // The status follows from the text: an empty one means 200 and the passed body, anything else
    // 403.
    Expect("GET", {{row.who, "/use/" + row.gidDid, row.use.empty() ? 200 : 403, row.use},
                   {row.who, "/control/" + row.gidDid, row.control.empty() ? 200 : 403, row.control},
                   {row.who, "/either/" + row.gidDid, row.either.empty() ? 200 : 403, row.either}});
  }
}

TEST_F(AccessGatesTest, MemberCanEditEnsemble) {
  const std::string e1 = "/ensemble/0.gate.g1/0.gate.e1";
  const std::string refusal =
      "You must be ensemble admin, an internal crew, or a multi-account admin to be able to edit this ensemble.";
  // Fetched from the storage with the ids of the row below, so the answer must carry the storage's
  // own error. It comes with 404, while a token refusal is 401 and a lack of rights 403.
  const std::string missing = SharedAccountStorage().GetEnsemble("0.gate.g1", "0.gate.eX").second.Text();
  ASSERT_FALSE(missing.empty());
  Expect("PUT", Join(TokenRows(e1, 401), {
                                             {"plain", e1, 403, refusal},
                                             {"eadmin", e1, 200, ""},
                                             {"plain", "/ensemble/0.gate.g1/0.gate.eX", 404, missing},
                                             {"multi", e1, 200, ""},
                                             {"multi", "/ensemble/0.gate.g2/0.gate.e2", 403, refusal},
                                             {"internal", "/ensemble/0.gate.g2/0.gate.e2", 200, ""},
                                             {"super", e1, 200, ""},
                                             {"gone", e1, 403, refusal},
                                             {"twin-eadmin", e1, 403, refusal},
                                         }));
}

TEST_F(AccessGatesTest, MemberCanEditMid) {
  const std::string user = "/member/0.gate.g1-user";
  const std::string other = "/member/0.gate.g2-other";
  const std::string cannot = "editor can't edit this member";
  // Both lookups are made to fail on purpose, to learn their texts. A missing member is answered
  // with 404, but a member whose group is missing with 401, because "stray" exists and only the
  // group behind it cannot be found.
  const std::string missingMember = SharedAccountStorage().GetMember({"0.gate.g1", "nobody"}).second.Text();
  const std::string missingGroup = SharedAccountStorage().GetGroup("0.gate.g9").second.Text();
  ASSERT_FALSE(missingMember.empty());
  ASSERT_FALSE(missingGroup.empty());
  // The table walks up the levels: a member may edit itself, gadmin reaches g1 but not g2, and
  // aadmin reaches g2 through the account. The universe of "multi" gives it the same reach as
  // gadmin here.
  Expect("PUT", Join(TokenRows(user, 401), {
                                               {"plain", user, 401, cannot},
                                               {"plain", "/member/0.gate.g1-plain", 200, ""},
                                               {"gadmin", user, 200, ""},
                                               {"gadmin", other, 401, cannot},
                                               {"aadmin", other, 200, ""},
                                               {"multi", user, 200, ""},
                                               {"multi", other, 401, cannot},
                                               {"plain", "/member/0.gate.g1-nobody", 404, missingMember},
                                               {"plain", "/member/0.gate.g9-stray", 401, missingGroup},
                                               {"internal", other, 200, ""},
                                               {"super", other, 200, ""},
                                               {"gone", user, 401, cannot},
                                               // Same ids, another account.
                                               {"twin-user", user, 401, cannot},
                                               {"twin-gadmin", user, 401, cannot},
                                               {"twin-aadmin", other, 401, cannot},
                                           }));
}

TEST_F(AccessGatesTest, MemberEditRuleRenewsAnAgeingTokenCookie) {
  // The clock stands 8 * 24 = 192 hours in the past, so NewToken makes a token that is already
  // eight days old. No waiting is needed, and the server goes on using its own time.
  ManualClock eightDaysAgo(std::chrono::system_clock::now() - std::chrono::hours(8 * 24));
  const Token old = NewToken(GidMid{"0.gate.g1", "plain"}, eightDaysAgo);
  auto renewed = Call("PUT", "", "/member/0.gate.g1-plain", old);
  EXPECT_EQ(renewed.Status, 200);
  // The old token still passes, and the answer brings a replacement cookie. The second call uses a
  // token made moments ago by the fixture and must bring none, so renewal depends on age and does
  // not happen on each request.
  EXPECT_NE(renewed.Header.Get("Set-Cookie").find("zelvo-token="), std::string::npos);
  auto fresh = Call("PUT", "", "/member/0.gate.g1-plain", tokens.at("plain"));
  EXPECT_EQ(fresh.Status, 200);
  EXPECT_EQ(fresh.Header.Get("Set-Cookie"), "");
}

TEST_F(AccessGatesTest, ControlAccountAdminPrivileges) {
  // The refusal for lack of rights names the caller by group, mid and address. An account that
  // does not exist is refused even to the internal member, so being internal does not skip the
  // lookup.
  const std::string own = "/account/0.gate";
  Expect("GET", Join(TokenRows(own), {
                                         {"plain", own, 403, "0.gate.g1-plain plain@gate.example is not account admin"},
                                         {"aadmin", own, 200, ""},
                                         {"aadmin", "/account/0.nope", 403, "unexisting account"},
                                         {"internal", own, 200, ""},
                                         {"internal", "/account/0.nope", 403, "unexisting account"},
                                         {"super", own, 200, ""},
                                         {"gone", own, 403, "unknown member"},
                                         {"twin-aadmin", own, 403,
                                          "0.twin.g1-aadmin aadmin@gate.example is not account admin"},
                                     }));
}

TEST_F(AccessGatesTest, ControlProgramPrivileges) {
  // Neither internal status nor being the super-administrator replaces the right here. "off" holds
  // the same rights as "holder" and is still refused, through the shared rows.
  const std::string refusal = "program's privileges are required";
  Expect("POST", Join(TokenRows("/program"), {
                                                 {"plain", "/program", 403, refusal},
                                                 {"holder", "/program", 200, ""},
                                                 // The right is needed by internal members too.
                                                 {"internal", "/program", 403, refusal},
                                                 {"super", "/program", 403, refusal},
                                                 {"gone", "/program", 403, refusal},
                                             }));
}

TEST_F(AccessGatesTest, MemberCanEditLid) {
  // Without creation an unknown list gets the same answer as a list of someone else, so "Lnew" and
  // "Luser" differ only in the id the text quotes.
  auto refusal = [](const std::string& lid) { return "the current member is not empowered to edit the list: " + lid; };
  Expect("PUT", Join(TokenRows("/list/Lplain"), {
                                                    {"plain", "/list/Lplain", 200, ""},
                                                    {"plain", "/list/Luser", 403, refusal("Luser")},
                                                    {"plain", "/list/Lnew", 403, refusal("Lnew")},
                                                    {"internal", "/list/Luser", 200, ""},
                                                    {"super", "/list/Luser", 200, ""},
                                                    {"gone", "/list/Lplain", 403, refusal("Lplain")},
                                                }));
  // With creation allowed an id no list has yet passes for any member, an existing
  // list only for those who may edit it.
  Expect("POST", Join(TokenRows("/list/Lnew"), {
                                                   {"plain", "/list/Lnew", 200, ""},
                                                   {"user", "/list/Luser", 200, ""},
                                                   {"plain", "/list/Luser", 403, refusal("Luser")},
                                                   {"internal", "/list/Luser", 200, ""},
                                                   {"gone", "/list/Lnew", 403, "unknown member"},
                                               }));
}

TEST_F(AccessGatesTest, MemberCanSendCommandToTarget) {
  // Targets are written as they travel in the URL, so blanks appear as %20. The first row arrives
  // as " 0.gate.g1.d1 , 0.gate.g1 ", becomes "0.gate.g1.d1,0.gate.g1" without blanks, and both
  // parts name group 0.gate.g1, which the universe of "multi" holds.
  auto send = [](const std::string& target) { return "/send?target=" + target; };
  auto identify = [](const std::string& target) { return "/identify?target=" + target; };
  // Group g7 is outside the universe of "multi" as well, yet the row expects this text, so the
  // group is looked up before the universe is consulted. The internal member has no universe check
  // but still needs the group to exist.
  const std::string missingGroup = SharedAccountStorage().GetGroup("0.gate.g7").second.Text();
  const std::string missingAccountGroup = SharedAccountStorage().GetGroup("0.nope.g1").second.Text();
  ASSERT_FALSE(missingGroup.empty());
  // Each sub-target has to pass, so one bad entry refuses the whole list. A trailing comma leaves
  // an empty last entry, which is invalid, whereas a target made of blanks alone is reported as
  // void.
  Expect("POST", Join(TokenRows(send("0.gate.g1")),
                      {
                          // Blanks are removed; a sub-target names the group of its first three parts.
                          {"multi", send("%200.gate.g1.d1%20,%200.gate.g1%20"), 200, ""},
                          {"multi", send("0.gate.g1,0.gate.g2"), 403, "user universe does not contain: 0.gate.g2"},
                          {"plain", send("0.gate.g1"), 403, "user universe does not contain: 0.gate.g1"},
                          {"multi", send("0.gate"), 403, "invalid sub-target: 0.gate"},
                          {"multi", send("0.gate.g1,"), 403, "invalid sub-target: "},
                          {"multi", send("%20%20"), 403, "void target"},
                          {"multi", send("0.gate.g7"), 403, missingGroup},
                          {"internal", send("0.gate.g2,0.super.admin"), 200, ""},
                          {"internal", send("0.nope.g1"), 403, missingAccountGroup},
                          {"super", send("0.gate.g2"), 200, ""},
                          {"gone", send("0.gate.g1"), 403, "user universe does not contain: 0.gate.g1"},
                      }));
  // Without strict mode the gate does not weigh the target: "multi" is refused even for a group of
  // its universe, and internal members pass with "anything". The check for a void target still
  // comes first, as the "%20" row shows.
  const std::string strictOnly = "external user can only send commands using strict mode";
  Expect("POST", Join(TokenRows(identify("x")), {
                                                    {"multi", identify("0.gate.g1"), 403, strictOnly},
                                                    {"plain", identify("x"), 403, strictOnly},
                                                    {"plain", identify("%20"), 403, "void target"},
                                                    {"internal", identify("anything"), 200, ""},
                                                    {"super", identify("anything"), 200, ""},
                                                    {"gone", identify("x"), 403, strictOnly},
                                                }));
}

TEST_F(AccessGatesTest, MemberIsInternalVerdict) {
  // The shared token rows do not fit here, because this gate gives a missing and an unreadable
  // token the same text as a member who is not internal.
  Expect("GET", {
                    {"", "/verdict/internal", 403, "member is not internal"},
                    {"bad", "/verdict/internal", 403, "member is not internal"},
                    // An internal member that is deactivated gets its extraction error with 200.
                    {"off", "/verdict/internal", 200, "member is deactivated"},
                    {"plain", "/verdict/internal", 403, "member is not internal"},
                    {"internal", "/verdict/internal", 200, ""},
                    {"super", "/verdict/internal", 200, ""},
                    {"gone", "/verdict/internal", 403, "member is not internal"},
                });
}

TEST_F(AccessGatesTest, AcceptableAuthoritiesPathsInOrder) {
  auto r = http::Request::New("GET", "/x");
  // The token is sent bare, without "Bearer ", so this also shows that the extraction accepts that
  // form.
  r.Header.Set("Authorization", tokens.at("user"));
  const std::string accounts = repo.Path() + "/authorities/accounts/0.gate";
  // The order is part of the expectation: the member's own file, then devices, ensembles, groups
  // and the account. Device d1 is there because its Authorized list names "user", and ensemble e1
  // because it holds d1.
  EXPECT_EQ(AcceptableAuthoritiesPaths(r, {}), (std::vector<std::string>{
                                                   accounts + "/members/user.json",
                                                   accounts + "/devices/0.gate.d1.json",
                                                   accounts + "/ensembles/0.gate.e1.json",
                                                   accounts + "/groups/0.gate.g1.json",
                                                   accounts + "/account.json",
                                               }));
  auto anonymous = http::Request::New("GET", "/x");
  EXPECT_TRUE(AcceptableAuthoritiesPaths(anonymous, {}).empty());
  // A route parameter that is no plain id adds no path.
  http::Params params;
  // The route's ids take the place of the token's, so plain's own member file is missing from the
  // result too. The ".." drops just the member path, while the group and account files stay.
  params.Add("Gid-Mid", "0.gate.g1-..");
  auto named = http::Request::New("GET", "/x");
  named.Header.Set("Authorization", tokens.at("plain"));
  EXPECT_EQ(AcceptableAuthoritiesPaths(named, params), (std::vector<std::string>{
                                                           accounts + "/groups/0.gate.g1.json",
                                                           accounts + "/account.json",
                                                       }));
  // A route that names another account's group gives none of that account's files to a
  // member whose id it happens to use too.
  http::Params twinGroup;
  twinGroup.Add("Gid", "0.twin.g1");
  EXPECT_TRUE(AcceptableAuthoritiesPaths(named, twinGroup).empty());
}

TEST(AlwaysAuthorize, GrantsEveryContext) {
  // Uses no fixture, since the function is handed a Sec directly. The two cases are an empty
  // context and one that names a member, and the answer must not depend on which it gets.
  EXPECT_TRUE(AlwaysAuthorize()(NoSec()));
  Sec sec = NoSec();
  sec.ReqMid = "m1";
  EXPECT_TRUE(AlwaysAuthorize()(sec));
}

}  // namespace
}  // namespace zelvoh::com
