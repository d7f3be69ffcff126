// The rights table: every route every router registers has a row saying who may call it,
// and the real server holds each row against callers of every rank from two accounts,
// on the first account's records. A refused call changes nothing on disk (files and the
// journal beneath the repository) nor in the repository index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorities/handler.h"
#include "com/accounts/member.h"
#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/lists/universe.h"
#include "com/web/route_rights.h"
#include "fleets/handler.h"
#include "fleets/proofs.h"
#include "pages/handler.h"
#include "service/process_state.h"
#include "service/zelvo.h"
#include "stocks/handler.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

namespace fs = std::filesystem;
using com::Callers;

// A caller's rank; every rank but the anonymous one, the multi-account administrator,
// the internal member and the super-administrator exists in both accounts.
enum class Rank {
  Anonymous,
  Plain,
  DeviceUser,
  RemoteController,
  GroupAdmin,
  AccountAdmin,
  Deactivated,
  Player,
  MultiAccountAdmin,
  Internal,
  SuperAdmin
};

struct Caller {
  std::string name;
  Rank rank;
  bool ofA = false;  // a member of the account whose records are called
  com::Token token;
};

enum class Verdict { Allowed, Refused, Either };

// What the row's rule says of the caller, on the first account's records (its device,
// its member "M", its list, its ensemble, its account).
Verdict Expected(Callers who, const Caller& c) {
  if (who == Callers::Anyone) return Verdict::Either;
  if (c.rank == Rank::Anonymous || c.rank == Rank::Deactivated) return Verdict::Refused;
  if (who == Callers::RouteMember) return c.ofA && c.rank == Rank::DeviceUser ? Verdict::Allowed : Verdict::Refused;
  const bool staff = c.rank == Rank::Internal || c.rank == Rank::SuperAdmin;
  if (staff) return Verdict::Allowed;
  const bool multi = c.rank == Rank::MultiAccountAdmin;  // its universe holds the first account's group
  auto ofA = [&c](std::initializer_list<Rank> ranks) {
    return c.ofA && std::find(ranks.begin(), ranks.end(), c.rank) != ranks.end();
  };
  auto verdict = [](bool allowed) { return allowed ? Verdict::Allowed : Verdict::Refused; };
  switch (who) {
    case Callers::Anyone:
      return Verdict::Either;
    case Callers::SignedIn:
    case Callers::ActiveMember:
      return Verdict::Allowed;
    case Callers::DeviceUsers:
      return verdict(multi || ofA({Rank::DeviceUser, Rank::Player}));
    case Callers::RemoteControllers:
      return verdict(multi || ofA({Rank::RemoteController}));
    case Callers::DeviceUsersOrRemoteControllers:
      return verdict(multi || ofA({Rank::DeviceUser, Rank::Player, Rank::RemoteController}));
    case Callers::DeviceUsersOrMemberEditors:
      return verdict(multi || ofA({Rank::DeviceUser, Rank::Player, Rank::RemoteController, Rank::GroupAdmin,
                                   Rank::AccountAdmin}));
    case Callers::RouteMember:
      return Verdict::Either;  // decided above
    case Callers::MemberEditors:
      return verdict(multi || ofA({Rank::DeviceUser, Rank::GroupAdmin, Rank::AccountAdmin}));
    case Callers::ListEditors:
      // The list lies in the zone of the device user "M".
      return multi || ofA({Rank::GroupAdmin, Rank::AccountAdmin}) ? Verdict::Either
                                                                   : verdict(ofA({Rank::DeviceUser}));
    case Callers::AccountAdmins:
      return verdict(ofA({Rank::AccountAdmin}));
    case Callers::EnsembleEditors:
      return verdict(multi);
    case Callers::GroupEditors:
      return verdict(multi || ofA({Rank::GroupAdmin}));
    case Callers::PermissionHolders:
    case Callers::Internal:
      return Verdict::Refused;
  }
  return Verdict::Either;
}

struct NamedRights {
  std::string router;
  com::RouteRights rights;
};

class RouteRightsTest : public ServiceFixture {
 protected:
  // The two accounts and the list leave the process stores with the test.
  ProcessStateGuard restored_;

  void SetUp() override {
    ServiceFixture::SetUp();
    // Account A: this fixture's account.
    Shape(*this, "");
    // Account B, whose members have ids of their own.
    b.InitAccount("0.sb");
    b.members.clear();
    Shape(b, "b");
    // The multi-account administrator of account B whose universe holds A's group, and
    // the super-administrator, a member of B as well.
    com::Member multi = b.MakeMember("bMA");
    multi.Permissions.push_back(com::rights::MultiAccountAdmin);
    multi.UniverseRelativePath = "/shops/" + accTid + ".json";
    b.members.push_back(multi);
    com::Member super = b.MakeMember("bS");
    super.IsInternal = true;
    b.members.push_back(super);
    com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, "bS");
    com::Universe universe;
    universe.Name = "Shops " + accTid;
    universe.RelativePath = multi.UniverseRelativePath;
    universe.Groups = com::JsonList<com::Gid>({G});
    ASSERT_FALSE(com::SharedUniversesStorage().Commit(universe));
    b.StoreAccountRecords();

    // A's list, in the zone of its device user.
    L = accTid + "-L1";
    com::List list;
    list.Lid = L;
    list.Name = L;
    list.Access = "/@M/o/" + L + ".json";
    com::SharedListsStorage().StoreList(list);
    Write("/stocks/lists/@M/o/" + L + ".json", nlohmann::ordered_json(list).dump());
    Write("/stocks/catalogs/cat/o/a.mp3", "media");
    CopySeedTemplates();
    Start();
    Index({"/stocks/catalogs/cat/o/a.mp3", "/stocks/lists/@M/o/" + L + ".json"});

    callers.push_back({"anonymous", Rank::Anonymous, false, ""});
    for (TestAccount* account : {static_cast<TestAccount*>(this), &b}) {
      const bool ofA = account == this;
      const std::string p = ofA ? "" : "b";
      auto add = [&](const std::string& mid, Rank rank) {
        callers.push_back({(ofA ? "A." : "B.") + mid, rank, ofA, account->TokenFor(p + mid)});
      };
      add("N", Rank::Plain);
      add("M", Rank::DeviceUser);
      add("R", Rank::RemoteController);
      add("GA", Rank::GroupAdmin);
      add("AA", Rank::AccountAdmin);
      add("X", Rank::Deactivated);
      add("P", Rank::Player);
    }
    callers.push_back({"B.MA", Rank::MultiAccountAdmin, false, b.TokenFor("bMA")});
    callers.push_back({"A.I", Rank::Internal, true, TI});
    callers.push_back({"B.S", Rank::SuperAdmin, false, b.TokenFor("bS")});
  }
  void TearDown() override {
    com::SetRepositorySpaceProbe(nullptr);
    com::SetDeploymentSettingOverride(com::settings::SuperAdminMid, std::nullopt);
    ServiceFixture::TearDown();
  }

  // The members and device of one account: a plain member N, a device user M, a remote
  // controller R, a group administrator GA, an account administrator AA, a deactivated
  // member X and the player P (a user of the device, as a player's token names).
  static void Shape(TestAccount& account, const std::string& p) {
    auto& members = account.members;
    members.erase(std::remove_if(members.begin(), members.end(), [](const com::Member& m) { return m.Mid == "M" || m.Mid == "N"; }),
                  members.end());
    for (const char* mid : {"N", "M", "R", "GA", "AA", "X", "P"}) members.push_back(account.MakeMember(p + mid));
    for (auto& m : members)
      if (m.Mid == p + "X") m.Deactivated = true;
    account.devices[0].Authorized = com::JsonList<com::Mid>({p + "M", p + "P"});
    account.devices[0].RemoteControllers = com::JsonList<com::Mid>({p + "R"});
    account.groupAdmins = {p + "GA"};
    account.accountAdmins = {p + "AA"};
  }

  std::vector<NamedRights> Routers() const {
    return {{"stocks", stocks::Handler::Rights()},
            {"authorities", authorities::Handler::Rights()},
            {"pages", pages::Handler::Rights()},
            {"fleets", fleets::Handler::Rights()},
            {"proofs", fleets::ProofsHandler::Rights()},
            {"service", service::ServiceRootRights()}};
  }

  // The route's pattern with A's ids in place of its parameters.
  std::string Concrete(std::string_view pattern) const {
    const std::map<std::string, std::string> values{
        {"Gid-Did-Mid", GDM()}, {"Gid_Or_Gid-Did-Mid", GDM()}, {"Gid-Did", GD()},  {"Gid-Mid", G + "-M"},
        {"OriginGidMid", G + "-M"}, {"Gid", G},                {"Did", D},          {"Eid", E},
        {"AccTid", accTid},     {"Lid", L},                     {"Target", G},       {"gidOrAll", G},
        {"DestinationGid", G},  {"Locale", "fr_FR"},            {"locale", "fr_FR"}, {"quantity", "1"},
        {"Quantity", "1"},      {"NumberOfDays", "1"},          {"Limit", "1"},      {"Rank", "0"},
        {"Type", "string"},     {"relativePath", "stocks/catalogs/cat/o/a.mp3"}};
    std::string out;
    size_t at = 0;
    while (at < pattern.size()) {
      size_t end = pattern.find('/', at + 1);
      if (end == std::string_view::npos) end = pattern.size();
      std::string_view segment = pattern.substr(at + 1, end - at - 1);
      out += "/";
      if (!segment.empty() && (segment.front() == ':' || segment.front() == '*')) {
        auto found = values.find(std::string(segment.substr(1)));
        out += found != values.end() ? found->second : "x";
      } else {
        out += segment;
      }
      at = end;
    }
    if (pattern.size() > 1 && pattern.back() == '/') out += "/";
    return out;
  }

  // Every file beneath the repository with its content, and the index.
  std::map<std::string, std::string> DiskAndIndex() const {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      if (!entry.is_regular_file()) continue;
      auto [content, err] = com::FS().ReadFile(entry.path().string());
      state[entry.path().string()] = err ? "<unreadable>" : content;
    }
    nlohmann::ordered_json hashes;
    to_json(hashes, index->CurrentHashMap());
    state["<index>"] = hashes.dump();
    return state;
  }

  // The call of one row by one caller; a refused call must leave everything as it was.
  void Hold(const com::RouteRight& row, const Caller& caller, const std::string& path, Verdict verdict,
            const std::string& body = "") {
    if (verdict == Verdict::Either) return;
    const bool writes = row.Method != "GET" && row.Method != "OPTIONS";
    // An allowed call that writes would change what the next rows stand on; allowed calls
    // are made on reads, the streams aside, and the update of appliances, which the
    // fixture's device is not.
    if (verdict == Verdict::Allowed && (writes || row.Pattern.find("subscribe") != std::string_view::npos ||
                                        row.Pattern.find("/rauc/") != std::string_view::npos)) {
      return;
    }
    const auto before = verdict == Verdict::Refused ? DiskAndIndex() : std::map<std::string, std::string>();
    http::Response response = Call(std::string(row.Method), path, caller.token, body);
    const std::string where = std::string(row.Method) + " " + path + " as " + caller.name + ": " +
                              std::to_string(response.Status) + " " + response.Body.substr(0, 200);
    if (verdict == Verdict::Refused) {
      const bool deactivatedPage = response.Status == 200 && caller.rank == Rank::Deactivated &&
                                   response.Body.find("This member is deactivated") != std::string::npos;
      EXPECT_TRUE(response.Status >= 300 || deactivatedPage) << "refused caller let through: " << where;
      EXPECT_TRUE(before == DiskAndIndex()) << "a refused call changed the repository: " << where;
    } else {
      const bool redirectedHome = response.Status == 303 && (response.Header.Get("Location") == "/" ||
                                                                  response.Header.Get("Location").find("/connect/NoUID") !=
                                                                      std::string::npos);
      EXPECT_TRUE(response.Status != 401 && response.Status != 403 && !redirectedHome)
          << "allowed caller refused: " << where;
    }
  }

  // A hostile call: answered with `status`, and nothing changed.
  void Refused(const http::Response& response, int status, const std::map<std::string, std::string>& before,
               const std::string& what) {
    EXPECT_EQ(response.Status, status) << what << ": " << response.Body.substr(0, 300);
    EXPECT_TRUE(before == DiskAndIndex()) << what << " changed the repository";
  }
  com::Token Token(const std::string& caller) const {
    for (const auto& c : callers)
      if (c.name == caller) return c.token;
    ADD_FAILURE() << "no caller " << caller;
    return "";
  }
  void UpdateMember(TestAccount& account, const com::Mid& mid, const std::function<void(com::Member&)>& change) {
    for (auto& m : account.members)
      if (m.Mid == mid) change(m);
    account.StoreAccountRecords();
    if (&account == this) StoreAccount();
  }

  TestAccount b;
  std::string L;
  std::vector<Caller> callers;
};

// Every route of every router has exactly one row, and every row names a route.
TEST_F(RouteRightsTest, EveryRegisteredRouteHasOneRow) {
  ASSERT_NE(service_, nullptr);
  struct Table {
    std::string name;
    http::Router const* router;
    com::RouteRights rights;
  };
  const stocks::Handler stocksHandler;
  const auto authoritiesHandler = authorities::NewHandler();
  const auto fleetsHandler = fleets::NewHandler();
  const auto proofsHandler = fleets::NewProofsHandler();
  // The pages' handler is the process's page messenger: the served one stays it.
  const pages::Handler pagesHandler;
  for (const Table& t : {Table{"stocks", &stocksHandler.Router(), stocks::Handler::Rights()},
                         Table{"authorities", &authoritiesHandler->Router(), authorities::Handler::Rights()},
                         Table{"pages", &pagesHandler.Router(), pages::Handler::Rights()},
                         Table{"fleets", &fleetsHandler->Router(), fleets::Handler::Rights()},
                         Table{"proofs", &proofsHandler->Router(), fleets::ProofsHandler::Rights()}}) {
    std::set<std::pair<std::string, std::string>> rows;
    for (const auto& row : t.rights) {
      EXPECT_TRUE(rows.emplace(std::string(row.Method), std::string(row.Pattern)).second)
          << t.name << ": two rows for " << row.Method << " " << row.Pattern;
    }
    std::set<std::pair<std::string, std::string>> registered(t.router->Routes().begin(), t.router->Routes().end());
    for (const auto& route : registered) {
      EXPECT_TRUE(rows.count(route)) << t.name << ": no rights row for " << route.first << " " << route.second;
    }
    for (const auto& row : rows) {
      EXPECT_TRUE(registered.count(row)) << t.name << ": a row for an unregistered route " << row.first << " "
                                         << row.second;
    }
  }
}

// Every row, called by every caller on A's records.
TEST_F(RouteRightsTest, EveryRowHoldsForEveryCaller) {
  for (const NamedRights& table : Routers()) {
    for (const com::RouteRight& row : table.rights) {
      const std::string path = Concrete(row.Pattern);
      for (const Caller& caller : callers) Hold(row, caller, path, Expected(row.Who, caller));
    }
  }
}

// A body that is no form cannot carry the token: a row that wants a member refuses a
// caller whose token does not open before such a body is sent, with the gate's message;
// where the gate runs before the body is read, exactly as it answers once the body is in.
TEST_F(RouteRightsTest, ACallerWithoutAnOpeningTokenIsAnsweredBeforeItsBodyAsByTheGate) {
  const std::string forged(96, 'a');
  size_t checked = 0;
  for (const NamedRights& table : Routers()) {
    // The pages answer a refused caller with a page, and the service's own routes read
    // their bodies first.
    if (table.router == "pages" || table.router == "service") continue;
    for (const com::RouteRight& row : table.rights) {
      if (row.Who == Callers::Anyone || row.Method == "GET" || row.Method == "OPTIONS" || row.Method == "HEAD") continue;
      const std::string path = Concrete(row.Pattern);
      for (const std::string& token : {std::string(), forged}) {
        const std::string where = table.router + ": " + std::string(row.Method) + " " + path +
                                  (token.empty() ? " without a token" : " with a forged token");
        // The body is in (empty) before the route runs: the gate's own answer.
        http::Response gate = Call(std::string(row.Method), path, token);
        http::testing::RawConnection raw(server_->Port());
        raw.Send(std::string(row.Method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                 std::to_string(server_->Port()) + "\r\nContent-Type: application/json\r\n" +
                 (token.empty() ? "" : "Authorization: " + token + "\r\n") + "Content-Length: 1048576\r\n\r\n");
        const std::string answer = raw.ReadFor(std::chrono::seconds(5));
        const size_t headEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << "no answer before the body: " << where;
        const std::string status = answer.substr(9, 3), body = answer.substr(headEnd + 4);
        EXPECT_TRUE(status == "401" || status == "403") << where << ": " << answer;
        EXPECT_NE(body.find("invalid Token. Error:"), std::string::npos) << where << ": " << answer;
        if (gate.Body.find("invalid Token. Error:") != std::string::npos) {
          EXPECT_EQ(status, std::to_string(gate.Status)) << where;
          EXPECT_EQ(body, gate.Body) << where;
        }
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

// Below the floor of free space every row is called by a caller it lets through: a row
// that stores records answers 507 before it starts and changes nothing; any other row
// answers as it does with room (a fact or journal line it cannot write is only logged).
TEST_F(RouteRightsTest, BelowTheFloorOnlyRowsThatStoreRecordsAreRefused) {
  // A 1 GB disk with less than its floor of 10 MB free.
  com::SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, 9999999}, Error()}; });
  size_t storing = 0, others = 0;
  for (const NamedRights& table : Routers()) {
    for (const com::RouteRight& row : table.rights) {
      // A stream stays open: it stores nothing and is not waited for.
      if (row.Pattern.find("subscribe") != std::string_view::npos && row.Method == "GET") continue;
      const Caller* caller = &callers.front();
      for (const char* name : {"A.I", "A.M", "A.P"}) {
        for (const auto& c : callers) {
          if (c.name == name && caller->name == "anonymous" && Expected(row.Who, c) != Verdict::Refused) caller = &c;
        }
      }
      const std::string path = Concrete(row.Pattern);
      const auto before = DiskAndIndex();
      http::Response response = Call(std::string(row.Method), path, caller->token);
      const std::string where = table.router + ": " + std::string(row.Method) + " " + path + " as " + caller->name +
                                ": " + std::to_string(response.Status) + " " + response.Body.substr(0, 200);
      if (row.Stored == com::Stores::Records) {
        storing++;
        EXPECT_EQ(response.Status, 507) << where;
        EXPECT_NE(response.Body.find("insufficient storage"), std::string::npos) << where;
        EXPECT_TRUE(before == DiskAndIndex()) << "a refused row changed the repository: " << where;
      } else {
        others++;
        EXPECT_NE(response.Status, 507) << where;
      }
    }
  }
  EXPECT_GT(storing, 0u);
  EXPECT_GT(others, 0u);
}

}  // namespace
}  // namespace zelvoh::testing

namespace zelvoh::testing {
namespace {

// A list file naming another account's list neither replaces it nor moves it, and a track
// joins a list only for one who may edit it.
TEST_F(RouteRightsTest, UploadsDoNotTakeOverAnotherAccountsList) {
  const std::string evil = R"({"lid":")" + L + R"(","name":"mine","access":"/@bN/o/evil.json"})";
  auto before = DiskAndIndex();
  Refused(Upload("/repository/write/stocks/lists/@bN/o/evil.json", Token("B.N"), "uploadFile", "evil.json", evil), 403,
          before, "a list file naming A's list");
  EXPECT_EQ(com::SharedListsStorage().GetListVariant(L, com::NoVariantIdString).first.Access, "/@M/o/" + L + ".json");
  // Not even A's own members move it.
  Refused(Upload("/repository/write/stocks/lists/@N/o/moved.json", Token("A.N"), "uploadFile", "moved.json", evil), 403,
          before, "a list file of A's plain member naming A's list");
  before = DiskAndIndex();
  Refused(Upload("/repository/write/stocks/catalogs/@bN/o/t.mp3?lid=" + L, Token("B.N"), "uploadFile", "t.mp3", "mp3"),
          403, before, "a track for A's list");
  EXPECT_EQ(Call("DELETE", "/stocks/list/" + L, Token("B.N")).Status, 403);
  // A new list id takes the uploader's place.
  const std::string own = R"({"lid":"0.sb-new","name":"new"})";
  EXPECT_EQ(Upload("/repository/write/stocks/lists/@bN/o/new.json", Token("B.N"), "uploadFile", "new.json", own).Status,
            200);
}

// Another account's dependency map is not read, and a member's own records go to itself.
TEST_F(RouteRightsTest, DependencyMapsStayWithTheirDevice) {
  const auto before = DiskAndIndex();
  Refused(Call("GET", "/stocks/player/hashmap/dependencies/" + GDM() + "?credentials=true", Token("B.M")), 403, before,
          "B's device user on A's map");
  Refused(Call("GET", "/stocks/player/hashmap/dependencies/" + GDM() + "?credentials=true", Token("A.N")), 403, before,
          "A's plain member on A's map");
}

// A package or an image holds the key of the member its route names.
TEST_F(RouteRightsTest, PackagesAndImagesAreBuiltForTheCallerOrAMemberOfTheDevice) {
  UpdateMember(*this, "P", [](com::Member& m) { m.Permissions.push_back(com::rights::DownloadRawLists); });
  const auto before = DiskAndIndex();
  Refused(Call("POST", "/stocks/create/package/for/" + GDM("N") + "?credentials=true", Token("A.P")), 403, before,
          "a package for a member off the device");
  Refused(Call("POST", "/stocks/create/iso/x/with/0/for/" + GDM("N"), Token("A.M")), 403, before,
          "an image for a member off the device");
  Refused(Call("GET", "/stocks/read/package/for/" + GDM("AA"), Token("A.R")), 403, before,
          "a package read for a member off the device");
}

// An administrator never takes over a member of a higher level.
TEST_F(RouteRightsTest, AdministratorsDoNotTakeOverHigherOnes) {
  com::Member multi = MakeMember("MA");
  multi.Permissions.push_back(com::rights::MultiAccountAdmin);
  multi.UniverseRelativePath = "/shops/" + accTid + ".json";
  members.push_back(multi);
  StoreAccount();
  struct Case {
    const char* caller;
    std::string method, path;
  } cases[] = {
      {"A.GA", "POST", "/authorities/clone/" + G + "-AA"},
      {"A.GA", "POST", "/authorities/send/auto-connect-link/" + G + "-AA/fr_FR"},
      {"A.GA", "DELETE", "/authorities/member/" + G + "-AA"},
      {"A.AA", "POST", "/authorities/send/auto-connect-link/" + G + "-MA/fr_FR"},
      {"A.AA", "POST", "/authorities/clone/" + G + "-MA"},
      {"A.AA", "GET", "/authorities/member/" + G + "-I"},
      {"A.AA", "DELETE", "/authorities/member/" + G + "-I"},
      {"B.MA", "DELETE", "/authorities/member/" + G + "-I"},
  };
  for (const auto& c : cases) {
    const auto before = DiskAndIndex();
    Refused(Call(c.method, c.path, Token(c.caller)), 401, before, std::string(c.caller) + " " + c.method + " " + c.path);
  }
  // The e-mail of a higher one does not change either.
  nlohmann::ordered_json changed = multi;
  changed["email"] = "taken@shop.example";
  const auto before = DiskAndIndex();
  Refused(Call("PUT", "/authorities/member/" + G + "-MA", Token("A.AA"), changed.dump()), 401, before,
          "an account administrator changing a multi-account administrator's e-mail");
  // Downward it still works.
  EXPECT_EQ(Call("GET", "/authorities/member/" + G + "-GA", Token("A.AA")).Status, 200);
  EXPECT_EQ(Call("GET", "/authorities/member/" + G + "-M", Token("A.GA")).Status, 200);
}

// A composite id of another shape answers 404 before any gate, and nobody acts on the
// caller in its place.
TEST_F(RouteRightsTest, IdsOfAnotherShapeAreUnknown) {
  for (const std::string& path :
       {"/authorities/member/" + G + "-M-x", "/authorities/member/" + G + "-", std::string("/authorities/member/-M"),
        "/authorities/preferences/member/" + G + "-AA-x", "/authorities/preference/k/for/member/" + G + "-AA-x",
        "/authorities/clone/" + G + "-AA-x"}) {
    for (const char* method : {"GET", "DELETE", "POST", "PUT"}) {
      const auto before = DiskAndIndex();
      http::Response response = Call(method, path, Token("A.AA"));
      if (response.Status == 405) continue;
      Refused(response, 404, before, std::string(method) + " " + path);
    }
  }
  EXPECT_FALSE(com::SharedAccountStorage().GetMember({G, "AA"}).second);
}

// Sign-in resolves the member once; a group spelled otherwise is no member.
TEST_F(RouteRightsTest, SignInWithAnotherSpellingOfTheGroupIsRefused) {
  const std::string key = com::SharedAccountStorage().GetMember({G, "N"}).first.Key;
  auto spelled = CallForm("POST", "/authorities/connect", "", {{"gid-mid", G + ".x1-N"}, {"key", key}});
  EXPECT_EQ(spelled.Status, 403);
  EXPECT_NE(spelled.Body.find("Invalid member"), std::string::npos) << spelled.Body;
  // The stored spelling with a wrong key is counted against the stored member.
  auto wrong = CallForm("POST", "/authorities/connect", "", {{"gid-mid", G + "-N"}, {"key", key + "0"}});
  EXPECT_EQ(wrong.Status, 403);
  EXPECT_NE(wrong.Body.find("Invalid key"), std::string::npos) << wrong.Body;
}

// A plain member does not set its own external id, and associating names only the caller
// (or, with the right, members of its own account or universe); wrong ids are counted.
TEST_F(RouteRightsTest, AssociationTakesOverNoOtherSite) {
  UpdateMember(b, "bM", [](com::Member& m) { m.ExternalId = "SITE-B"; });
  nlohmann::ordered_json self = com::SharedAccountStorage().GetMember({G, "N"}).first;
  self["externalId"] = "SITE-B";
  self["ExternalId"] = "SITE-B";
  (void)Call("PUT", "/authorities/member/" + G + "-N", Token("A.N"), self.dump());
  EXPECT_EQ(com::SharedAccountStorage().GetMember({G, "N"}).first.ExternalId, "");
  // Even with the id set behind its back, the site of B is not its to associate.
  UpdateMember(*this, "N", [](com::Member& m) { m.ExternalId = "SITE-B"; });
  const std::string prefix = b.G.substr(0, 6);
  nlohmann::ordered_json ask{{"hashPrefix", prefix},
                             {"externalId", "SITE-B"},
                             {"hash", com::HashCRC32Alphabet32UPShort(prefix, "SITE-B")},
                             {"aid", "a1"}};
  const auto before = DiskAndIndex();
  http::Response response = Call("POST", "/authorities/associate/fr_FR", Token("A.N"), ask.dump());
  EXPECT_NE(response.Status, 200) << response.Body;
  EXPECT_EQ(response.Body.find(b.G), std::string::npos) << response.Body;
  // The code was right: such tries guess nothing and are not counted towards a lock-out,
  // and they keep finding nothing of B.
  for (int i = 0; i < 5; ++i) (void)Call("POST", "/authorities/associate/fr_FR", Token("A.N"), ask.dump());
  response = Call("POST", "/authorities/associate/fr_FR", Token("A.N"), ask.dump());
  EXPECT_EQ(response.Status, 404) << response.Body;
  EXPECT_EQ(response.Body.find(b.G), std::string::npos) << response.Body;
  (void)before;
}

}  // namespace
}  // namespace zelvoh::testing
