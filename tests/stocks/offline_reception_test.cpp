// Off-line data reception over real HTTP, with archives made by GNU tar: the dated
// folder, the durable key file sealed in place, the archive gone, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/tar.h"
#include "support/run_program.h"
#include "support/service_fixture.h"
#include "support/sparse_archive.h"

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
      if (entry.is_directory() && std::regex_match(fs::relative(entry.path(), root).string(),
                                                   std::regex(R"(\d{4}/\d{2}/\d{2}/\d{2}-\d{2}-\d{2}(-\d+)?)"))) {
        found.push_back(entry.path());
      }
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

  // What was unpacked before the refused entry is gone with its folder.
  auto late = Post(Archive({{"events/e1.json", "{}"}, {"logs/helper.log", "log"}, {"z.txt", "x"}},
                           {"-P", "--transform=s,^z,../z,"}),
                   T);
  EXPECT_EQ(late.Status, 417) << late.Body;
  EXPECT_EQ(Receptions(), std::vector<fs::path>{});

  // A member that may not use the device, and a form without the file.
  EXPECT_EQ(Post(Archive({{"e.json", "{}"}}), TN).Status, 403);
  auto noFile = Upload("/stocks/offline/data/for/" + GDM(), T, "other", "x.tar", "x");
  EXPECT_EQ(noFile.Status, 412);
  EXPECT_EQ(Message(noFile).rfind("Error while extracting \"file\" ", 0), 0u) << noFile.Body;
}

TEST_F(OfflineReception, EveryKeyEntryIsSealedWhateverFolderItLiesIn) {
  const std::string key = std::string(64, 'k') + std::string(24, 'n');
  for (const std::string entry : {"conf/.coder.durable", "src/conf/.coder.durable", ".coder.durable"}) {
    auto answer = Post(Archive({{entry, key}, {"events/e.json", "{}"}}), T);
    ASSERT_EQ(answer.Status, 200) << entry << ": " << answer.Body;
  }
  int sealedFiles = 0;
  for (const auto& folder : Receptions()) {
    for (const auto& file : fs::recursive_directory_iterator(folder)) {
      if (!file.is_regular_file() || file.path().filename().string().rfind(".coder", 0) != 0) continue;
      const std::string stored = zelvoh::testing::ReadRaw(file.path().string());
      EXPECT_EQ(stored.find(key), std::string::npos) << file.path();
      auto [opened, err] = durable.Decrypt(stored);
      EXPECT_FALSE(err) << file.path();
      EXPECT_EQ(opened, key);
      ++sealedFiles;
    }
  }
  EXPECT_EQ(sealedFiles, 3);
}

// An archive may name one key file twice (again under another spelling): the file the
// second entry leaves is sealed once, so one opening gives the key back.
TEST_F(OfflineReception, AKeyFileNamedTwiceIsSealedOnce) {
  const std::string first = std::string(64, 'f') + std::string(24, '1');
  const std::string second = std::string(64, 'e') + std::string(24, '2');
  auto [archive, err] = com::TarBytes({{"c/.coder.durable", first}, {"events/e.json", "{}"},
                                       {"./c/.coder.durable", second}});
  ASSERT_FALSE(err) << err.Text();
  auto answer = Post(archive, T);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  auto folders = Receptions();
  ASSERT_EQ(folders.size(), 1u);
  const std::string stored = zelvoh::testing::ReadRaw((folders[0] / "c/.coder.durable").string());
  auto [opened, openErr] = durable.Decrypt(stored);
  ASSERT_FALSE(openErr) << openErr.Text();
  EXPECT_EQ(opened, second);
}

// The off-line helper keeps every name below its repository scrambled: the unpacked files
// are stored under those names, so that the key is found and sealed and the rest is read.
TEST_F(OfflineReception, UnderScrambledNamesTheKeyIsSealedAndTheFilesReadable) {
  com::HelperFileSystem helperFs(Root());
  com::SetFS(&helperFs);
  const std::string key = std::string(88, 'h');
  auto answer = Post(Archive({{"c/.coder.durable", key}, {"events/e1.json", "{\"e\":1}"}}), T);
  com::SetFS(nullptr);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  int sealedKeys = 0, events = 0;
  for (const auto& file : fs::recursive_directory_iterator(Root())) {
    if (!file.is_regular_file()) continue;
    const std::string stored = zelvoh::testing::ReadRaw(file.path().string());
    EXPECT_EQ(stored.find(key), std::string::npos) << file.path();
    const std::string plain = helperFs.DeAdaptPath(file.path().string());
    if (plain.size() >= 17 && plain.compare(plain.size() - 17, 17, "/c/.coder.durable") == 0) {
      auto [opened, err] = durable.Decrypt(stored);
      EXPECT_FALSE(err);
      EXPECT_EQ(opened, key);
      ++sealedKeys;
    }
    if (plain.size() >= 15 && plain.compare(plain.size() - 15, 15, "/events/e1.json") == 0) {
      EXPECT_EQ(helperFs.ReadFile(plain).first, "{\"e\":1}");
      ++events;
    }
  }
  EXPECT_EQ(sealedKeys, 1);
  EXPECT_EQ(events, 1);
}

TEST_F(OfflineReception, AFailedUnpackLeavesNoKeyInPlainAndUploadsNeverShareAFolder) {
  const std::string key = std::string(88, 'q');
  // The key entry first, then what stops the unpacking: a link entry, a cut archive.
  const std::string withLink = [&] {
    const fs::path folder = work_.path() / "linked";
    fs::create_directories(folder / "c");
    std::ofstream(folder / "c" / ".coder.durable") << key;
    fs::create_symlink("/etc/passwd", folder / "l");
    auto run = zelvoh::testing::RunProgram(
        {"/usr/bin/tar", "-cf", (folder.string() + ".tar"), "-C", folder.string(), "c/.coder.durable", "l"});
    EXPECT_EQ(run.status, 0) << run.err;
    return zelvoh::testing::ReadRaw(folder.string() + ".tar");
  }();
  std::string cut = Archive({{"c/.coder.durable", key}, {"events/big.json", std::string(100000, 'e')}});
  cut.resize(cut.size() / 2);
  for (const auto& archive : {withLink, cut}) {
    auto answer = Post(archive, T);
    EXPECT_EQ(answer.Status, 417) << answer.Body;
  }
  const fs::path device = Full("/offline/" + G + "/" + D);
  if (fs::exists(device)) {
    for (const auto& file : fs::recursive_directory_iterator(device)) {
      if (file.is_regular_file()) {
        EXPECT_EQ(zelvoh::testing::ReadRaw(file.path().string()).find(key), std::string::npos);
      }
    }
  }

  // Several uploads at once: each keeps its own folder and its own files.
  std::vector<std::string> archives;
  for (int i = 0; i < 4; ++i) archives.push_back(Archive({{"events/e.json", std::to_string(i)}}));
  std::vector<std::thread> senders;
  for (const auto& archive : archives) {
    senders.emplace_back([this, &archive] { EXPECT_EQ(Post(archive, T).Status, 200); });
  }
  for (auto& sender : senders) sender.join();
  std::set<std::string> contents;
  for (const auto& folder : Receptions()) {
    if (fs::exists(folder / "events/e.json")) contents.insert(zelvoh::testing::ReadRaw((folder / "events/e.json").string()));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"0", "1", "2", "3"}));
}

// A sparse entry of 20 GB in a 10 KB archive: the unpacking stops at the archive's own
// size, the file cut there does not stay, and the disk keeps its room.
TEST_F(OfflineReception, ASparseEntryStopsAtTheArchivesOwnSize) {
  const std::string archive = zelvoh::testing::SparseArchive("events/big.json");
  ASSERT_FALSE(archive.empty());
  auto answer = Post(archive, T);
  EXPECT_EQ(answer.Status, 417) << answer.Body;
  EXPECT_EQ(Message(answer), "handleOffLineData: tar.Untartar holds more than " + std::to_string(archive.size()) +
                                 " bytes");
  EXPECT_LT(zelvoh::testing::DiskUseBelow(Root()), 1u << 20);
  for (const auto& folder : Receptions()) EXPECT_FALSE(fs::exists(folder / "events/big.json")) << folder;
}

// An internal member passes the device gate whatever the route names: an empty group or
// device part is refused, never filed under a void id.
TEST_F(OfflineReception, EmptyRouteIdsAreRefused) {
  for (const std::string& gdm : {G + "--I", G + "--M"}) {
    auto answer = Upload("/stocks/offline/data/for/" + gdm, TI, "file", "offline.tar", Archive({{"e.json", "{}"}}));
    EXPECT_EQ(answer.Status, 412) << gdm << ": " << answer.Body;
  }
  EXPECT_FALSE(fs::exists(Full("/offline/" + G + "/NoUID")));
  EXPECT_FALSE(fs::exists(Full("/offline/NoUID")));
}

}  // namespace
}  // namespace zelvoh::stocks
