#pragma once
// A sample estate whose repository and configuration folders are given as a person types
// them, relative to the working folder without a leading "./" ("var/repository"), with a
// free loopback port for the helper and the group's program read and written under the
// helper's stored names.
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/core/file_system.h"
#include "support/helper_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace zelvoh::testing {

// The value of the line the sample tool printed as "<name>: <value>".
inline std::string PrintedValue(const std::string& out, const std::string& name) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

// The status of a curl run told to end its output with "\n<status>".
inline std::string CurlStatus(const ProgramRun& run) { return run.out.substr(run.out.rfind('\n') + 1); }

struct RelativeLayout {
  TempDir tmp;
  const std::string work = tmp.path().string();
  const std::filesystem::path repo = tmp.path() / "var" / "repository";
  const std::filesystem::path token = tmp.path() / "player-token";
  const uint16_t port = FreePort();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> env = {{"ZELVOH_SHARED_DURABLE_CODER", std::string(88, 'c')},
                                                  {"HOME", tmp.path().string()}};
  com::HelperFileSystem stored{repo.string()};
  const std::string programs = repo.string() + "/stocks/programs/sample/";

  // The helper over the same folders, given the same way.
  std::vector<std::string> HelperArgs() const {
    return {ZelvohBinary(), "-conf", "var/conf", "-repository", "var/repository", "-port",
            std::to_string(port), "-hosts", "127.0.0.1,localhost", "-off-line"};
  }
  void WriteProgram(const std::string& name, const std::string& text) {
    ASSERT_FALSE(stored.WriteFile(programs + name, text, 0644));
  }
};

}  // namespace zelvoh::testing
