// The helper's local management routes and its status reports, with the central
// service played by a loopback server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/storage.h"
#include "com/core/tar.h"
#include "com/test_support.h"
#include "local_helper_fixture.h"
#include "support/sparse_archive.h"

using namespace zelvoh;
namespace fs = std::filesystem;

namespace {

using zelvoh::testing::ReadRaw;
using zelvoh::testing::WriteRaw;

// Lets a table of cases create a file while its row is being built, as the bad.tar row does below.
// The file exists before the first case runs.
std::string WriteRawAndReturn(const std::string& path, const std::string& content) {
  WriteRaw(path, content);
  return path;
}

// The central service answers the report's probes quickly.
class LocalRoutes : public zelvoh::testing::LocalHelper {
 protected:
  // The handlers a test adds later sit beside these, since the longest matching prefix wins. A
  // path with no handler still gets 404, and a test that never sets up a master index relies on
  // that.
  void SetUp() override {
    zelvoh::testing::LocalHelper::SetUp();
    Central("/proofs/ip", [](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      (void)w.Write("203.0.113.9");
    });
    // Ten bytes come back whatever size the path asks for, so a report that asks for 500000 stays
    // quick. Tests therefore check the size in the address recorded in the report, not in the
    // bytes received.
    Central("/proofs/download/", [](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      (void)w.Write("0123456789");
    });
    // The answer carries no body. What was posted is read back afterwards from the recorded calls
    // with CallsTo.
    Central("/proofs/store/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); });
  }
};

// Checks both copies of the identity: the one in memory through ConsignedContext, and the one on
// disk by deciphering consign.aes with the random DurableCoder the fixture made for this test. The
// fixture puts the former identity back in TearDown.
TEST_F(LocalRoutes, ConsignContextReplacesTheIdentityAndSavesItCiphered) {
  const std::string body =
      R"({"gid":"0.a.g2","did":"0.a.d2","mid":"0.a.m2","eid":"0.a.e2","locale":"it_IT","appLocale":"es_ES","token":"t2"})";
  auto answer = Send("POST", "/locally/consign/context", body);
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "");
  auto consign = helper::ConsignedContext();
  EXPECT_EQ(consign.Gid, "0.a.g2");
  EXPECT_EQ(consign.Token, "t2");
  com::Consign saved;
  ASSERT_FALSE(com::LoadFromCipheredJsonFile(saved, conf + "/consign.aes", com::DurableCoder));
  EXPECT_EQ(saved.Mid, "0.a.m2");
  EXPECT_EQ(saved.AppLocale, "es_ES");

  // A body that does not parse is refused with 412 and must leave the identity alone, so the gid
  // is still the one from the first call.
  EXPECT_EQ(Send("POST", "/locally/consign/context", "{not json").Status, 412);
  EXPECT_EQ(helper::ConsignedContext().Gid, "0.a.g2");
}

TEST_F(LocalRoutes, ConsignThatCannotBeSavedIsKeptInMemoryAndAnswersTheFailure) {
  // The configuration folder lies below a plain file: nothing can be written there.
  WriteRaw(base_ / "plain", "x");
  // The fixture saved the former ConfPath in its SetUp and restores it in TearDown, so the test
  // need not put it back.
  com::ConfPath = base_ / "plain/c";
  auto answer = Send("POST", "/locally/consign/context", R"({"gid":"0.b.g3","did":"0.b.d3","mid":"0.b.m3"})");
  EXPECT_EQ(answer.Status, 417);
  EXPECT_NE(answer.Body.find("Error while saving the Consign: "), std::string::npos) << answer.Body;
  // The 417 reports only the failed save. The new identity is already in use, so a caller must not
  // read that status as "nothing changed".
  EXPECT_EQ(helper::ConsignedContext().Did, "0.b.d3");
}

TEST_F(LocalRoutes, InfosSendsAReportOfTheAskedCategoryAndAnswersIt) {
  // Sizes that are not a number or are negative fall back to 500000: "abc" and "-1" both ask for
  // that. Zero is a valid size and is kept, so "0" asks for 0 and not for the default.
  struct Case {
    std::string size;
    std::string asked;
  } cases[] = {{"abc", "500000"}, {"-1", "500000"}, {"0", "0"}, {"1234", "1234"}};
  for (const auto& c : cases) {
    auto answer = Send("GET", "/locally/current/infos/demand/" + c.size);
    ASSERT_EQ(answer.Status, 200) << c.size;
    auto proof = nlohmann::json::parse(answer.Body);
    EXPECT_EQ(proof["category"], "demand");
    EXPECT_EQ(proof["gid"], "0.shop.g1");
    EXPECT_EQ(proof["did"], "0.shop.d1");
    EXPECT_EQ(proof["mid"], "0.shop.m1");
    EXPECT_EQ(proof["appLocale"], "en_US");
    EXPECT_EQ(proof["token"], "consign-token");
    EXPECT_EQ(proof["ip"], "203.0.113.9");
    EXPECT_EQ(proof["ArchBits"], 64);
    // The download probe goes through the main proxy, and its address ends with the size really
    // used. For "-1" it ends in /500000.
    EXPECT_EQ(proof["mainProxyTrace"]["url"], h_.ProxyHost() + "/proofs/download/" + c.asked) << c.size;
    EXPECT_EQ(proof["repository"]["path"], repo);
    EXPECT_EQ(proof["disk"]["name"], repo);
  }
  auto stored = CallsTo("/proofs/store/");
  // One post for each of the four cases above; a probe that also stored something would change
  // this count.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].method, "POST");
  EXPECT_EQ(stored[0].path, "/proofs/store/demand/0.shop.g1/0.shop.d1");
  EXPECT_EQ(stored[0].contentType, "application/json");
  // Two tokens are in play: the post is authorised with the proxy client's token, while the report
  // inside it carries the one from the consign, as checked in the loop.
  EXPECT_EQ(stored[0].authorization, "client-token");
  EXPECT_EQ(nlohmann::json::parse(stored[0].body)["category"], "demand");
  // With no master index anywhere, the repository counts are unknown.
  auto proof = nlohmann::json::parse(stored[0].body);
  EXPECT_EQ(proof["repository"]["synchronizationPercentage"], -1);
}

TEST_F(LocalRoutes, AnImageOnAnotherSiteSendsNoReport) {
  // What an <img> of any web page sends to the helper: no Origin, marked cross-site by
  // the browser, or unmarked by an older one.
  for (const std::string site : {"cross-site", "same-site", ""}) {
    // Built by hand because Send adds X-Requested-With, which marks a call as the player's own and
    // would hide the refusal tested here.
    http::ClientRequest request;
    request.Url = "http://127.0.0.1:" + std::to_string(h_.listenPort) + "/locally/current/infos/daily/5000000";
    request.Header.Set("Accept", "image/avif,image/webp,*/*");
    // The empty entry stands for a browser that does not send this header, so the header is left
    // out altogether instead of being sent empty.
    if (!site.empty()) request.Header.Set("Sec-Fetch-Site", site);
    auto [answer, err] = http::Perform(std::move(request));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(answer.Status, 403) << site;
  }
  // The refusal has to come before the report is prepared: even the probes for the address and the
  // download would show up among the calls.
  EXPECT_TRUE(Calls().empty()) << "nothing was downloaded or posted";
  // The player's own call still sends its report.
  EXPECT_EQ(Send("GET", "/locally/current/infos/daily/10").Status, 200);
  EXPECT_EQ(CallsTo("/proofs/store/").size(), 1u);
}

TEST_F(LocalRoutes, ReportCountsTheRepositoryAgainstTheMasterIndex) {
  // The central index names two files; the helper holds one of them, unchanged.
  com::HashMap master = com::NewHashMap(repo, com::DefaultHashExclusions());
  // The same record goes into the master index and the helper's own, so the two agree on it.
  // Neither file is written to disk; the counts below come from the indexes.
  com::FileHash held{"/stocks/lists/a.json", 11, {}};
  master.UpsertFileHash(held);
  master.UpsertFileHash(com::FileHash{"/stocks/lists/b.json", 22, {}});
  com::SharedHashMapStorage()->UpsertFileHash(held);
  auto [json, err] = com::CompactJson(master);
  ASSERT_FALSE(err);
  // The text is captured by value because the fixture keeps the handler after this test body and
  // its local variables are gone.
  Central("/stocks/player/hashmap/dependencies/", [json](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(201);
    (void)w.Write(json);
  });
  auto answer = Send("GET", "/locally/current/infos/disk/10");
  ASSERT_EQ(answer.Status, 200);
  auto proof = nlohmann::json::parse(answer.Body);
  EXPECT_EQ(proof["repository"]["expectedNumber"], 2);
  EXPECT_EQ(proof["repository"]["numberOfFiles"], 1);
  // One file held out of two expected gives 1 / 2 = 50 percent.
  EXPECT_EQ(proof["repository"]["synchronizationPercentage"], 50);
  auto fetched = CallsTo("/stocks/player/hashmap/dependencies/");
  ASSERT_EQ(fetched.size(), 1u);
  // The key joins gid, did and mid of the consign with hyphens. Unlike the post of the report,
  // this request is authorised with the consign's token.
  EXPECT_EQ(fetched[0].path, "/stocks/player/hashmap/dependencies/0.shop.g1-0.shop.d1-0.shop.m1");
  EXPECT_EQ(fetched[0].query, "credentials=true");
  EXPECT_EQ(fetched[0].authorization, "consign-token");
  // Saved for the next report, which does not ask again.
  EXPECT_TRUE(fs::exists(repo + "/.master-hashmap.json"));
  ASSERT_EQ(Send("GET", "/locally/current/infos/disk/10").Status, 200);
  EXPECT_EQ(CallsTo("/stocks/player/hashmap/dependencies/").size(), 1u);
}

// Being offline is not an error for the caller: the route answers 200 with an empty body, and not
// even the address probe leaves the helper.
TEST_F(LocalRoutes, OffLineInfosAnswersEmptyAndSendsNothing) {
  h_.online = false;
  auto answer = Send("GET", "/locally/current/infos/demand/10");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "");
  EXPECT_TRUE(Calls().empty());
}

// Differs from the infos route in two ways: the report itself carries the client token instead of
// the consign's, and the caller gives no size, so the download probe uses 500000.
TEST_F(LocalRoutes, DailyProofRouteSendsADailyReportWithTheClientToken) {
  auto answer = Send("POST", "/locally/daily/proof");
  EXPECT_EQ(answer.Status, 200);
  auto stored = CallsTo("/proofs/store/");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].path, "/proofs/store/daily/0.shop.g1/0.shop.d1");
  EXPECT_EQ(stored[0].authorization, "client-token");
  auto proof = nlohmann::json::parse(stored[0].body);
  EXPECT_EQ(proof["token"], "client-token");
  EXPECT_EQ(proof["mainProxyTrace"]["url"], h_.ProxyHost() + "/proofs/download/500000");

  // Offline, the route still answers 200 but posts nothing, so the count stays at the one report
  // sent above.
  h_.online = false;
  EXPECT_EQ(Send("POST", "/locally/daily/proof").Status, 200);
  EXPECT_EQ(CallsTo("/proofs/store/").size(), 1u);
}

TEST_F(LocalRoutes, DiskStatAndFlavour) {
  auto disk = Send("GET", "/locally/disk/stat");
  ASSERT_EQ(disk.Status, 200);
  // An ordered_json keeps the keys as they come in the text. The plain json type would sort them
  // by name, and the comparison of their order below would mean nothing.
  auto state = nlohmann::ordered_json::parse(disk.Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "name", "allGb", "usedGb", "freeGb", "freePercentage"}));
  EXPECT_EQ(state["name"], repo);
  // The figures come from the machine's real disk, so only their bounds can be checked.
  EXPECT_GT(state["allGb"].get<double>(), 0);
  EXPECT_LE(state["freePercentage"].get<int>(), 100);

  auto flavour = Send("GET", "/locally/flavour");
  ASSERT_EQ(flavour.Status, 200);
  EXPECT_TRUE(nlohmann::json::parse(flavour.Body).is_string()) << flavour.Body;
}

// The two folders are treated differently: the one named in the request is emptied, hidden files
// and subfolders included, but stays; the repository is removed as a whole.
TEST_F(LocalRoutes, CleanupEmptiesAnInstallationFolderAndRemovesTheRepository) {
  const std::string data = base_ / "data";
  WriteRaw(data + "/a.txt", "a");
  WriteRaw(data + "/.hidden", "h");
  WriteRaw(data + "/sub/deep/b.txt", "b");
  WriteRaw(repo + "/stocks/x", "x");
  // The folder travels as Base64 so that its slashes do not split the route's last segment.
  auto answer = Send("POST", "/locally/cleanup/" + com::Btoa(data));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "Done!");
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_FALSE(fs::exists(repo));

  // A folder that does not exist: the repository still goes.
  fs::create_directories(repo);
  // A missing folder counts as already emptied. It must not end the request early, or the
  // repository would be left behind.
  answer = Send("POST", "/locally/cleanup/" + com::Btoa(base_ / "missing"));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "Done!");
  EXPECT_FALSE(fs::exists(repo));
}

TEST_F(LocalRoutes, CleanupRefusesFoldersOutsideTheInstallation) {
  zelvoh::testing::TempDir elsewhere;
  WriteRaw(elsewhere / "keep.txt", "k");
  fs::create_directory_symlink(elsewhere.path(), base_ / "link");
  // Four ways out of the installation: an unrelated folder, a path that climbs out, a link inside
  // that points outside, and the root. In the second, the first ".." cancels "data" and the next
  // one leaves the installation folder, so comparing the text of the prefix alone would let it
  // through.
  for (const std::string& path : {elsewhere.Path(), base_ / "data/../../x", base_ / "link", std::string("/")}) {
    auto answer = Send("POST", "/locally/cleanup/" + com::Btoa(path));
    EXPECT_EQ(answer.Status, 412) << path;
  }
  EXPECT_EQ(Send("POST", "/locally/cleanup/!!!").Status, 412);
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  // The check has to come before any removal. A refusal issued after the repository was deleted
  // would still answer 412 but fail here.
  EXPECT_TRUE(fs::exists(repo));
}

// The process file system refusing to remove anything.
class NoRemovalFileSystem : public com::FileSystem {
 public:
  // Only removal is replaced; the rest keeps the behaviour of com::FileSystem. The error quotes
  // the name it was given, so the test can see how the answer presents that path.
  Error RemoveAll(const std::string& name) override { return Error("remove " + name + ": operation not permitted"); }
};

TEST_F(LocalRoutes, CleanupThatCannotRemoveTheRepositoryAnswersTheFailure) {
  NoRemovalFileSystem refusing;
  com::SetFS(&refusing);
  auto answer = Send("POST", "/locally/cleanup/" + com::Btoa(base_ / "missing"));
  com::SetFS(nullptr);  // before any assertion can leave the test
  EXPECT_EQ(answer.Status, 417);
  // The repository is named as its own root, never by the machine's path.
  EXPECT_NE(answer.Body.find("Error on Removal of / remove /: operation not permitted"), std::string::npos)
      << answer.Body;
  EXPECT_EQ(answer.Body.find(repo), std::string::npos) << answer.Body;
  EXPECT_TRUE(fs::exists(repo));
}

TEST_F(LocalRoutes, AddPackageUnpacksBesideTheRepository) {
  WriteRaw(base_ / "src/repository/stocks/new.txt", "new");
  const std::string package = base_ / "package.tar";
  // The callback gives the entry its name inside the archive. It starts with "repository/" because
  // packages are unpacked in the folder that holds the repository, which puts the file at
  // stocks/new.txt within it.
  ASSERT_FALSE(com::Tar({{0, base_ / "src/repository/stocks/new.txt"}}, package,
                        [](const std::string&) { return std::string("repository/stocks/new.txt"); }));
  auto answer = Send("POST", "/locally/add/package/" + com::Btoa(package));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "ok");
  EXPECT_EQ(ReadRaw(repo + "/stocks/new.txt"), "new");
  // Unpacking leaves the package in place; removing it is up to the caller.
  EXPECT_TRUE(fs::exists(package));

  // A folder is refused with the same message as a missing file. The third file exists, but its
  // 1024 letters make no valid tar header, so it fails only once unpacking starts.
  struct Case {
    std::string path;
    std::string begins;
  } cases[] = {
      {base_ / "src", "addPackage: Unexisting file path" + (base_ / "src")},
      {base_ / "none.tar", "addPackage: Unexisting file path"},
      {WriteRawAndReturn(base_ / "bad.tar", std::string(1024, 'z')), "addPackage: tar.Untar"},
  };
  for (const auto& c : cases) {
    auto failed = Send("POST", "/locally/add/package/" + com::Btoa(c.path));
    EXPECT_EQ(failed.Status, 417) << c.path;
    EXPECT_NE(failed.Body.find(c.begins), std::string::npos) << failed.Body;
  }
  zelvoh::testing::TempDir elsewhere;
  EXPECT_EQ(Send("POST", "/locally/add/package/" + com::Btoa(elsewhere / "p.tar")).Status, 417);
}

// A package of a few blocks standing for 20 GB (a sparse entry) unpacks no further than
// the package's own size, and leaves nothing of the cut file.
TEST_F(LocalRoutes, AddPackageOfASparseEntryStopsAtThePackagesOwnSize) {
  const std::string archive = zelvoh::testing::SparseArchive("repository/stocks/big.bin");
  ASSERT_FALSE(archive.empty());
  const std::string package = WriteRawAndReturn(base_ / "sparse.tar", archive);
  auto answer = Send("POST", "/locally/add/package/" + com::Btoa(package));
  EXPECT_EQ(answer.Status, 417) << answer.Body;
  // The limit named in the message is the length of the archive itself, which bounds what is
  // written whatever size an entry declares.
  EXPECT_NE(answer.Body.find("addPackage: tar.Untartar holds more than " + std::to_string(archive.size()) + " bytes"),
            std::string::npos)
      << answer.Body;
  EXPECT_FALSE(fs::exists(repo + "/stocks/big.bin"));
  EXPECT_LT(zelvoh::testing::DiskUseBelow(base_.Path()), 1u << 20);
}

// Below the repository disk's floor of free space the routes that store into it answer
// 507 before they start; the others, the clean-up that frees room and the
// synchronisation, which deletes first and lets each download fail on its own, still run.
TEST_F(LocalRoutes, BelowTheFloorRepositoryWritesAreRefusedAndCleanUpStillRuns) {
  WriteRaw(base_ / "src/repository/stocks/new.txt", "new");
  const std::string package = base_ / "package.tar";
  ASSERT_FALSE(com::Tar({{0, base_ / "src/repository/stocks/new.txt"}}, package,
                        [](const std::string&) { return std::string("repository/stocks/new.txt"); }));
  // A failed ASSERT returns from the test at once. The destructor still runs then, so the faked
  // disk figures cannot leak into later tests.
  struct Restore {
    ~Restore() { com::SetRepositorySpaceProbe(nullptr); }
  } restore;
  com::SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, 1000000}, Error()}; });
  auto refused = Send("POST", "/locally/add/package/" + com::Btoa(package));
  EXPECT_EQ(refused.Status, 507) << refused.Body;
  EXPECT_FALSE(fs::exists(repo + "/stocks/new.txt"));
  EXPECT_EQ(Send("POST", "/locally/get/offline/data").Status, 507);
  EXPECT_EQ(Send("POST", "/locally/associate/fr_FR", "{}").Status, 507);
  EXPECT_EQ(Send("GET", "/locally/flavour").Status, 200);
  // The identity is kept in the configuration folder, not in the repository.
  EXPECT_EQ(Send("POST", "/locally/consign/context", R"({"gid":"0.c.g","did":"0.c.d","mid":"0.c.m"})").Status, 200);

  WriteRaw(base_ / "data/a.txt", "a");
  // As in the clean-up test, this removes the repository too. The WriteRaw of gone.json below
  // makes its folders anew before the synchronisation needs them.
  auto cleaned = Send("POST", "/locally/cleanup/" + com::Btoa(base_ / "data"));
  EXPECT_EQ(cleaned.Status, 200) << cleaned.Body;
  EXPECT_FALSE(fs::exists(base_ / "data/a.txt"));

  // The central index no longer lists one held file and lists one the helper lacks.
  WriteRaw(repo + "/stocks/metadata/gone.json", "{}");
  com::SharedHashMapStorage()->UpsertFileHash(com::FileHash{"/stocks/metadata/gone.json", 11, {}});
  com::HashMap master = com::NewHashMap(repo, com::DefaultHashExclusions());
  // The new master index lists only new.mp3, so compared with the helper's own index there is one
  // file to delete and one to download.
  master.UpsertFileHash(com::FileHash{"/stocks/catalogs/shop/o/new.mp3", 22, {}});
  auto [json, err] = com::CompactJson(master);
  ASSERT_FALSE(err);
  Central("/stocks/player/hashmap/dependencies/", [json](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(201);
    (void)w.Write(json);
  });
  // The central service would deliver the file, so its absence at the end is due to the lack of
  // space and not to a failed request.
  Central("/repository/read/", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("audio");
  });
  Central("/fleets/player/hashmap/diff/report/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); });
  auto started = Send("POST", "/synchronize/local/0.shop.g1-0.shop.d1-0.shop.m1/0");
  EXPECT_EQ(started.Status, 200) << started.Body;
  // The route answers 200 once the synchronisation has started. Without this wait the checks below
  // would race with the work in the background.
  h_.WaitForBackgroundTasks();
  EXPECT_FALSE(fs::exists(repo + "/stocks/metadata/gone.json"));
  // Zero is the checksum of a path the index does not list: the entry must go together with the
  // file.
  EXPECT_EQ(com::SharedHashMapStorage()->CurrentHashMap().ChecksumForPath("/stocks/metadata/gone.json"), 0u);
  EXPECT_FALSE(fs::exists(repo + "/stocks/catalogs/shop/o/new.mp3"));
}

// Each of the helper's own routes has one row saying what it stores, and each row names a
// route: the floor of free space reads the rows.
TEST_F(LocalRoutes, EveryOwnRouteHasOneRow) {
  std::set<std::pair<std::string, std::string>> rows;
  // A set refuses a second equal pair, and the false in second then names the method and pattern
  // that have two rows.
  for (const auto& row : helper::Helper::Rights()) {
    EXPECT_TRUE(rows.emplace(std::string(row.Method), std::string(row.Pattern)).second)
        << "two rows for " << row.Method << " " << row.Pattern;
  }
  const auto& routes = h_.helperRouter.Routes();
  const std::set<std::pair<std::string, std::string>> registered(routes.begin(), routes.end());
  // Equality works in both directions: a new route without a row in Rights() fails here, and so
  // does a row whose route was removed or renamed.
  EXPECT_EQ(rows, registered);
}

TEST_F(LocalRoutes, ShortHashAndMissingMember) {
  // Both parts are Base64, which lets the space in "ext 42" travel in the path. The expected value
  // comes from the same hash function, so this checks the decoding and the order of the two parts,
  // not the algorithm.
  auto answer = Send("GET", "/locally/short-hash/from/" + com::Btoa("0.shop") + "/" + com::Btoa("ext 42"));
  ASSERT_EQ(answer.Status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.Body)["hash"], com::HashCRC32Alphabet32UPShort("0.shop", "ext 42"));
  EXPECT_EQ(Send("GET", "/locally/short-hash/from/!!!/" + com::Btoa("x")).Status, 417);

  EXPECT_EQ(Send("GET", "/locally/get/member").Status, 417);
}

}  // namespace

namespace {

// What a client sends cannot start a line of the helper's log: a path forwarded to the
// central service and one of the media cache are logged with their line breaks escaped.
TEST_F(LocalRoutes, ForgedLinesInPathsReachTheLogEscaped) {
  // Shaped like a log line with its own date and time. Once the %0a in front of it is decoded to a
  // line break, it would stand as an entry of its own if logged raw.
  const std::string forged = "2026/12/16 13:00:00 Connection success FORGED-LINE";
  const std::string encoded = "2026/12/16%2013:00:00%20Connection%20success%20FORGED-LINE";
  // The expected text holds a backslash and the letter n, two characters, where the decoded path
  // has a real line break.
  struct Row {
    const char* name;
    std::string path, expected;
  } rows[] = {
      {"a forwarded path", "/nonexistent%0a" + encoded, "/nonexistent\\n" + forged},
      {"a media path", "/stocks/media/c/v/x%0a" + encoded + ".mp3", "x\\n" + forged},
  };
  for (const auto& row : rows) {
    // A new capture for each row, so that a line logged for the first path cannot satisfy the
    // second.
    zelvoh::testing::LogCapture log;
    auto answer = Send("GET", row.path);
    EXPECT_NE(answer.Status, 0) << row.name;
    bool found = false;
    for (const auto& line : log.Lines()) {
      found = found || line.find(row.expected) != std::string::npos;
      // Read as unsigned because bytes above 0x7f, as in UTF-8 text, would be negative in a signed
      // char and wrongly count as control characters.
      for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << row.name << ": " << line;
    }
    EXPECT_TRUE(found) << row.name << ": no line holds " << row.expected << " (status " << answer.Status << ")";
  }
}

}  // namespace
