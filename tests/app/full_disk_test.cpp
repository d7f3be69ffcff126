// The helper binary over a repository on a small disk of its own: filled to below its
// floor of free space, then made read-only. Writes are answered as failures and leave
// nothing a restart would miss or find; reads go on; the start says so in one line.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "http/client.h"
#include "support/helper_process.h"
#include "support/refused_lines.h"
#include "support/run_program.h"
#include "support/sample_helper.h"
#include "support/small_disk.h"
#include "support/sparse_archive.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace fs = std::filesystem;
using zelvoh::testing::FreePort;
using zelvoh::testing::HelperProcess;
using zelvoh::testing::ProgramRun;
using zelvoh::testing::RunProgram;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::SmallDisk;
using zelvoh::testing::TempDir;

namespace {

const std::string kWarning = "The repository takes no writes: the routes that store records answer 507 until it does";

// The scratch folder and its small disk, made before the sample's folders are named in them.
struct DiskFolders {
  TempDir tmp;
  SmallDisk disk{tmp / "disk", 64ull << 20};
};

struct DiskLayout : DiskFolders, SampleHelper {
  DiskLayout() : SampleHelper(tmp.path(), tmp.path() / "disk" / "repository", 'd') {}

  zelvoh::http::Response UploadOffLineData(const std::string& content) {
    zelvoh::http::ClientRequest request;
    request.Method = "POST";
    request.Url = address + "/stocks/offline/data/for/" + gidDid + "-x";
    request.Header.Set("Authorization", "Bearer " + token);
    zelvoh::http::MultipartPart part;
    part.Name = "file";
    part.FileName = "offline.tar";
    part.Value = content;
    request.Multipart.push_back(part);
    auto [response, err] = zelvoh::http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
};

// A hello that answered 201 with the list's tracks queued.
void ExpectQueue(const zelvoh::http::Response& hello) {
  EXPECT_EQ(hello.Status, 201) << hello.Body;
  EXPECT_NE(hello.Body.find("tq [[\"/sample/n/"), std::string::npos) << hello.Body;
  EXPECT_NE(hello.Body.find(".mp3"), std::string::npos) << hello.Body;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string ListBody(const std::string& lid) {
  return nlohmann::ordered_json{{"lid", lid}, {"access", "/sample/o/" + lid + ".json"}, {"name", "Full disk"}}.dump();
}

TEST(FullDisk, WritesBelowTheFloorAreRefusedAndARestartFindsOnlyWhatWasAnsweredAsDone) {
  DiskLayout l;
  if (!l.disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk.WhyNot();
  l.MakeEstate();
  const std::string lid = "0.sample.full";
  const std::string listPath = "/stocks/list/sample/o/" + lid;

  auto helper = l.Start();
  EXPECT_EQ(Count(helper->err, kWarning), 0u) << helper->err;
  const int absent = l.Call("GET", listPath).Status;
  ASSERT_NE(absent, 200);

  const std::string notes = l.OwnMember().value("notes", "");

  ASSERT_TRUE(l.disk.FillBelowFloor()) << l.disk.Free() << " free, floor " << l.disk.Floor();
  auto list = l.Call("POST", "/stocks/list/" + lid, ListBody(lid));
  EXPECT_EQ(list.Status, 507) << list.Body;
  EXPECT_NE(list.Body.find("insufficient storage"), std::string::npos) << list.Body;
  auto update = l.UpdateOwnNotes("written below the floor");
  EXPECT_EQ(update.Status, 507) << update.Body;
  auto offline = l.UploadOffLineData(std::string(200 * 1024, 'x'));
  EXPECT_EQ(offline.Status, 507) << offline.Body;
  // The player keeps getting its queue; what stores only a play fact answers as with room.
  ExpectQueue(l.Hello());
  auto fact = l.Call("POST", "/fleets/playing/" + l.gidDid + "/media/sample/o/tone");
  EXPECT_NE(fact.Status, 507) << fact.Body;
  EXPECT_EQ(l.Call("GET", "/version").Status, 200);
  EXPECT_EQ(l.Call("GET", listPath).Status, absent);
  EXPECT_EQ(l.OwnMember().value("notes", ""), notes);

  // A start below the floor says so once; nothing refused came to be, and the player
  // still gets its queue.
  DiskLayout::Stop(helper);
  helper = l.Start();
  EXPECT_EQ(Count(helper->err, kWarning), 1u) << helper->err;
  EXPECT_EQ(l.Call("GET", listPath).Status, absent);
  EXPECT_EQ(l.OwnMember().value("notes", ""), notes);
  EXPECT_EQ(l.UpdateOwnNotes("written below the floor").Status, 507);
  ExpectQueue(l.Hello());

  // Room again: the same creation is kept, across a restart too.
  l.disk.RemoveFiller();
  auto created = l.Call("POST", "/stocks/list/" + lid, ListBody(lid));
  EXPECT_EQ(created.Status, 200) << created.Body;
  DiskLayout::Stop(helper);
  helper = l.Start();
  EXPECT_EQ(Count(helper->err, kWarning), 0u) << helper->err;
  EXPECT_EQ(l.Call("GET", listPath).Status, 200);
  DiskLayout::Stop(helper);
}

// Below the floor, a device's token writing its records in a loop is refused each time,
// and logged once: the first at once, the others counted in a line as the minute turns or
// the helper stops.
TEST(FullDisk, ARefusedLoopBelowTheFloorIsLoggedOnceWithItsCount) {
  DiskLayout l;
  if (!l.disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk.WhyNot();
  l.MakeEstate();
  auto helper = l.Start();
  nlohmann::ordered_json member = l.OwnMember();
  member["notes"] = "written below the floor";
  const std::string path = "/authorities/member/" + member.value("gid", "") + "-" + member.value("mid", "");
  ASSERT_TRUE(l.disk.FillBelowFloor()) << l.disk.Free() << " free, floor " << l.disk.Floor();
  constexpr int kLoop = 400;
  for (int i = 0; i < kLoop; i++) ASSERT_EQ(l.Call("PUT", path, member.dump()).Status, 507);
  // Stopped by its kill word, its standard error read to the end.
  helper->Send("SHUKBP\n");
  EXPECT_EQ(helper->Wait(), 1);
  const std::string log = helper->err;
  const auto lines = zelvoh::testing::RefusedLines::In(log, "PUT " + path + " answered 507: ");
  EXPECT_GE(lines.lines, 2u) << log;
  EXPECT_LE(lines.lines, 3u) << log;
  EXPECT_EQ(lines.refusals, uint64_t(kLoop)) << log;
  // The disk's figures are in the log.
  EXPECT_NE(log.find("bytes free on the repository's disk"), std::string::npos) << log;
}

// The local package route unpacks beside the repository, on the small disk: a sparse
// entry of 20 GB stops at the package's own size, a real file larger than the room left
// stops at the floor, and below the floor the route is refused before it starts. Nothing
// cut stays on the disk.
TEST(FullDisk, PackagesStopAtTheirBoundAndAtTheFloor) {
  DiskLayout l;
  if (!l.disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk.WhyNot();
  l.MakeEstate();
  auto helper = l.Start();
  auto addPackage = [&](const fs::path& package) {
    return l.Call("POST", "/locally/add/package/" + zelvoh::com::Btoa(package.string()));
  };

  // The packages wait in the configuration folder, off the small disk.
  const fs::path sparse = l.conf / "sparse.tar";
  const std::string archive = zelvoh::testing::SparseArchive("repository/stocks/big.bin");
  ASSERT_FALSE(archive.empty());
  { std::ofstream(sparse, std::ios::binary) << archive; }
  const uint64_t freeBefore = l.disk.Free();
  auto bounded = addPackage(sparse);
  EXPECT_EQ(bounded.Status, 417) << bounded.Body;
  EXPECT_NE(bounded.Body.find("tar holds more than " + std::to_string(archive.size()) + " bytes"), std::string::npos)
      << bounded.Body;
  EXPECT_GE(l.disk.Free() + (64u << 10), freeBefore);

  // 8 MiB left free, a package of 16 MiB.
  const fs::path work = l.tmp.path() / "package";
  fs::create_directories(work / "repository/stocks");
  { std::ofstream(work / "repository/stocks/large.bin", std::ios::binary) << std::string(16u << 20, 'l'); }
  const fs::path large = l.conf / "large.tar";
  ASSERT_EQ(RunProgram({"/bin/tar", "-cf", large.string(), "-C", work.string(), "repository/stocks/large.bin"}).status,
            0);
  fs::remove_all(work);
  l.disk.FillLeaving(8u << 20);
  const uint64_t freeLeft = l.disk.Free();
  auto full = addPackage(large);
  EXPECT_EQ(full.Status, 507) << full.Body;
  EXPECT_NE(full.Body.find("\"insufficient storage: the disk is full\""), std::string::npos) << full.Body;
  // Stopped while unpacking, not before: there was room when it started.
  EXPECT_TRUE(helper->WaitFor("addPackage: tar.Untarinsufficient storage: the disk is full: ")) << helper->err;
  EXPECT_GE(l.disk.Free() + (64u << 10), freeLeft);
  EXPECT_GE(l.disk.Free(), l.disk.Floor());

  ASSERT_TRUE(l.disk.FillBelowFloor());
  auto refused = addPackage(sparse);
  EXPECT_EQ(refused.Status, 507) << refused.Body;
  DiskLayout::Stop(helper);
}

// Bytes above the floor and no inode left: the room guard lets a list's change through,
// its save finds no room. The page reads why in its own language as for a record, with no
// path, and the list keeps the state its disk holds, across a restart too.
TEST(FullDisk, AListSaveWithNoInodeLeftAnswers507AndTheListKeepsWhatIsOnDisk) {
  DiskLayout l;
  if (!l.disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk.WhyNot();
  l.MakeEstate();
  // The sample's own list, which its administrator edits.
  const std::string lid = "0.sample.tones";
  const std::string listPath = "/stocks/list/sample/o/" + lid;
  auto helper = l.Start();
  auto stored = [&] {
    auto read = l.Call("GET", listPath);
    EXPECT_EQ(read.Status, 200) << read.Body;
    return nlohmann::ordered_json::parse(read.Body, nullptr, false);
  };
  const nlohmann::ordered_json before = stored();
  const std::string name = before.value("name", "");
  ASSERT_FALSE(name.empty()) << before.dump();
  auto named = [&](const std::string& newName) {
    nlohmann::ordered_json list = before;
    list["name"] = newName;
    return list.dump();
  };

  ASSERT_TRUE(l.disk.UseUpInodes());
  ASSERT_GT(l.disk.Free(), l.disk.Floor());
  auto renamed = l.Call("PUT", "/stocks/list/" + lid + "?locale=fr_FR", named("Lost name"),
                        {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(renamed.Status, 507) << renamed.Body;
  const auto message = nlohmann::ordered_json::parse(renamed.Body, nullptr, false);
  EXPECT_EQ(message.value("message", ""), "Rien ne peut être enregistré pour le moment : le disque est plein.")
      << renamed.Body;
  for (const std::string& path : {std::string("/tmp"), l.repo.string(), std::string(".json")}) {
    EXPECT_EQ(renamed.Body.find(path), std::string::npos) << renamed.Body;
  }
  EXPECT_EQ(stored().value("name", ""), name);
  // What was refused is in the log, whole.
  EXPECT_TRUE(helper->WaitFor("answered 507: insufficient storage: the disk is full: ")) << helper->err;

  ASSERT_TRUE(l.disk.GiveBackInodes());
  DiskLayout::Stop(helper);
  helper = l.Start();
  EXPECT_EQ(stored().value("name", ""), name);
  // With room the same change is kept.
  EXPECT_EQ(l.Call("PUT", "/stocks/list/" + lid, named("New name")).Status, 200);
  EXPECT_EQ(stored().value("name", ""), "New name");
  DiskLayout::Stop(helper);
}

TEST(FullDisk, AReadOnlyRepositoryIsSaidAtStartAndItsWritesAreRefused) {
  DiskLayout l;
  if (!l.disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk.WhyNot();
  l.MakeEstate();
  ASSERT_TRUE(l.disk.SetReadOnly(true));
  auto helper = l.Start();
  EXPECT_EQ(Count(helper->err, kWarning), 1u) << helper->err;
  EXPECT_NE(helper->err.find("the repository cannot be written: read-only file system"), std::string::npos)
      << helper->err;
  const std::string lid = "0.sample.readonly";
  auto list = l.Call("POST", "/stocks/list/" + lid, ListBody(lid));
  EXPECT_EQ(list.Status, 507) << list.Body;
  EXPECT_EQ(l.UpdateOwnNotes("written on a read-only disk").Status, 507);
  ExpectQueue(l.Hello());
  EXPECT_EQ(l.Call("GET", "/version").Status, 200);
  // The pages are read still; a page's change refused reads why, in the page's language.
  EXPECT_NE(l.Call("GET", "/e/u").Status, 507);
  const nlohmann::ordered_json member = l.OwnMember();
  auto page = l.Call("GET", "/auto-connect/" + member.value("gid", "") + "-" + member.value("mid", "") + "/x/0000?locale=fr_FR",
                     "", {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}});
  EXPECT_EQ(page.Status, 507) << page.Body;
  EXPECT_NE(page.Body.find("le dépôt ne peut pas être écrit"), std::string::npos) << page.Body;
  EXPECT_EQ(page.Body.find("disque est plein"), std::string::npos) << page.Body;
  DiskLayout::Stop(helper);
  ASSERT_TRUE(l.disk.SetReadOnly(false));
}


// A sign-in with a key stores nothing it cannot do without: below the floor it answers as
// with room, across a restart there too, so that a shop owner signs in to free room; the
// journal line it could not write is logged. A sign-in from credentials, which must store
// the member's new key, stays refused.
TEST(FullDisk, AKeySignInBelowTheFloorAnswersAsWithRoomAcrossARestart) {
  DiskLayout l;
  if (!l.disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << l.disk.WhyNot();
  l.MakeEstate();
  // The administrator's key, from the sign-in link the sample tool prints at each run:
  // its credentials are sealed with the configuration folder's key set.
  ProgramRun again = RunProgram({zelvoh::testing::AppBinary("sample_estate"), "-repository", l.repo.string(), "-conf",
                                 l.conf.string(), "-token-file", l.tokenFile.string(), "-address", l.address},
                                l.env);
  std::smatch link;
  ASSERT_TRUE(std::regex_search(again.out, link, std::regex("/activate/auto-connect/[^/]+/([0-9a-f]+)\\?")))
      << again.out;
  auto [coder, coderErr] = zelvoh::com::LoadCoder((l.conf / ".coder.durable").string());
  ASSERT_FALSE(coderErr) << coderErr.Text();
  auto [credentials, openErr] = coder.DecryptHexString(link[1].str());
  ASSERT_FALSE(openErr) << openErr.Text();
  const nlohmann::json opened = nlohmann::json::parse(credentials);
  const std::string form = "gid-mid=" + opened.value("g", "") + "-" + opened.value("m", "") + "&key=" +
                           opened.value("k", "");
  ASSERT_FALSE(opened.value("k", "").empty());
  auto helper = l.Start();
  ASSERT_TRUE(l.disk.FillBelowFloor()) << l.disk.Free() << " free, floor " << l.disk.Floor();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "before the restart" : "after the restart");
    if (start == 1) helper = l.Start();
    auto signedIn =
        l.Call("POST", "/authorities/connect", form, {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(signedIn.Status, 200) << signedIn.Body;
    EXPECT_NE(signedIn.Body.find("\"token\""), std::string::npos) << signedIn.Body;
    EXPECT_TRUE(helper->WaitFor("Serialize transaction AppendBytesAndCreateFileTree Error insufficient storage"))
        << helper->err;
    auto automatic = l.Call("POST", "/authorities/auto-connect/true", "", {{"AuthorizationCiphered", "00"}});
    EXPECT_EQ(automatic.Status, 507) << automatic.Body;
    EXPECT_EQ(l.UpdateOwnNotes("written below the floor").Status, 507);
    DiskLayout::Stop(helper);
  }
}

}  // namespace
