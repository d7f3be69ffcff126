// The service object's folder operations, preflight and absent handlers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/core/settings.h"
#include "http/response_recorder.h"
#include "service/service.h"

namespace fs = std::filesystem;
using namespace zelvoh;

namespace {

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("zelvoh-service-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Service, VerifyPathCases) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  auto [path, err] = service::VerifyPath(tmp.path().string() + "/./file");
  EXPECT_FALSE(err);
  EXPECT_EQ(path, (tmp.path() / "file").string());
  auto [missing, missingErr] = service::VerifyPath((tmp.path() / "nope").string());
  EXPECT_TRUE(missingErr);
  EXPECT_EQ(missing, "");
}

TEST(Service, RepositoryAndTmpFolder) {
  TempDir tmp;
  service::Zelvo z;
  auto repo = tmp.path() / "a" / "repository";
  z.CreateRepository(repo.string());
  EXPECT_TRUE(fs::is_directory(repo));
  fs::create_directories(repo / "tmp" / "inner");
  std::ofstream(repo / "keep") << "x";
  z.CleanRepositoryTmpFolder(repo.string());
  EXPECT_TRUE(fs::is_directory(repo / "tmp"));
  EXPECT_TRUE(fs::is_empty(repo / "tmp"));
  EXPECT_TRUE(fs::exists(repo / "keep"));
}

TEST(Service, PreflightOfAnEmptyRepositoryBlocksOffLineOnly) {
  TempDir tmp;
  com::SetRepositoryPaths(tmp.path().string());
  service::Zelvo z;
  auto blocking = z.Preflight("", true);
  EXPECT_EQ(blocking, std::vector<std::string>{"OFFLINE ⛔️ Helper does not have any member ☠️💀☠️💀☠️💀️"});
}

TEST(Service, AbsentHandlersAnswer404NamingThemselves) {
  service::Zelvo z;
  z.RegisterHandlers({}, {}, {}, "");
  for (auto& [handler, name] : std::vector<std::pair<std::shared_ptr<http::Router>, std::string>>{
           {z.Authorities, "authorities"}, {z.Fleets, "fleets"}, {z.Stocks, "stocks"}}) {
    http::ResponseRecorder w;
    auto r = http::Request::New("GET", "/" + name + "/x");
    handler->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "{\"message\": \"The \\\"" + name + "\\\" endpoints are not available in this build\" }");
  }
}

}  // namespace
