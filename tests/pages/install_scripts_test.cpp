// Install scripts as a machine fetches them: rendered from the templates folder with the
// server's own address and version, and nothing outside the "install" folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "com/core/version.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

class InstallScripts : public ServiceFixture {
 protected:
  http::Response FetchScript(const std::string& path) { return Call("GET", path); }
};

TEST_F(InstallScripts, RendersTheHostAndTheVersionWithoutItsVariant) {
  CopySeedTemplates();
  Write("/dynamic/tpl/install/linux/x.sh", "#!/bin/sh\nHOST={{.Host}}\nVERSION={{.Version}}\n");
  Start();
  auto script = FetchScript("/install/linux/x.sh");
  ASSERT_EQ(script.Status, 200) << script.Body;
  const auto& v = com::CurrentVersion;
  std::string version = std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Revision);
  EXPECT_EQ(script.Body, "#!/bin/sh\nHOST=" + Url("") + "\nVERSION=" + version + "\n");
  // No type is set by the page: it is sniffed from the script's first bytes.
  EXPECT_EQ(script.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(script.Header.Get("Cache-Control"), "no-cache, private, max-age=0");
}

// The Host lands in the script as shell text: only host names and addresses get there.
TEST_F(InstallScripts, HostsThatAreNoHostNeverReachTheScript) {
  CopySeedTemplates();
  Write("/dynamic/tpl/install/linux/x.sh", "BASE=\"{{.Host}}\"\n");
  Start();
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"shop.example:8080", 200}, {"127.0.0.2", 200}, {"[::1]:80", 200},
      {"a$(id)b", 400},           {"a`id`b", 400},     {"a\"; id; \"b", 400},
      {"a b", 400},               {"::1", 400},        {"x/y", 400},
  };
  for (const auto& c : cases) {
    auto script = Call("GET", "/install/linux/x.sh", "", "", {{"Host", c.host}});
    EXPECT_EQ(script.Status, c.status) << c.host;
    if (c.status == 200) { EXPECT_EQ(script.Body, "BASE=\"http://" + c.host + "\"\n") << c.host; }
    EXPECT_EQ(script.Body.find("$("), std::string::npos) << c.host;
  }
}

// The script's model has exactly Host and Version: another name is an execution error.
TEST_F(InstallScripts, UnknownNamesFailTheScript) {
  CopySeedTemplates();
  Write("/dynamic/tpl/install/linux/nope.sh", "{{.Nope.X}}\n");
  Write("/dynamic/tpl/install/linux/lower.sh", "{{.host}}\n");
  Write("/dynamic/tpl/install/linux/late.sh", "A={{.Host}}\n{{.Nope}}\n");
  Start();
  for (const char* path : {"/install/linux/nope.sh", "/install/linux/lower.sh"}) {
    auto script = FetchScript(path);
    EXPECT_EQ(script.Status, 417) << path << script.Body;
    EXPECT_NE(script.Body.find("<!DOCTYPE html>"), std::string::npos) << script.Body;
  }
  // After text already sent, the error page follows it.
  auto late = FetchScript("/install/linux/late.sh");
  EXPECT_EQ(late.Body.rfind("A=" + Url("") + "\n<!DOCTYPE html>", 0), 0u) << late.Body;
}

TEST_F(InstallScripts, RefusedSegmentsAreAnsweredLikeAnUnknownScript) {
  CopySeedTemplates();
  Write("/dynamic/tpl/install/linux/x.sh", "echo {{.Host}}\n");
  // A template one level up that a climbing segment would reach.
  Write("/dynamic/tpl/install/secret.sh", "SECRET\n");
  Write("/dynamic/tpl/secret.sh", "SECRET\n");
  Write("/dynamic/tpl/install/linux/broken.sh", "{{if}}\n");
  Start();
  auto unknown = FetchScript("/install/linux/nothing.sh");
  ASSERT_EQ(unknown.Status, 404);
  EXPECT_NE(unknown.Body.find("Page not found"), std::string::npos);
  for (const char* path : {"/install/%2E%2E/secret.sh", "/install/linux/%2E%2E", "/install/%2E/secret.sh",
                           "/install/linux/..%5Csecret.sh",
                           "/install/linux/broken.sh"}) {
    auto refused = FetchScript(path);
    EXPECT_EQ(refused.Status, 404) << path;
    EXPECT_EQ(refused.Body, unknown.Body) << path;
    EXPECT_EQ(refused.Body.find("SECRET"), std::string::npos) << path;
  }
}

TEST_F(InstallScripts, ATemplateLinkedOutOfTheRepositoryIsAMissingOne) {
  CopySeedTemplates();
  TempDir outside;
  const std::string secret = outside.Write("passwd", "root:x:0:0:OUTSIDE\n");
  Write("/dynamic/tpl/install/linux/x.sh", "echo {{.Host}}\n");
  std::filesystem::create_symlink(secret, Full("/dynamic/tpl/install/linux/passwd"));
  std::filesystem::create_symlink(outside.path(), Full("/dynamic/tpl/install/out"));
  // A link that stays inside the repository keeps working.
  std::filesystem::create_symlink("x.sh", Full("/dynamic/tpl/install/linux/same.sh"));
  Start();
  auto unknown = FetchScript("/install/linux/nothing.sh");
  ASSERT_EQ(unknown.Status, 404);
  for (const char* path : {"/install/linux/passwd", "/install/out/passwd"}) {
    auto refused = FetchScript(path);
    EXPECT_EQ(refused.Status, 404) << path;
    EXPECT_EQ(refused.Body, unknown.Body) << path;
    EXPECT_EQ(refused.Body.find("OUTSIDE"), std::string::npos) << path;
  }
  auto inside = FetchScript("/install/linux/same.sh");
  EXPECT_EQ(inside.Status, 200) << inside.Body;
  EXPECT_EQ(inside.Body, "echo " + Url("") + "\n");
}

}  // namespace
}  // namespace zelvoh::testing
