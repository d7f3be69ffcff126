// Off-line data reception over real HTTP, with archives made by GNU tar: the dated
// folder, the durable key file sealed in place, the archive gone, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/service_fixture.h"

namespace zelvoh::stocks {
namespace {

namespace fs = std::filesystem;

class OfflineReception : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Start();
  }
  // Writes the files under a fresh folder and packs them, as the helper does, with tar.
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& files,
                      const std::vector<std::string>& extraTarOptions = {}) {
    const fs::path folder = work_.path() / ("a" + std::to_string(++archives_));
    std::vector<std::string> args{"/usr/bin/tar", "-cf", (folder.string() + ".tar"), "-C", folder.string()};
    args.insert(args.end(), extraTarOptions.begin(), extraTarOptions.end());
    for (const auto& [name, content] : files) {
      fs::create_directories((folder / name).parent_path());
      std::ofstream(folder / name, std::ios::binary) << content;
      args.push_back(name);
    }
    auto run = zelvoh::testing::RunProgram(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return zelvoh::testing::ReadRaw(folder.string() + ".tar");
  }
  http::Response Post(const std::string& archive, const std::string& token) {
    return Upload("/stocks/offline/data/for/" + GDM(), token, "file", "offline.tar", archive);
  }
  // The folders of the device's receptions, below the device's folder.
  std::vector<fs::path> Receptions() const {
    std::vector<fs::path> found;
    const fs::path root = Full("/offline/" + G + "/" + D);
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_directory() && fs::relative(entry.path(), root).string().size() == 19) found.push_back(entry.path());
    }
    return found;
  }
  static std::string Message(const http::Response& answer) {
    auto body = nlohmann::json::parse(answer.Body, nullptr, false);
    return body.is_object() ? body.value("message", "") : answer.Body;
  }

  zelvoh::testing::TempDir work_;
  int archives_ = 0;
};

TEST_F(OfflineReception, KeepsTheArchiveUnpackedInADatedFolderWithItsKeySealed) {
  const std::string key = std::string(64, 'a') + std::string(24, 'b');
  const auto before = std::chrono::system_clock::now();
  auto answer = Post(Archive({{"c/.coder.durable", key}, {"events/e1.json", "{}"}, {"logs/helper.log", "log"}}), T);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Message(answer), "added 3 files");

  auto folders = Receptions();
  ASSERT_EQ(folders.size(), 1u);
  const std::string dated = fs::relative(folders[0], Full("/offline/" + G + "/" + D)).string();
  EXPECT_TRUE(std::regex_match(dated, std::regex(R"(\d{4}/\d{2}/\d{2}/\d{2}-\d{2}-\d{2})"))) << dated;
  // The local time of the reception, to the second.
  bool matches = false;
  for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += std::chrono::seconds(1)) {
    time_t s = std::chrono::system_clock::to_time_t(t);
    struct tm local{};
    localtime_r(&s, &local);
    char text[32];
    strftime(text, sizeof text, "%Y/%m/%d/%H-%M-%S", &local);
    matches = matches || dated == text;
  }
  EXPECT_TRUE(matches) << dated;

  EXPECT_EQ(zelvoh::testing::ReadRaw((folders[0] / "events/e1.json").string()), "{}");
  const std::string sealed = zelvoh::testing::ReadRaw((folders[0] / "c/.coder.durable").string());
  EXPECT_NE(sealed, key);
  auto [opened, err] = durable.Decrypt(sealed);
  EXPECT_FALSE(err);
  EXPECT_EQ(opened, key);
  for (const auto& entry : fs::directory_iterator(folders[0])) EXPECT_NE(entry.path().extension(), ".tar");
}

TEST_F(OfflineReception, AnArchiveWithoutKeyFileIsCounted) {
  auto answer = Post(Archive({{"events/e1.json", "{}"}}), T);
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(Message(answer), "added 1 files");
}

TEST_F(OfflineReception, RefusesWhatCannotBeKept) {
  std::string corrupt(2048, 'x');
  auto broken = Post(corrupt, T);
  EXPECT_EQ(broken.Status, 417);
  EXPECT_EQ(Message(broken).rfind("handleOffLineData: tar.Untar", 0), 0u) << broken.Body;

  auto climbing = Post(Archive({{"f.txt", "x"}}, {"-P", "--transform=s,^,../,"}), T);
  EXPECT_EQ(climbing.Status, 417);
  EXPECT_NE(Message(climbing).find("invalid name"), std::string::npos) << climbing.Body;
  EXPECT_FALSE(fs::exists(Full("/offline/" + G + "/" + D + "/f.txt")));

  // No archive left behind by the refusals.
  for (const auto& folder : Receptions()) {
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".tar");
  }

  // A member that may not use the device, and a form without the file.
  EXPECT_EQ(Post(Archive({{"e.json", "{}"}}), TN).Status, 403);
  auto noFile = Upload("/stocks/offline/data/for/" + GDM(), T, "other", "x.tar", "x");
  EXPECT_EQ(noFile.Status, 412);
  EXPECT_EQ(Message(noFile).rfind("Error while extracting \"file\" ", 0), 0u) << noFile.Body;
}

// An internal member passes the device gate whatever the route names: an empty group or
// device part is refused, never filed under a void id.
TEST_F(OfflineReception, EmptyRouteIdsAreRefused) {
  for (const std::string gdm : {G + "--I", G + "--M"}) {
    auto answer = Upload("/stocks/offline/data/for/" + gdm, TI, "file", "offline.tar", Archive({{"e.json", "{}"}}));
    EXPECT_EQ(answer.Status, 412) << gdm << ": " << answer.Body;
  }
  EXPECT_FALSE(fs::exists(Full("/offline/" + G + "/NoUID")));
  EXPECT_FALSE(fs::exists(Full("/offline/NoUID")));
}

}  // namespace
}  // namespace zelvoh::stocks
