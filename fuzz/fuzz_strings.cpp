// ".strings" translation bundles: the first byte chooses whether texts are read through
// base64 (as the decoded bundles are), the rest is the file. The same bytes are then
// loaded as the bundle of two locales and looked up.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "com/core/locale.h"
#include "fuzz_support.h"

using namespace zelvoh::com;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvoh::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string folder = zelvoh::fuzz::ScratchFolder().string();
  {
    std::ofstream out(folder + "/main_fr_FR.strings", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, std::streamsize(size - 1));
  }
  auto [table, err] = LoadStringFile(folder + "/main_fr_FR.strings", data[0] & 1);
  (void)err;
  Locales locales;
  locales.LoadFromStringsFiles({"main"}, {"fr_FR", "en_US"}, folder);
  for (const auto& [key, text] : table) (void)locales.Localize(key, "fr_FR");
  (void)locales.Localize("missing", "de_DE");
  return 0;
}
