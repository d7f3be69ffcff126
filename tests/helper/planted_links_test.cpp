// Links planted in the repository under the helper's stored (scrambled) names: the
// media cache, "/p" and "/assets" serve nothing they lead to outside the repository,
// online and off-line, through the helper served on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "com/core/file_system.h"
#include "local_helper_fixture.h"

namespace zelvoh::testing {
namespace {

namespace fs = std::filesystem;

class PlantedLinks : public LocalHelper {
 protected:
  void SetUp() override {
    LocalHelper::SetUp();
    com::SetFS(&scrambled_);
    WriteRaw(base_ / "outside/passwd", "root:x:0:0");
    // What a linked folder's file is read as: its name below the link is scrambled too.
    WriteRaw(base_ / ("outside/" + com::ScrambleName("passwd")), "root:x:0:0");
  }
  void TearDown() override {
    com::SetFS(nullptr);
    LocalHelper::TearDown();
  }
  // Where the helper keeps the repository file of the plain path.
  fs::path Stored(const std::string& plain) { return scrambled_.AdaptPath(repo + plain); }
  // A link at the stored name of the plain path.
  void Plant(const std::string& plain, const fs::path& target) {
    fs::create_directories(Stored(plain).parent_path());
    fs::create_symlink(target, Stored(plain));
  }

  com::HelperFileSystem scrambled_{repo};
};

TEST_F(PlantedLinks, LinksOutOfTheRepositoryServeNothing) {
  const fs::path outsideFile = base_ / "outside/passwd";
  const fs::path outsideFolder = base_ / "outside";
  Plant("/stocks/catalogs/pop/o/pw.json", outsideFile);
  Plant("/stocks/catalogs/pop/up", outsideFolder);
  Plant("/static/assets/p/pw.txt", outsideFile);
  Plant("/static/assets/pw.txt", outsideFile);
  Plant("/static/assets/up", outsideFolder);
  // Files really stored in the repository are served: the names above are the ones read.
  WriteRaw(Stored("/static/assets/p/fine.txt").string(), "fine p");
  WriteRaw(Stored("/static/assets/fine.txt").string(), "fine assets");
  WriteRaw(Stored("/stocks/catalogs/pop/o/fine.json").string(), "fine media");

  struct Case {
    bool online;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {true, "/stocks/media/pop/o/pw.json", 403, ""},
      {false, "/stocks/media/pop/o/pw.json", 403, ""},
      {true, "/stocks/media/pop/up/passwd", 403, ""},
      {false, "/stocks/media/pop/up/passwd", 403, ""},
      {false, "/p/pw.txt", 403, ""},
      {false, "/assets/pw.txt", 403, ""},
      {false, "/assets/up/passwd", 403, ""},
      {false, "/p/fine.txt", 200, "fine p"},
      {false, "/assets/fine.txt", 200, "fine assets"},
      {true, "/stocks/media/pop/o/fine.json", 200, "fine media"},
      {false, "/stocks/media/pop/o/fine.json", 200, "fine media"},
  };
  for (const auto& c : cases) {
    h_.online = c.online;
    auto answer = Send("GET", c.path);
    EXPECT_EQ(answer.Status, c.status) << c.path << (c.online ? " online" : " off-line");
    if (c.status == 200) { EXPECT_EQ(answer.Body, c.body) << c.path; }
    EXPECT_EQ(answer.Body.find("root:x"), std::string::npos) << c.path;
  }
  // Nothing was fetched in place of a refused file.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(PlantedLinks, ALinkAtTheLanguageFileLeavesTheBuiltInCopy) {
  Plant("/static/assets/lang/app-lang.json", base_ / "outside/passwd");
  auto answer = Send("GET", "/assets/lang/app-lang.json");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body.find("root:x"), std::string::npos);
}

}  // namespace
}  // namespace zelvoh::testing
