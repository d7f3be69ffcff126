// Device packages and list archives over real HTTP, on the shop of shop_fixture.h.
// Archives are read with Python's tarfile and unpacked with GNU tar and with the
// helper's own extraction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/tar.h"
#include "com/lists/lists_storage.h"
#include "com/test_support.h"
#include "stocks/packages.h"
#include "support/run_program.h"
#include "stocks/shop_fixture.h"

namespace zelvoh::stocks {
namespace {

// name → content of every entry, as Python's tarfile reads the archive.
std::map<std::string, std::string> TarfileEntries(const std::string& archive) {
  // The contents travel as hex because JSON text can't carry arbitrary bytes such as sealed media.
  // Folders and links are left out by isreg(). If a name occurs twice, the dict keeps the entry
  // that comes last in the archive.
  auto run = zelvoh::testing::RunProgram(
      {"/usr/bin/python3", "-c",
       "import base64,json,sys,tarfile\n"
       "t=tarfile.open(sys.argv[1])\n"
       "print(json.dumps({m.name: t.extractfile(m).read().hex() for m in t.getmembers() "
       "if m.isreg()}))\n",
       archive});
  // A check that doesn't stop the test: gtest's ASSERT macros compile only in functions that
  // return void, and this one returns the map.
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> entries;
  // With exceptions off, output that isn't JSON parses to a discarded value. That is no object, so
  // the caller gets an empty map after the failure noted above.
  auto parsed = nlohmann::json::parse(run.out, nullptr, false);
  if (!parsed.is_object()) return entries;
  for (auto& [name, content] : parsed.items()) entries[name] = com::HexDecode(content.get<std::string>()).first;
  return entries;
}

class DevicePackages : public zelvoh::testing::ShopFixture {
 protected:
  // gtest constructs the fixture before it calls SetUp(), so the flag is already set when the
  // repository is laid out. The tests rely on the result: Caches() and the repository are separate
  // folders below repo_.
  DevicePackages() { nestedRepository = true; }
  void SetUp() override {
    ServiceFixture::SetUp();
    com::List list = WriteShop();
    // L2 for the list archive: every track has its normalized media.
    L2 = accTid + "-L2";
    list.Lid = L2;
    list.Name = L2;
    // L2 starts as a copy of the list WriteShop() returns and loses the entry at 2 from both
    // collections. L1 remains available to the test that needs a list with a medium missing.
    list.Tracks.erase(2);
    list.AllTracks.erase(2);
    com::SharedListsStorage().StoreList(list);
    members[0].Permissions.push_back("downloadRawLists");
    // A member who may build packages but has no right on the device.
    members[2].Permissions.push_back("downloadRawLists");
    Start();
  }

  // An empty gdm stands for GDM(), so this helper can't ask for a package with an empty id. The
  // query brings its own "?".
  http::Response Build(const std::string& query = "", const std::string& gdm = "") {
    return Call("POST", "/stocks/create/package/for/" + (gdm.empty() ? GDM() : gdm) + query, T);
  }
  // The built package as downloaded, entry by entry.
  std::map<std::string, std::string> Downloaded() {
    // This reads the package of GDM(), whichever device Build() was given. Before a first build
    // the route answers 404 and the status check below fails.
    auto answer = Call("GET", "/stocks/read/package/for/" + GDM(), T);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Header.Get("Content-Disposition"), "attachment; filename=" + GDM() + ".pack.tar");
    const std::string saved = repo_.Path("downloaded.tar");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it. Opening it also truncates, so a second download in the same
    // test replaces the first.
    std::ofstream(saved, std::ios::binary) << answer.Body;
    return TarfileEntries(saved);
  }
  std::string Caches() const { return repo_.Path() + "/caches"; }
  std::string Message(const http::Response& answer) {
    // A body that isn't a JSON object is returned whole, so a failed comparison shows what the
    // server really sent. An object without "message" gives an empty string.
    auto j = nlohmann::json::parse(answer.Body, nullptr, false);
    return j.is_object() ? j.value("message", "") : answer.Body;
  }
  // Gives the name that a repository path bears inside the package: below "/r/", with scrambled
  // segments, so the tests can't look entries up by their plain path.
  std::string Entry(const std::string& relative) const { return adaptRelPath(relative); }

  std::string L2;
};

TEST_F(DevicePackages, CredentialsBringTheActivationAndFreshKeysThatOpenTheRecords) {
  auto answer = Build("?credentials=true");
  ASSERT_EQ(answer.Status, 201) << answer.Body;
  EXPECT_EQ(Message(answer), "creation of: " + GDM() + ".pack.tar");
  auto entries = Downloaded();

  // Presence is asserted first because operator[] on a map inserts an empty value for an absent
  // name. The 88 characters are lower-case hex digits, which makes 44 bytes for each key.
  for (const char* key : {"/c/.coder.durable", "/c/.coder", "/c/.coder.previous"}) {
    ASSERT_TRUE(entries.count(key)) << key;
    EXPECT_EQ(entries[key].size(), 88u);
    EXPECT_EQ(entries[key].find_first_not_of("0123456789abcdef"), std::string::npos) << entries[key];
  }
  EXPECT_NE(entries["/c/.coder"], entries["/c/.coder.durable"]);
  // The entry's hex text is turned into a working key here. The record checks further down all
  // decrypt with it, so the test stops if the text gives no key.
  auto [deviceKey, keyErr] = com::CoderFrom(entries["/c/.coder.durable"]);
  ASSERT_FALSE(keyErr);

  ASSERT_TRUE(entries.count("/activation"));
  // The entry is base64 around a JSON object. This parse may throw, and an exception fails the
  // test just as a wrong field does.
  auto activation = nlohmann::json::parse(com::Atob(entries["/activation"]).first);
  EXPECT_EQ(activation["gid"], G);
  EXPECT_EQ(activation["did"], D);
  EXPECT_EQ(activation["mid"], "M");
  EXPECT_EQ(activation["eid"], E);
  EXPECT_EQ(activation["locale"], "fr_FR");
  EXPECT_NE(activation["activation"], "ENCRYPT_ERROR");

  // Every record is sealed for the device's own durable key; media stay under the shared one.
  int records = 0;
  for (const auto& [name, content] : entries) {
    // rfind with position 0 can match only at the start, so this is a "starts with" test. Names
    // are scrambled in the package, hence the scrambled folder name in the prefix.
    if (name.rfind("/r/" + com::ScrambleName("authorities"), 0) != 0) continue;
    ++records;
    EXPECT_FALSE(deviceKey.Decrypt(content).second) << name;
  }
  // Without a minimum, the loop above would pass on a package that holds no record at all.
  EXPECT_GE(records, 3);
  const std::string memberEntry = Entry(AccountFile("members/M.json"));
  ASSERT_TRUE(entries.count(memberEntry));
  // Decrypt() gives the text first and the error second. Finding the member's address proves that
  // the right record was opened, beyond the mere absence of an error.
  EXPECT_NE(deviceKey.Decrypt(entries[memberEntry]).first.find("M@shop.example"), std::string::npos);
  const std::string media = Entry("/stocks/catalogs/cat/n/a.mp3");
  ASSERT_TRUE(entries.count(media));
  EXPECT_EQ(shared.Decrypt(entries[media]).first, "media cat/n/a.mp3");
  EXPECT_EQ(shared.Decrypt(entries[Entry("/stocks/artworks/cat/x/a.jpg")]).first, "jpeg");
  // A file outside the ciphered targets is added as it is.
  EXPECT_EQ(entries[Entry("/fleets/configurations/" + shop + "/week/p/_default.json")], R"({"title":"Shop"})");
  // The package may hold the activation, keys below "/c/" and repository files below "/r/", and
  // nothing else. The lookups by operator[] above don't disturb this, since their names fall under
  // the same three forms.
  for (const auto& [name, content] : entries) {
    EXPECT_TRUE(name == "/activation" || name.rfind("/c/", 0) == 0 || name.rfind("/r/", 0) == 0) << name;
  }

  // Nothing of the build stays beside the repository but the sealed media.
  for (const auto& entry : std::filesystem::directory_iterator(Caches())) {
    EXPECT_EQ(entry.path().filename(), "stocks");
  }
  for (const auto& entry : std::filesystem::directory_iterator(Full("/stocks/packages"))) {
    EXPECT_EQ(entry.path().filename(), GDM() + ".pack.tar");
  }
}

TEST_F(DevicePackages, GnuTarAndTheHelpersExtractionUnpackThePackage) {
  ASSERT_EQ(Build("?credentials=true").Status, 201);
  const std::string package = PackagePathFor(com::GidDidMid{G, D, "M"});
  // The mask drops the bits beyond the nine permission bits, and the rest must be exactly 0600.
  // This archive carries the device's keys, so group and others get no access.
  EXPECT_EQ(std::filesystem::status(package).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // GNU tar takes the leading "/" off and unpacks below the folder.
  zelvoh::testing::TempDir gnu;
  auto run = zelvoh::testing::RunProgram({"/usr/bin/tar", "-xf", package, "-C", gnu.Path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(zelvoh::testing::ReadRaw(gnu / "c/.coder.durable").size(), 88u);

  // The helper unpacks beside its repository folder "r" and reads its files back by plain name.
  zelvoh::testing::TempDir helper;
  std::ifstream stream(package, std::ios::binary);
  // The same archive file is read again from its start through a stream of its own, independent of
  // what GNU tar did with it.
  auto [written, err] = com::untar(stream, helper.Path(), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(std::filesystem::is_regular_file(helper / "activation"));
  EXPECT_TRUE(std::filesystem::is_regular_file(helper / "c/.coder.previous"));
  com::HelperFileSystem helperFs(helper / "r");
  auto [sealed, readErr] = helperFs.ReadFile(helper / "r/stocks/catalogs/cat/n/b.mp3");
  ASSERT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(shared.Decrypt(sealed).first, "media cat/n/b.mp3");
  // LoadCoder() reads the key from the unpacked file, where the download test built it from the
  // entry's text. Both ways must give a key that opens the member's record.
  auto [deviceKey, keyErr] = com::LoadCoder(helper / "c/.coder.durable");
  ASSERT_FALSE(keyErr);
  // "/" binds tighter than "+", so the folder "r" is formed first and the account path, which
  // brings its own leading slash, is appended as text.
  auto [record, recordErr] = helperFs.ReadFile(helper / "r" + AccountFile("members/M.json"));
  ASSERT_FALSE(recordErr) << recordErr.Text();
  EXPECT_FALSE(deviceKey.Decrypt(record).second);
}

TEST_F(DevicePackages, WithoutCredentialsOnlyRepositoryEntriesSealedWithTheSharedKey) {
  // The value is compared with its case: "TRUE" counts as no credentials, just like "false" or a
  // missing parameter.
  for (const char* query : {"", "?credentials=false", "?credentials=TRUE"}) {
    auto answer = Build(query);
    ASSERT_EQ(answer.Status, 201) << query << answer.Body;
    auto entries = Downloaded();
    // An empty map would let the loop below pass without checking a single entry.
    ASSERT_FALSE(entries.empty());
    EXPECT_FALSE(entries.count(Entry(AccountFile("members/M.json")))) << query;
    for (const auto& [name, content] : entries) {
      EXPECT_EQ(name.rfind("/r/", 0), 0u) << query << name;
      if (name.rfind("/r/" + com::ScrambleName("authorities"), 0) == 0) {
        // A package without credentials brings no device key, so its records have to open with the
        // shared one.
        EXPECT_FALSE(shared.Decrypt(content).second) << name;
      }
    }
  }
}

TEST_F(DevicePackages, MissingFilesAreRejectedAndTheBuildGoesOn) {
  // A link that leads out of the repository counts as missing.
  std::ofstream(repo_.Path("outside.jpg")) << "not the shop's";
  // create_symlink() fails when the name is taken, so the real picture has to go first. The link's
  // target lies in repo_, beside the nested repository.
  std::filesystem::remove(Full("/stocks/artworks/cat/x/a.jpg"));
  std::filesystem::create_symlink(repo_.Path("outside.jpg"), Full("/stocks/artworks/cat/x/a.jpg"));
  zelvoh::testing::LogCapture capture;
  ASSERT_EQ(Build().Status, 201);
  EXPECT_FALSE(Downloaded().count(Entry("/stocks/artworks/cat/x/a.jpg")));
  const auto lines = capture.Lines();
  // Whole lines are looked up in a set, so their order, repeats and unrelated log lines don't
  // matter.
  std::set<std::string> set(lines.begin(), lines.end());
  EXPECT_TRUE(set.count("Rejected: " + Full("/stocks/lists/shop/o/" + L1 + ".json") + " File does not exist."));
  EXPECT_TRUE(set.count("Rejected: " + Full("/stocks/artworks/cat/x/a.jpg") + " File does not exist."));
  EXPECT_TRUE(set.count("Tar packaging did succeed!"));
  EXPECT_TRUE(set.count("Caches: Ciphering " + Caches() + "/stocks/catalogs/cat/n/a.mp3"));
}

TEST_F(DevicePackages, ChangedMediaAreSealedAgainAndUnchangedOnesReused) {
  // This first build fills the cache with both media, which the second one can then reuse.
  ASSERT_EQ(Build().Status, 201);
  Write("/stocks/catalogs/cat/n/a.mp3", "media replaced");
  // Later than the cached copy, whatever the file system's clock granularity.
  std::filesystem::last_write_time(Full("/stocks/catalogs/cat/n/a.mp3"),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  // Capturing starts after the first build. Its own "Ciphering" line for b.mp3 would otherwise
  // break the check that b.mp3 isn't sealed again.
  zelvoh::testing::LogCapture capture;
  ASSERT_EQ(Build().Status, 201);
  const auto lines = capture.Lines();
  std::set<std::string> set(lines.begin(), lines.end());
  EXPECT_TRUE(set.count("Caches: Ciphering " + Caches() + "/stocks/catalogs/cat/n/a.mp3"));
  EXPECT_FALSE(set.count("Caches: Ciphering " + Caches() + "/stocks/catalogs/cat/n/b.mp3"));
  auto entries = Downloaded();
  EXPECT_EQ(shared.Decrypt(entries[Entry("/stocks/catalogs/cat/n/a.mp3")]).first, "media replaced");
  // Reuse must not cost correctness: the cached copy of b.mp3 still opens to its original bytes.
  EXPECT_EQ(shared.Decrypt(entries[Entry("/stocks/catalogs/cat/n/b.mp3")]).first, "media cat/n/b.mp3");
}

TEST_F(DevicePackages, RefusalsAndFailures) {
  // An empty message means that only the status is checked. Where one is given, it must match in
  // full, with the id following "GidDidMid" without a space.
  struct Case {
    std::string gdm;
    com::Token token;
    int status;
    std::string message;
  } cases[] = {
      {G + "-" + D, TI, 417, "invalid GidDidMid" + G + "-" + D},
      {"NoUID-" + D + "-M", TI, 417, "invalid GidDidMid" + std::string("NoUID-") + D + "-M"},
      // An internal member passes the gates: ids that name no file are still refused.
      {G + "-..-M", TI, 417, "invalid GidDidMid" + G + "-..-M"},
      // May build packages, may not use the device; the route's member being internal changes nothing.
      {GDM(), TN, 403, ""},
      {GDM("I"), TN, 403, ""},
      {GDM(), "", 403, ""},
  };
  for (const auto& c : cases) {
    auto answer = Call("POST", "/stocks/create/package/for/" + c.gdm, c.token);
    EXPECT_EQ(answer.Status, c.status) << c.gdm << answer.Body;
    if (!c.message.empty()) { EXPECT_EQ(Message(answer), c.message); }
  }
  // A device the registry does not hold: the dependencies' error.
  auto unknown = Call("POST", "/stocks/create/package/for/" + G + "-nodevice-M", TI);
  EXPECT_EQ(unknown.Status, 417) << unknown.Body;
  // The refused build must not leave an archive behind under the unknown device's name.
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/packages/" + G + "-nodevice-M.pack.tar")));
  // Nothing to download before a build.
  EXPECT_EQ(Call("GET", "/stocks/read/package/for/" + GDM(), T).Status, 404);
  // The package doesn't exist for either caller, yet this one gets 403 and not 404: the right on
  // the device is checked before the file is looked up.
  EXPECT_EQ(Call("GET", "/stocks/read/package/for/" + GDM(), TN).Status, 403);
}

TEST_F(DevicePackages, ConcurrentBuildsForOneDeviceEachGiveAWholeArchive) {
  std::vector<std::thread> builders;
  // The vector has its full size before any thread starts, so each thread writes its own element
  // and no lock is needed. The values are read after the joins.
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while earlier threads may still be
    // running.
    builders.emplace_back([&, i] {
      statuses[i] = Build("?credentials=true").Status;
    });
  }
  for (auto& b : builders) b.join();
  for (int status : statuses) EXPECT_EQ(status, 201);
  // Four builds wrote to the same final name. Python can list the archive and its entries open
  // only if the file is one complete build, not a mixture.
  auto entries = Downloaded();
  EXPECT_TRUE(entries.count("/activation"));
  EXPECT_EQ(entries["/c/.coder.durable"].size(), 88u);
  EXPECT_EQ(shared.Decrypt(entries[Entry("/stocks/catalogs/cat/n/a.mp3")]).first, "media cat/n/a.mp3");
  for (const auto& entry : std::filesystem::directory_iterator(Caches())) {
    EXPECT_EQ(entry.path().filename(), "stocks");
  }
  for (const auto& entry : std::filesystem::directory_iterator(Full("/stocks/packages"))) {
    EXPECT_EQ(entry.path().filename(), GDM() + ".pack.tar");
  }
}

TEST_F(DevicePackages, ListArchiveHoldsTheNormalizedMediaAndItsPlaylist) {
  auto answer = Call("GET", "/stocks/create/archive/for/" + L2 + "?m3u=true", TI);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Header.Get("Content-Disposition"), "attachment; filename=" + L2 + ".tar");
  const std::string saved = repo_.Path("list.tar");
  std::ofstream(saved, std::ios::binary) << answer.Body;
  auto entries = TarfileEntries(saved);
  // Here the media are in clear, unlike in a device package, and are named by their place in the
  // list: the first track is 0001, the second 0002.
  EXPECT_EQ(entries["medias/0001.mp3"], "media cat/n/a.mp3");
  EXPECT_EQ(entries["medias/0002.mp3"], "media cat/n/b.mp3");
  ASSERT_TRUE(entries.count("playlist.m3u"));
  // The playlist refers to media by their entry names, so it works from the folder where the
  // archive is unpacked.
  EXPECT_NE(entries["playlist.m3u"].find("medias/0001.mp3"), std::string::npos);

  auto plain = Call("GET", "/stocks/create/archive/for/" + L2, TI);
  ASSERT_EQ(plain.Status, 200);
  // The former archive is overwritten, so a playlist found now could come only from this answer.
  std::ofstream(saved, std::ios::binary | std::ios::trunc) << plain.Body;
  EXPECT_FALSE(TarfileEntries(saved).count("playlist.m3u"));

  // A list that doesn't exist gives 412, while the call without a token below is refused with 403
  // although its list exists.
  EXPECT_EQ(Call("GET", "/stocks/create/archive/for/" + accTid + "-nolist", TI).Status, 412);
  EXPECT_EQ(Call("GET", "/stocks/create/archive/for/" + L2).Status, 403);
}

// c has no normalized media: the failure names it from the repository root, never by
// the server's folders.
TEST_F(DevicePackages, AListArchiveWithAMissingMediumNamesItFromTheRepositoryRoot) {
  auto answer = Call("GET", "/stocks/create/archive/for/" + L1, TI);
  ASSERT_EQ(answer.Status, 417) << answer.Body;
  // The path is matched without an extension, so the check holds whichever file name the message
  // completes it with.
  EXPECT_NE(Message(answer).find("/stocks/catalogs/cat/n/c"), std::string::npos) << answer.Body;
  EXPECT_EQ(answer.Body.find(Root()), std::string::npos) << answer.Body;
  // The repository is nested below this folder, so a path into the caches would pass the check on
  // Root() and be caught here.
  EXPECT_EQ(answer.Body.find(repo_.Path()), std::string::npos) << answer.Body;
}

}  // namespace
}  // namespace zelvoh::stocks
