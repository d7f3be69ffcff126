// Writes a generated repository for the helper binary to start on:
//
//   ZELVOH_SETTINGS=settings.json make_repository -repository R -conf C [-accounts 1000]
//       [-lists 5000] [-tracks 200] [-catalogue 20000] [-index-files 0] [-originals-every 0]
//       [-normalized-every 0]
//
// The configuration folder gets fresh key files when it has none; accounts are sealed
// with its durable key set and lists with the settings' shared one, under the helper's
// stored names, as the helper itself would write them.
#include <cstdio>
#include <string>
#include <vector>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/flags.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "repository/repository_generator.h"
#include "service/zelvo.h"

using namespace zelvoh;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  com::FlagSet flags("make_repository");
  std::string repository, conf;
  bench::RepositoryShape shape;
  uint64_t accounts = 1000, lists = 5000, tracks = 200, catalogue = 20000, indexFiles = 0, originals = 0,
           normalized = 0;
  flags.String("repository", "", "repository folder", &repository);
  flags.String("conf", "", "configuration folder", &conf);
  flags.Uint("accounts", accounts, "accounts", &accounts);
  flags.Uint("lists", lists, "lists", &lists);
  flags.Uint("tracks", tracks, "tracks per list", &tracks);
  flags.Uint("catalogue", catalogue, "distinct media", &catalogue);
  flags.Uint("index-files", indexFiles, "plain files besides the records", &indexFiles);
  flags.Uint("originals-every", originals, "one media in N present as uploaded (0: none)", &originals);
  flags.Uint("normalized-every", normalized, "one media in N present normalized (0: none)", &normalized);
  auto parsed = flags.Parse(args);
  if (parsed.outcome != com::FlagSet::Outcome::Ok || repository.empty() || conf.empty()) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), flags.Usage().c_str());
    return 2;
  }
  if (auto err = com::LoadDeploymentSettings(); err || com::LoadSharedDurableCoder()) {
    std::fprintf(stderr, "no shared key set: set ZELVOH_SETTINGS to a settings file holding SHARED_DURABLE_CODER\n");
    return 1;
  }
  // Absolute once, whatever form they were given in, as the helper keeps them.
  conf = com::ExpandAbsolute(conf);
  repository = com::ExpandAbsolute(repository);
  service::Zelvo z;
  z.CreateConf(conf);
  if (auto err = com::SetCurrentCodersFrom(conf + "/.coder")) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  com::UseHelperFileSystem();
  com::SetRepositoryPaths(repository);
  shape.Accounts = static_cast<int>(accounts);
  shape.Lists = static_cast<int>(lists);
  shape.TracksPerList = static_cast<int>(tracks);
  shape.Folders = 50;
  shape.ChildrenEvery = 4;
  shape.Catalogue = static_cast<int>(catalogue);
  shape.OriginalsEvery = static_cast<int>(originals);
  shape.NormalizedEvery = static_cast<int>(normalized);
  shape.IndexFiles = static_cast<int>(indexFiles);
  if (auto err = bench::GenerateRepository(com::RepositoryPath, shape)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
