// The service object: folder operations, preflight, the journal's opening record and the
// service router.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "service/process_state.h"
#include "support/temp_dir.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "channel/gauges.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/token.h"
#include "com/lists/public_runtime.h"
#include "com/lists/transactions_storage.h"
#include "http/response_recorder.h"
#include "service/absent_handler.h"
#include "service/preflight_sources.h"
#include "service/published_vars.h"
#include "service/zelvo.h"

namespace fs = std::filesystem;
using namespace zelvoh;

namespace {

// Drives a Zelvo object in two ways. Tests on the Service fixture mostly point the process-wide
// repository paths at a temporary folder, call the object directly and compare files, gauges,
// journal records or the exact list of preflight messages. The ServiceRouter fixture replaces the
// handlers with ones that write their own name, so a response body tells which route was taken.
// Repository paths, key sets, accounts and the shared preflight hooks are process state, so each
// test sets what it needs before the call that reads it.
const std::string kSkulls = " ☠️💀☠️💀☠️💀️";

using zelvoh::testing::TempDir;

// Every test puts back what it changed in the process.
class Service : public ::testing::Test {
  // The snapshot is taken when the fixture is built, before the test body runs, and is put back
  // after the body's locals, the temporary folder among them, are gone.
  zelvoh::testing::ProcessStateGuard restored_;
};

// Fresh key sets and one account in the process registry: group "0.svc.g1" with the
// program "p1"; members "boss" (internal), "m1", "m2" (deactivated) and "m3", whose group
// "0.svc.gX" does not exist.
void StoreRegistry() {
  com::SharedDurableCoder = com::NewRandomCoder().first;
  com::DurableCoder = com::NewRandomCoder().first;
  com::Account account;
  account.AccTid = "0.svc";
  com::Group group;
  group.Gid = "0.svc.g1";
  group.AccTid = "0.svc";
  group.Name = "Shop";
  group.ProgramId = "p1";
  std::vector<com::Member> members(4);
  const char* mids[] = {"boss", "m1", "m2", "m3"};
  for (size_t i = 0; i < members.size(); i++) {
    members[i].Gid = "0.svc.g1";
    members[i].Mid = mids[i];
  }
  members[0].IsInternal = true;
  members[2].Deactivated = true;
  // Overrides the group set in the loop: the member stays in the account but points at a group
  // that is not stored, which preflight has to report.
  members[3].Gid = "0.svc.gX";
  auto [data, err] = com::NewAccountDataFrom(account, {group}, {}, members, {});
  // ASSERT_FALSE returns from this helper alone, so a calling test goes on after a failure here;
  // it also requires the helper to return void.
  ASSERT_FALSE(err) << err.Text();
  com::SharedAccountStorage().StoreAccountData(data);
}

TEST_F(Service, VerifyPathCases) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  // The "/./" must disappear from the result: the verified path comes back in its normal form, not
  // as it was given.
  auto [path, err] = service::VerifyPath(tmp.path().string() + "/./file");
  EXPECT_FALSE(err);
  EXPECT_EQ(path, (tmp.path() / "file").string());
  auto [missing, missingErr] = service::VerifyPath((tmp.path() / "nope").string());
  EXPECT_TRUE(missingErr);
  // A path that does not exist gives an error and an empty string, so a caller cannot go on with
  // the unverified name.
  EXPECT_EQ(missing, "");
}

TEST_F(Service, ConfigurationRepositoryAndTmpFolder) {
  TempDir tmp;
  service::Zelvo z;
  auto conf = tmp.path() / "conf";
  z.CreateConf(conf.string());
  // Masking with perms::all drops the set-id and sticky bits, so the comparison is with mode 0700
  // alone. The files below must be 0600, closed to group and others.
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {".coder.durable", ".coder", ".coder.previous"}) {
    EXPECT_EQ(fs::file_size(conf / name), 88u) << name;
    EXPECT_EQ(fs::status(conf / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // An existing folder is left as it is.
  fs::remove(conf / ".coder");
  z.CreateConf(conf.string());
  EXPECT_FALSE(fs::exists(conf / ".coder"));

  // The parent "a" does not exist yet, so CreateRepository has to create the missing folders above
  // the repository too.
  auto repo = tmp.path() / "a" / "repository";
  z.CreateRepository(repo.string());
  EXPECT_TRUE(fs::is_directory(repo));
  fs::create_directories(repo / "tmp" / "inner");
  std::ofstream(repo / "keep") << "x";
  // Cleaning empties tmp, nested folders included, but keeps tmp itself and leaves its neighbours
  // in the repository alone.
  z.CleanRepositoryTmpFolder(repo.string());
  EXPECT_TRUE(fs::is_directory(repo / "tmp"));
  EXPECT_TRUE(fs::is_empty(repo / "tmp"));
  EXPECT_TRUE(fs::exists(repo / "keep"));
}

TEST_F(Service, PreflightOfARepositoryWithoutMembers) {
  TempDir tmp;
  com::SetRepositoryPaths(tmp.path().string());
  service::Zelvo z;
  auto blocking = z.Preflight("", true);
  // The whole vector is compared, so any further message would fail the test as well.
  EXPECT_EQ(blocking, std::vector<std::string>{"OFFLINE ⛔️ Helper does not have any member" + kSkulls});
}

TEST_F(Service, MemberGaugesFollowTheActivities) {
  TempDir tmp;
  com::SetRepositoryPaths(tmp.path().string());
  service::Zelvo z;
  z.Preflight("", true);  // creates the member activities store
  // One hello from one member and device is what the active gauge counts below; the total stays at
  // 0, as a hello does not add a member.
  com::SharedHellosStorage().RegisterHello("0.gauge-member", "0.gauge-device");
  z.StoreUserActivity();
  const std::string text = channel::SharedGaugeRegistry().Text();
  // The newline after the value is part of the match: without it, "active_users 1" would also be
  // found in "active_users 10".
  EXPECT_NE(text.find("# TYPE active_users gauge\nactive_users 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE total_users gauge\ntotal_users 0\n"), std::string::npos) << text;
}

TEST_F(Service, PreflightExaminesEachActiveMemberThroughTheSlots) {
  TempDir tmp;
  com::SetRepositoryPaths(tmp.path().string());
  StoreRegistry();
  service::Zelvo z;
  // Preflight returns its messages in pieces, each an element of its own, so the expected lists
  // repeat the pieces in order.
  std::vector<std::string> g1 = {"OFFLINE ⛔️️ group: unexisting player configuration",
                                 "OFFLINE ⛔️ no list found for the group", "0.svc.g1"};
  // The program error comes once, ahead of the members, although two examined members share the
  // group. The group's pieces are repeated for each of them: 1 + 3 + 3 + 5 = 12 elements in all.
  std::vector<std::string> expected = {
      "⛔️ Group program is not valid: no program language in this build to parse the program " +
      com::RepositoryPath + "/stocks/programsp1" + kSkulls};
  expected.insert(expected.end(), g1.begin(), g1.end());  // boss
  expected.insert(expected.end(), g1.begin(), g1.end());  // m1; m2 is deactivated
  for (const char* part : {"OFFLINE ⛔️️ member:", "m3", "gid:", "0.svc.gX", "unexisting group 0.svc.gX"}) {
    expected.push_back(part);
  }
  EXPECT_EQ(z.Preflight("", true), expected);

  // Installed sources and a runtime with lists change the verdicts.
  struct Sources : service::PreflightSources {
    // An empty Error is success, so the program message of the first run must be gone from the
    // second.
    Error ParseProgram(const com::Pid&) override { return Error(); }
    Result<std::string> ConfigurationPath(const com::Gid&, const std::string&, const std::string&) override {
      return {"/conf/p.json", Error()};
    }
  } sources;
  struct Runtime : com::PublicRuntime {
    void ListHasBeenUpdated(const com::List&) override {}
    com::PidS ListIsReferencedBy(const com::List&) override { return {}; }
    // The error text given here must come back as the last piece of the group message, in place of
    // "no list found for the group".
    Result<com::Lists> ListsForGroup(const com::Group&) override { return {com::Lists(), Error("no runtime")}; }
  } runtime;
  // Both setters receive the address of a local object, so the pointers are cleared straight after
  // the call, before the comparison and before the objects go out of scope.
  service::SetSharedPreflightSources(&sources);
  com::SetSharedPublicRuntime(&runtime);
  auto blocking = z.Preflight("", true);
  service::SetSharedPreflightSources(nullptr);
  com::SetSharedPublicRuntime(nullptr);
  std::vector<std::string> g1Runtime = {"OFFLINE ⛔️️ group:", "0.svc.g1", "Shop", "error:", "no runtime"};
  expected = g1Runtime;
  expected.insert(expected.end(), g1Runtime.begin(), g1Runtime.end());
  for (const char* part : {"OFFLINE ⛔️️ member:", "m3", "gid:", "0.svc.gX", "unexisting group 0.svc.gX"}) {
    expected.push_back(part);
  }
  EXPECT_EQ(blocking, expected);
}

TEST_F(Service, PreflightRequiresThreeQuartersOfEachListsMediaFiles) {
  TempDir tmp;
  com::SetRepositoryPaths(tmp.path().string());
  StoreRegistry();
  // Creates the parent folders first, since an ofstream does not create them and would fail
  // without a word.
  auto write = [&](const std::string& relative, const std::string& content) {
    fs::create_directories((tmp.path() / relative).parent_path());
    std::ofstream(tmp.path() / relative) << content;
  };
  // Normalized media: 8 good files, one too small.
  for (int i = 0; i < 8; i++) write("stocks/catalogs/cat/n/t" + std::to_string(i) + ".m4a", "0123456789abcdef");
  // The good files hold 16 bytes and this one 7, so a file that exists can still fail to count.
  write("stocks/catalogs/cat/n/t8.m4a", "7 bytes");
  auto listOf = [](const std::string& name, int first, int count) {
    com::List l;
    l.Lid = name;
    l.Name = name;
    l.Access = "/" + name + ".json";
    for (int i = 0; i < count; i++) {
      com::ListTrack t;
      // Tracks name an mp3 under "o", while the files written above are m4a under "n": preflight
      // must translate /cat/o/t0.mp3 into stocks/catalogs/cat/n/t0.m4a to find one.
      t.Access = "/cat/o/t" + std::to_string(first + i) + ".mp3";
      // Both maps get the same track under the same position, counted from 0, so the list is
      // consistent whichever of them is read.
      l.Tracks[i] = t;
      l.AllTracks[i] = t;
    }
    return l;
  };
  struct Sources : service::PreflightSources {
    Error ParseProgram(const com::Pid&) override { return Error(); }
    Result<std::string> ConfigurationPath(const com::Gid&, const std::string&, const std::string&) override {
      return {"/conf/p.json", Error()};
    }
  } sources;
  struct Runtime : com::PublicRuntime {
    com::Lists lists;
    void ListHasBeenUpdated(const com::List&) override {}
    com::PidS ListIsReferencedBy(const com::List&) override { return {}; }
    // Answers with the same lists for any group, so each examined member of the existing group
    // meets all three.
    Result<com::Lists> ListsForGroup(const com::Group&) override { return {lists, Error()}; }
  } runtime;
  // Three quarters are rounded down: 10 tracks need 7 files, as 7.5 loses its fraction. This list
  // has t0 to t9, of which t8 is too small and t9 is absent, leaving 8.
  runtime.lists.push_back(listOf("eight", 0, 10));  // t0..t7 valid: 8 of 10 passes
  runtime.lists.push_back(listOf("six", 2, 10));    // t2..t7 valid: 6 of 10 blocks
  // A single track needs 0 files after rounding down, so a list with no media at all does not
  // block.
  runtime.lists.push_back(listOf("one", 20, 1));    // nothing valid, 0 required
  service::SetSharedPreflightSources(&sources);
  com::SetSharedPublicRuntime(&runtime);
  service::Zelvo z;
  auto blocking = z.Preflight("", true);
  service::SetSharedPreflightSources(nullptr);
  com::SetSharedPublicRuntime(nullptr);
  // Only the list that falls short is reported, with the count found, the count required and the
  // number of tracks. It appears once for each examined member of the group.
  std::vector<std::string> six = {"OFFLINE ⛔️️ list", "six", "(", "/six.json", ") we have found:", "6",
                                  " tracks files. We require at least ", "7", "/", "10"};
  std::vector<std::string> expected = six;                 // boss
  expected.insert(expected.end(), six.begin(), six.end());  // m1
  for (const char* part : {"OFFLINE ⛔️️ member:", "m3", "gid:", "0.svc.gX", "unexisting group 0.svc.gX"}) {
    expected.push_back(part);
  }
  EXPECT_EQ(blocking, expected);
}

TEST_F(Service, TheJournalOpensWithDidStart) {
  TempDir tmp;
  com::SetRepositoryPaths(tmp.path().string());
  com::DurableCoder = com::NewRandomCoder().first;
  ::setenv("ZELVOH_SUPER_ADMIN_MID", "sa", 1);
  service::Zelvo z;
  EXPECT_FALSE(z.StartTransaction());
  ::unsetenv("ZELVOH_SUPER_ADMIN_MID");
  // The file name is "start.", the initiator's id and ".trs", so the value "sa" set in the
  // environment gives start.sa.trs.
  auto [records, err] = com::TransactionsFromFile((tmp.path() / "transactions" / "start.sa.trs").string());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(records.size(), 1u);
  const auto& t = records[0];
  EXPECT_EQ(t.Nature, "DidStart");
  EXPECT_EQ(t.ObjectUID, "start");
  EXPECT_EQ(t.TypeOfObject, "Origin");
  EXPECT_EQ(t.Sec.ReqGid, "0.super.admin");
  EXPECT_EQ(t.Sec.ReqAcctId, "0.super");
  EXPECT_EQ(t.Sec.Host, "N/A");
  // The detail is itself a JSON text stored as a string, so it needs a parse of its own.
  auto version = nlohmann::ordered_json::parse(t.GetDetailString("version"));
  EXPECT_EQ(version["major"], 1);
  EXPECT_EQ(version["name"], "Brisk Heron");
  // The record read back from the file and the first one in the process-wide list must be the same
  // transaction, not merely alike.
  EXPECT_EQ(com::SharedTransactionStorage().TransactionsList().front().UID, t.UID);
}

TEST_F(Service, WithoutSuperAdministratorTheStartJournalKeepsItsEmptyInitiatorAndBothNamesLoad) {
  TempDir tmp;
  com::SetRepositoryPaths(tmp.path().string());
  com::DurableCoder = com::NewRandomCoder().first;
  ::unsetenv("ZELVOH_SUPER_ADMIN_MID");
  const fs::path journals = tmp.path() / "transactions";
  service::Zelvo z;
  ASSERT_FALSE(z.StartTransaction());
  // With an empty initiator both dots remain: "start." followed by nothing and ".trs" gives
  // start..trs. The name with one dot must not be written.
  EXPECT_TRUE(fs::exists(journals / "start..trs"));
  EXPECT_FALSE(fs::exists(journals / "start.trs"));
  // A repository holding either name, or both: every start record is read.
  struct Row {
    const char* holding;
    size_t starts;
  } rows[] = {{"start..trs", 1}, {"start.trs", 1}, {"start.trs and start..trs", 2}};
  // The rows depend on their order, as each starts from the folder the previous one left: the
  // first uses the file written above, the second renames it, the third writes a new start..trs
  // beside it, hence 2 records.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.holding);
    if (std::string(row.holding) == "start.trs") fs::rename(journals / "start..trs", journals / "start.trs");
    if (std::string(row.holding) == "start.trs and start..trs") {
      ASSERT_FALSE(z.StartTransaction());
      EXPECT_TRUE(fs::exists(journals / "start.trs"));
    }
    auto found = com::TransactionsOn("start");
    ASSERT_EQ(found.size(), row.starts);
    for (const auto& t : found) EXPECT_EQ(t.Nature, "DidStart");
  }
}

class ServiceRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    z_.RegisterHandlers({"site.example"}, {}, {{"shop.example", "www.other.example"}}, "");
    auto named = [](const std::string& name) {
      // The name is captured by value because the handler is kept after the lambda that made it
      // has returned.
      return [name](http::ResponseWriter& w, http::Request&) { (void)w.Write(name); };
    };
    // The handlers are replaced after RegisterHandlers, so nothing that the registration installs
    // can take their place.
    z_.Authorities = named("authorities");
    z_.Fleets = named("fleets");
    z_.proofs = named("proofs");
    z_.Static = named("static");
    z_.Stocks = named("stocks");
    z_.Dynamic = named("dynamic");
    z_.debian = named("debian");
    z_.sites.Handler = named("sites");
  }
  struct Answer {
    int code;
    std::string body, location;
    int Code() const { return code; }
    const std::string& Body() const { return body; }
  };
  Answer Serve(const std::string& path, const std::string& host = "api.example", const std::string& token = "") {
    auto r = http::Request::New("GET", path);
    r.Host = host;
    // The token is sent as the whole header value, with no scheme in front; an empty one leaves
    // the header out, which is how the anonymous case is made.
    if (!token.empty()) r.Header.Set("Authorization", token);
    http::ResponseRecorder w;
    z_.ServeHTTP(w, r);
    return {w.Code(), w.Body(), w.Header().Get("Location")};
  }
  service::Zelvo z_;
};

TEST_F(ServiceRouter, HostsThenFirstPathComponent) {
  auto redirect = Serve("/x?y=1", "www.shop.example");
  EXPECT_EQ(redirect.Code(), 301);
  EXPECT_EQ(redirect.location, "https://www.other.example");
  // A site host does not claim everything: "/" goes to the sites but /fleets/x on the same host
  // goes to the fleets. Elsewhere the first path component decides, and a path that nobody claims
  // ends at the dynamic handler. The last two rows are answered by the router itself.
  struct Case {
    std::string path, host, answer;
  } cases[] = {
      {"/p/fr/FR/index.html", "www.site.example", "sites"},
      {"/", "site.example", "sites"},
      {"/fleets/x", "site.example", "fleets"},
      {"/s/x", "api.example", "fleets"},
      {"/c/x", "api.example", "dynamic"},
      {"/proofs/x", "api.example", "proofs"},
      {"/stocks/x", "api.example", "stocks"},
      {"/repository/read/x", "api.example", "stocks"},
      {"/assets/x", "api.example", "static"},
      {"/debian/x", "api.example", "debian"},
      {"/debian-security/x", "api.example", "debian"},
      {"/authorities/x", "api.example", "authorities"},
      {"/connect", "api.example", "dynamic"},
      {"/nobody/claims/this", "api.example", "dynamic"},
      {"/", "api.example", "dynamic"},
      {"/version", "api.example", "{\"version\":\"1.3.1-r\"}"},
      {"/reachable", "api.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Serve(c.path, c.host).Body(), c.answer) << c.host << c.path;
}

TEST_F(ServiceRouter, DebugIsForInternalMembersOnly) {
  // Must come before the tokens are made, as it replaces the key sets and registers the members
  // that the tokens name.
  StoreRegistry();
  service::PublishCommandLine({"zelvoh", "-port", "8972"});
  auto anonymous = Serve("/debug/vars");
  EXPECT_EQ(anonymous.Code(), 403);
  EXPECT_EQ(anonymous.Body(), "");
  // A registered member is not enough: "m1" is refused just like an anonymous caller, and only the
  // IsInternal flag sets "boss" apart.
  EXPECT_EQ(Serve("/debug/vars", "api.example", com::NewToken({"0.svc.g1", "m1"})).Code(), 403);
  auto vars = Serve("/debug/vars", "api.example", com::NewToken({"0.svc.g1", "boss"}));
  ASSERT_EQ(vars.Code(), 200);
  auto json = nlohmann::ordered_json::parse(vars.Body());
  EXPECT_EQ(json["cmdline"], nlohmann::ordered_json({"zelvoh", "-port", "8972"}));
  EXPECT_TRUE(json["memstats"].contains("HeapAlloc"));
}

TEST_F(Service, AbsentHandlersAnswer404NamingThemselves) {
  service::Zelvo z;
  z.RegisterHandlers({}, {}, {}, "");
  // Every handler is built; one that a build leaves out answers 404 naming itself.
  {
    http::ResponseRecorder w;
    auto r = http::Request::New("GET", "/later/x");
    // Calls the handler directly, without the router, so the name in the answer comes from the
    // argument and not from the path.
    service::NewAbsentHandler("later")(w, r);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "{\"message\": \"The \\\"later\\\" endpoints are not available in this build\" }");
  }
  // The administration API is built: its routes answer.
  http::ResponseRecorder apiVersion;
  auto apiVersionRequest = http::Request::New("GET", "/authorities/version");
  // The handler is called past the router but with the full path, so it must accept its own
  // prefix.
  z.Authorities(apiVersion, apiVersionRequest);
  EXPECT_EQ(apiVersion.Code(), 200);
  // The file service is built: its routes answer.
  http::ResponseRecorder version;
  auto versionRequest = http::Request::New("GET", "/stocks/version");
  z.Stocks(version, versionRequest);
  EXPECT_EQ(version.Code(), 200);
  // The player handler is built: its routes answer, an unknown short link with the
  // not-found page.
  http::ResponseRecorder reachable;
  auto probe = http::Request::New("GET", "/fleets/reachable");
  z.Fleets(reachable, probe);
  EXPECT_EQ(reachable.Code(), 200);
  http::ResponseRecorder shortLink;
  auto link = http::Request::New("GET", "/s/abc");
  z.Fleets(shortLink, link);
  EXPECT_EQ(shortLink.Code(), 404);
  // The not-found page must not show this internal name to the visitor.
  EXPECT_EQ(shortLink.Body().find("resolveShortCut"), std::string::npos);
}

}  // namespace
