// The sample estate of a first run: written by its tool on a fresh repository, then served
// by the helper binary off-line, signed in to with curl and asked as a player would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "com/core/file_system.h"
#include "support/helper_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace fs = std::filesystem;
using zelvoh::testing::AppBinary;
using zelvoh::testing::FreePort;
using zelvoh::testing::HelperProcess;
using zelvoh::testing::ProgramRun;
using zelvoh::testing::RunProgram;
using zelvoh::testing::TempDir;

namespace {

// The value of the printed line that starts with name and ": ".
std::string PrintedValue(const std::string& out, const std::string& name) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

// Every file and folder below root with its size and modification time.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto time = fs::last_write_time(entry.path()).time_since_epoch().count();
    const auto size = entry.is_regular_file() ? fs::file_size(entry.path()) : 0;
    tree[fs::relative(entry.path(), root).string()] = std::to_string(size) + " " + std::to_string(time);
  }
  return tree;
}

struct SampleLayout {
  TempDir tmp;
  fs::path conf = tmp.path() / "conf";
  fs::path repo = tmp.path() / "repository";
  fs::path token = tmp.path() / "player-token";
  uint16_t port = FreePort();
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env = {{"ZELVOH_SHARED_DURABLE_CODER", std::string(88, 'c')},
                                            {"HOME", tmp.path().string()}};

  ProgramRun Tool() const {
    return RunProgram({AppBinary("sample_estate"), "-repository", repo.string(), "-conf", conf.string(),
                       "-token-file", token.string(), "-address", address},
                      env);
  }
};

// curl with a cookie jar, the status code on a last line of its own.
ProgramRun Curl(const fs::path& jar, std::vector<std::string> args) {
  std::vector<std::string> full = {"/usr/bin/curl", "-s", "-b", jar.string(), "-c", jar.string(), "-w", "\n%{http_code}"};
  full.insert(full.end(), args.begin(), args.end());
  return RunProgram(full);
}
std::string StatusOf(const ProgramRun& run) { return run.out.substr(run.out.rfind('\n') + 1); }

TEST(SampleEstate, ServedOffLineItsLinkSignsInItsTokenPlaysAndASecondRunChangesNothing) {
  SampleLayout l;
  // The files a fresh repository gets from the run command (the page templates).
  ASSERT_EQ(RunProgram({"/bin/bash", std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh",
                        l.repo.string()})
                .status,
            0);
  ProgramRun made = l.Tool();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string link = PrintedValue(made.out, "sign-in link");
  const std::string request = PrintedValue(made.out, "player request");
  ASSERT_EQ(PrintedValue(made.out, "member pages"), l.address + "/e/u") << made.out;
  ASSERT_EQ(PrintedValue(made.out, "player token"), l.token.string()) << made.out;
  ASSERT_EQ(link.rfind(l.address + "/activate/auto-connect/", 0), 0u) << made.out;
  // The token file is its owner's alone, and no key or token is printed.
  EXPECT_EQ(fs::status(l.token).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string token = zelvoh::testing::ReadRaw(l.token);
  ASSERT_GT(token.size(), 64u);
  EXPECT_EQ(made.out.find(token.substr(0, 64)), std::string::npos);

  HelperProcess helper({zelvoh::testing::ZelvohBinary(), "-conf", l.conf.string(), "-repository", l.repo.string(),
                        "-port", std::to_string(l.port), "-hosts", "127.0.0.1,localhost", "-off-line"},
                       l.env);
  ASSERT_TRUE(helper.WaitFor("HTTP server is listening")) << helper.err;
  // The estate is whole: none of the off-line checks blocks (member, group, configuration,
  // program, list and its normalized media).
  EXPECT_EQ(helper.err.find("OFFLINE"), std::string::npos) << helper.err;

  // The link's page shows its four digits; sending them, as its form does, signs in and
  // leads to the administrator's page.
  const fs::path jar = l.tmp.path() / "cookies";
  ProgramRun page;
  for (int i = 0; i < 100; i++) {
    page = Curl(jar, {link});
    if (StatusOf(page) != "000") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(StatusOf(page), "200") << page.out;
  std::smatch digits;
  ASSERT_TRUE(std::regex_search(link, digits, std::regex("&d1=(\\d)&d2=(\\d)&d3=(\\d)&d4=(\\d)&"))) << link;
  for (int d = 1; d <= 4; d++) {
    EXPECT_NE(page.out.find("name=\"d" + std::to_string(d) + "\" value=\"" + digits[d].str() + "\""),
              std::string::npos)
        << page.out;
  }
  ProgramRun signedIn = Curl(jar, {"-L", "-d", "d1=" + digits[1].str() + "&d2=" + digits[2].str() +
                                                   "&d3=" + digits[3].str() + "&d4=" + digits[4].str(),
                                   link});
  EXPECT_EQ(StatusOf(signedIn), "200") << signedIn.out;
  EXPECT_NE(signedIn.out.find("Camille Sample"), std::string::npos) << signedIn.out;
  EXPECT_NE(signedIn.out.find("Sample player"), std::string::npos) << signedIn.out;
  // Wrong digits do not.
  const fs::path otherJar = l.tmp.path() / "other-cookies";
  const std::string wrong = digits[1].str() == "0" ? "1" : "0";
  ProgramRun refused =
      Curl(otherJar, {"-L", "-d", "d1=" + wrong + "&d2=" + digits[2].str() + "&d3=" + digits[3].str() +
                                      "&d4=" + digits[4].str(),
                      link});
  EXPECT_EQ(refused.out.find("Camille Sample"), std::string::npos) << refused.out;

  // The printed player request, run as printed: the hello answers with the list's tracks.
  ProgramRun played = RunProgram({"/bin/bash", "-c", request + " -s -w '\\n%{http_code}'"});
  EXPECT_EQ(StatusOf(played), "201") << played.out << played.err;
  EXPECT_TRUE(played.out.find("Morning tone") != std::string::npos ||
              played.out.find("Noon tone") != std::string::npos ||
              played.out.find("Evening tone") != std::string::npos)
      << played.out;

  helper.Send("SHUKBP\n");
  EXPECT_EQ(helper.Wait(), 1);

  // A second run leaves the repository, the configuration folder and the token as they are.
  const auto repoBefore = TreeOf(l.repo), confBefore = TreeOf(l.conf);
  ProgramRun again = l.Tool();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(PrintedValue(again.out, "sign-in link"), "") << again.out;
  EXPECT_EQ(TreeOf(l.repo), repoBefore);
  EXPECT_EQ(TreeOf(l.conf), confBefore);
  EXPECT_EQ(zelvoh::testing::ReadRaw(l.token), token);
}

TEST(SampleEstate, WithoutTheSharedKeySetOrItsFoldersItStops) {
  SampleLayout l;
  ProgramRun usage = RunProgram({AppBinary("sample_estate"), "-repository", l.repo.string()}, l.env);
  EXPECT_EQ(usage.status, 2);
  ProgramRun keyless = RunProgram({AppBinary("sample_estate"), "-repository", l.repo.string(), "-conf",
                                   l.conf.string(), "-token-file", l.token.string()},
                                  {{"ZELVOH_SHARED_DURABLE_CODER", ""}, {"ZELVOH_SETTINGS", ""}});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(keyless.err.find("SHARED_DURABLE_CODER"), std::string::npos) << keyless.err;
  EXPECT_FALSE(fs::exists(l.repo));
  EXPECT_FALSE(fs::exists(l.token));
}

// Repository and configuration folders given as a person types them, relative to the
// working folder without a leading "./": the tool writes there and the helper serves a
// program whose declarations are in an included file.
struct RelativeLayout {
  TempDir tmp;
  const std::string work = tmp.path().string();
  const fs::path repo = tmp.path() / "var" / "repository";
  const fs::path token = tmp.path() / "player-token";
  const uint16_t port = FreePort();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> env = {{"ZELVOH_SHARED_DURABLE_CODER", std::string(88, 'c')},
                                                  {"HOME", tmp.path().string()}};
  // The sample group's program, read and written under the helper's stored names.
  zelvoh::com::HelperFileSystem stored{repo.string()};
  const std::string programs = repo.string() + "/stocks/programs/sample/";

  std::vector<std::string> HelperArgs() const {
    return {zelvoh::testing::ZelvohBinary(), "-conf", "var/conf", "-repository", "var/repository", "-port",
            std::to_string(port), "-hosts", "127.0.0.1,localhost", "-off-line"};
  }
  void WriteProgram(const std::string& name, const std::string& text) {
    ASSERT_FALSE(stored.WriteFile(programs + name, text, 0644));
  }
};

// The printed player request, run as printed, once the helper answers.
ProgramRun Hello(const std::string& request) {
  ProgramRun played;
  for (int i = 0; i < 100; i++) {
    played = RunProgram({"/bin/bash", "-c", request + " -s -w '\\n%{http_code}'"});
    if (StatusOf(played) != "000") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return played;
}

TEST(SampleEstate, IncludesAndStoredNamesWorkUnderARepositoryGivenRelatively) {
  RelativeLayout l;
  ASSERT_EQ(RunProgram({"/bin/bash", std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh",
                        l.repo.string()})
                .status,
            0);
  ProgramRun made = RunProgram({AppBinary("sample_estate"), "-repository", "var/repository", "-conf", "var/conf",
                                "-token-file", l.token.string(), "-address", l.address},
                               l.env, "", l.work);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // The tool wrote where the helper reads: below the working folder, not anywhere else.
  EXPECT_TRUE(fs::exists(l.tmp.path() / "var" / "conf" / ".coder"));
  const std::string request = PrintedValue(made.out, "player request");
  ASSERT_FALSE(request.empty()) << made.out;

  // The program's declarations move to a file it includes.
  auto [program, readErr] = l.stored.ReadFile(l.programs + "shop.grid");
  ASSERT_FALSE(readErr) << readErr.Text();
  const size_t channel = program.find("#channel:");
  ASSERT_NE(channel, std::string::npos) << program;
  l.WriteProgram("extra.grid", program.substr(0, channel));
  l.WriteProgram("shop.grid", "include extra.grid\n" + program.substr(channel));
  {
    HelperProcess helper(l.HelperArgs(), l.env, l.work);
    ASSERT_TRUE(helper.WaitFor("HTTP server is listening")) << helper.err;
    EXPECT_EQ(helper.err.find("OFFLINE"), std::string::npos) << helper.err;
    ProgramRun played = Hello(request);
    EXPECT_EQ(StatusOf(played), "201") << played.out << played.err;
    EXPECT_EQ(played.out.find("not found"), std::string::npos) << played.out;
    helper.Send("SHUKBP\n");
    EXPECT_EQ(helper.Wait(), 1);
  }

  // A main file that includes itself is read once: the include line is refused as
  // circular, and its declarations are not met twice.
  l.WriteProgram("shop.grid", program + "include shop.grid\n");
  HelperProcess helper(l.HelperArgs(), l.env, l.work);
  ASSERT_TRUE(helper.WaitFor("HTTP server is listening")) << helper.err;
  ProgramRun played = Hello(request);
  EXPECT_NE(StatusOf(played), "201") << played.out;
  EXPECT_NE((played.out + helper.err).find("Circular inclusion of"), std::string::npos) << played.out << helper.err;
  helper.Send("SHUKBP\n");
  EXPECT_EQ(helper.Wait(), 1);
  EXPECT_EQ((played.out + helper.err).find("Duplicated actor identifier"), std::string::npos)
      << played.out << helper.err;
}

}  // namespace
