// The preflight over a small generated repository gives the log lines and blocking
// messages recorded in tests/fixtures (durations and the repository's place put back to
// fixed texts). Set ZELVOH_UPDATE_GOLDEN to rewrite the recording. It expects the
// process-wide stores fresh, as CTest runs every case in its own process.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "service/process_state.h"
#include "support/temp_dir.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/lists/lists_storage.h"
#include "com/lists/public_runtime.h"
#include "repository/repository_generator.h"
#include "service/preflight_sources.h"
#include "service/zelvo.h"

using namespace zelvoh;

namespace {

const std::string kGolden = std::string(ZELVOH_FIXTURES) + "/preflight_golden.txt";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
  return text;
}

// "12 ms" and "12ms" become "N ms".
std::string WithoutDurations(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (std::isdigit(static_cast<unsigned char>(line[i]))) {
      size_t end = i;
      while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) end++;
      size_t unit = end < line.size() && line[end] == ' ' ? end + 1 : end;
      if (line.compare(unit, 2, "ms") == 0 && (unit + 2 == line.size() || line[unit + 2] == ' ')) {
        out += "N ms";
        i = unit + 2;
        continue;
      }
      out.append(line, i, end - i);
      i = end;
      continue;
    }
    out += line[i++];
  }
  return out;
}

// Programs parse except that of shop 1; shop 2 has no player configuration.
struct Sources : service::PreflightSources {
  Error ParseProgram(const com::Pid& pid) override {
    return pid == "0.p1" ? Error("unexpected token in " + pid) : Error();
  }
  Result<std::string> ConfigurationPath(const com::Gid& gid, const std::string&, const std::string&) override {
    if (gid == "0.acc2.g0") return {"", Error("no configuration")};
    return {"/conf/p.json", Error()};
  }
};

// Shop n plays the lists of folder n (as stored, with their merged tracks); shop 3 none.
struct Runtime : com::PublicRuntime {
  void ListHasBeenUpdated(const com::List&) override {}
  com::PidS ListIsReferencedBy(const com::List&) override { return {}; }
  Result<com::Lists> ListsForGroup(const com::Group& group) override {
    com::Lists out;
    const std::string folder = "folder" + group.AccTid.substr(std::string("0.acc").size());
    for (auto& list : com::SharedListsStorage().AllLists(com::NoVariantIdStringList))
      if (list.Folder() == folder) out.push_back(list);
    return {out, Error()};
  }
};

void Capture(std::string_view line, void* context) { static_cast<std::vector<std::string>*>(context)->emplace_back(line); }

TEST(Preflight, GeneratedRepositoryGivesTheRecordedOutput) {
  zelvoh::testing::ProcessStateGuard restored;
  zelvoh::testing::TempDir tmp;
  // Tests run before this one in the same process leave accounts in the process registry.
  for (const auto& accTid : com::SharedAccountStorage().AccTidS()) com::SharedAccountStorage().purgeAccount(accTid);
  com::UseHelperFileSystem();
  com::SetRepositoryPaths(tmp.Path());
  com::DurableCoder = com::NewRandomCoder().first;
  com::SharedDurableCoder = com::NewRandomCoder().first;
  bench::RepositoryShape shape;
  shape.Accounts = 4;
  shape.DevicesPerAccount = 2;
  shape.Lists = 24;
  shape.TracksPerList = 12;
  shape.Folders = 3;
  shape.ChildrenEvery = 3;
  shape.Catalogue = 40;
  shape.OriginalsEvery = 2;
  shape.NormalizedEvery = 3;
  shape.TooSmallEvery = 5;
  shape.StreamsEvery = 7;
  shape.NormalizedAccessEvery = 9;
  ASSERT_FALSE(bench::GenerateRepository(tmp.Path(), shape));

  Sources sources;
  Runtime runtime;
  service::SetSharedPreflightSources(&sources);
  com::SetSharedPublicRuntime(&runtime);
  std::vector<std::string> lines;
  com::SetLogHook(Capture, &lines);
  service::Zelvo z;
  auto blocking = z.Preflight("", true);
  // Outside the helper, the warnings also cover the media as uploaded.
  lines.push_back("---- with originals");
  for (const auto& list : com::SharedListsStorage().AllLists(com::NoVariantIdStringList)) list.LogQAWarnings(false, false);
  com::SetLogHook(nullptr, nullptr);
  service::SetSharedPreflightSources(nullptr);
  com::SetSharedPublicRuntime(nullptr);

  std::string text;
  for (const auto& line : lines) text += WithoutDurations(ReplaceAll(line, tmp.Path(), "{repo}")) + "\n";
  text += "---- blocking\n";
  for (const auto& part : blocking) text += part + "\n";
  if (std::getenv("ZELVOH_UPDATE_GOLDEN")) std::ofstream(kGolden, std::ios::binary) << text;
  std::ifstream in(kGolden, std::ios::binary);
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_EQ(text, recorded.str());
}

}  // namespace
