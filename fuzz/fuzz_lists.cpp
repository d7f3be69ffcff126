// List files as the store loads them. The input's first line is a filter target (the
// comma-separated expressions of the list filter); the rest is cut at lines "----" into
// up to five plain list JSON texts, each sealed with the shared key set and written to a
// list file of a fresh repository (one of them in a revision folder, which loading must
// pass over). The store then loads the folder, computes parents and merged tracks (any
// children graph, cycles included), and answers lookups in both variants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/lists/lists_storage.h"
#include "com/lists/tracks_storage.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
using namespace zelvoh::com;

namespace {

const char* const kFiles[] = {"/rock/a.json", "/rock/2024/b.json", "/jazz/c.json", "/rock/h/1-a.json",
                              "/jazz/d_no_exp.json"};

fs::path repository() { return zelvoh::fuzz::ScratchFolder() / "repository"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvoh::fuzz::QuietLogs();
  for (size_t i = 0; i < SharedDurableCoder.Secret.size(); ++i) SharedDurableCoder.Secret[i] = uint8_t(5 * i + 9);
  for (size_t i = 0; i < SharedDurableCoder.Vector.size(); ++i) SharedDurableCoder.Vector[i] = uint8_t(i + 11);
  SetRepositoryPaths(repository().string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string target(input.substr(0, eol));
  std::vector<std::string_view> texts;
  for (std::string_view rest = input.substr(eol + 1); texts.size() < std::size(kFiles);) {
    size_t cut = rest.find("\n----\n");
    texts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 6);
  }

  fs::remove_all(repository());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto [sealed, err] = SharedDurableCoder.Encrypt(texts[i]);
    if (err) std::abort();
    const fs::path file = repository() / ("stocks/lists" + std::string(kFiles[i]));
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << sealed;
  }

  TracksStorage tracks;
  ListsStorage store(RealClock(), &tracks);
  (void)store.Load(false);
  for (const auto& list : store.AllLists({"o", "n"})) {
    (void)store.GetListVariant(list.Lid, "n");
    (void)store.ListFromRelativePath(list.Access);
    (void)store.ListName(list.Lid);
  }
  (void)store.ListsFilteredBy(target);
  (void)store.SearchListsWithTrackIdContaining("a");
  return 0;
}
