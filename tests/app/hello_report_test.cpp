// A player's hello under an invalid program, asked of the helper binary off-line: the
// parse report it answers names the program's files by their path under the repository,
// never by where the repository lies on the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "com/core/file_system.h"
#include "support/helper_process.h"
#include "support/relative_layout.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace fs = std::filesystem;
using zelvoh::testing::AppBinary;
using zelvoh::testing::CurlStatus;
using zelvoh::testing::FreePort;
using zelvoh::testing::HelperProcess;
using zelvoh::testing::PrintedValue;
using zelvoh::testing::ProgramRun;
using zelvoh::testing::RelativeLayout;
using zelvoh::testing::RunProgram;
using zelvoh::testing::TempDir;

namespace {



// Once the helper answers "/version", the printed player request, with the status last.
ProgramRun AskOnceServing(const RelativeLayout& l, const std::string& request) {
  for (int i = 0; i < 600; i++) {
    const ProgramRun version = RunProgram(
        {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "\n%{http_code}", "-m", "60", l.address + "/version"});
    if (CurlStatus(version) == "200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return RunProgram({"/bin/bash", "-c", request + " -s -m 60 -w '\\n%{http_code}'"});
}

TEST(HelloReport, AnInvalidProgramIsReportedWithItsFilesNamedUnderTheRepository) {
  RelativeLayout l;
  ASSERT_EQ(RunProgram({"/bin/bash", std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh",
                        l.repo.string()})
                .status,
            0);
  ProgramRun made = RunProgram({AppBinary("sample_estate"), "-repository", "var/repository", "-conf", "var/conf",
                                "-token-file", l.token.string(), "-address", l.address},
                               l.env, "", l.work);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string request = PrintedValue(made.out, "player request");
  ASSERT_FALSE(request.empty()) << made.out;
  auto [program, readErr] = l.stored.ReadFile(l.programs + "shop.grid");
  ASSERT_FALSE(readErr) << readErr.Text();
  const size_t lists = program.find("#lists:");
  ASSERT_NE(lists, std::string::npos) << program;

  struct Case {
    std::string what;
    std::string main;
    std::string extra;      // the included file, when there is one
    std::string named;      // a file the report names, under the repository
    std::string complaint;  // the issue it reports
  } cases[] = {
      {"an include of a missing file", "include missing.grid\n" + program, "",
       "file:///stocks/programs/sample/shop.grid", "open /stocks/programs/sample/missing.grid: no such file"},
      {"an included file with a faulty line", "include extra.grid\n" + program, "#actors:\na1 = nothing\n",
       "file:///stocks/programs/sample/extra.grid", "Invalid actor type"},
      {"an include that leaves the programs", "include ../../../../../../etc/hostname\n" + program, "",
       "file:///stocks/programs/sample/shop.grid", "Include fp not found ../../../../../../etc/hostname"},
      {"a list that does not exist", program.substr(0, lists) + "#lists:\nother = [*:/sample/o/missing.json]\n" +
                                         program.substr(lists + 7),
       "", "file:///stocks/programs/sample/shop.grid", "missing"},
  };
  // The helper reads the program as it starts: one start per program.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    l.WriteProgram("shop.grid", c.main);
    if (!c.extra.empty()) l.WriteProgram("extra.grid", c.extra);
    HelperProcess helper(l.HelperArgs(), l.env, l.work);
    ASSERT_TRUE(helper.WaitFor("HTTP server is listening")) << helper.err;
    const ProgramRun played = AskOnceServing(l, request);
    EXPECT_EQ(CurlStatus(played), "412") << played.out << played.err;
    EXPECT_NE(played.out.find(c.named), std::string::npos) << played.out;
    EXPECT_NE(played.out.find(c.complaint), std::string::npos) << played.out;
    // Neither the repository's place, nor the working folder, nor a stored name shows.
    EXPECT_EQ(played.out.find(l.repo.string()), std::string::npos) << played.out;
    EXPECT_EQ(played.out.find(l.work), std::string::npos) << played.out;
    EXPECT_EQ(played.out.find(zelvoh::com::ScrambleName("stocks")), std::string::npos) << played.out;
    helper.Send("SHUKBP\n");
    EXPECT_EQ(helper.Wait(), 1);
  }
}

}  // namespace
