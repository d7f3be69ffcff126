// Schedule-program texts as the parser reads them. The input is cut at lines "----"
// into up to four files handed over in memory ("/v/main.grid", then "/v/f1.grid",
// "/v/sub/f2.grid", "/v/f3.grid"), so includes between them, missing ones and cycles
// are reached; three lists are stored for the declarations to find. The parse must
// end, and its validity, errors and text reports (compact or not, with the summary)
// must be computed without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/lists/lists_storage.h"
#include "com/lists/tracks_storage.h"
#include "fuzz_support.h"
#include "programs/parser.h"

using namespace zelvoh;

namespace {

const char* const kFiles[] = {"/v/main.grid", "/v/f1.grid", "/v/sub/f2.grid", "/v/f3.grid"};

com::ListsStorage& Lists() {
  static com::TracksStorage tracks;
  static com::ListsStorage* store = [] {
    auto* s = new com::ListsStorage(com::RealClock(), &tracks);
    for (const char* lid : {"L1", "L2", "L3"}) {
      com::List list;
      list.Lid = lid;
      list.Access = std::string("/lists/o/") + lid + ".json";
      for (int i = 0; i < 2; i++) {
        com::ListTrack t;
        t.Access = "/cat/o/" + std::string(lid) + std::to_string(i) + ".mp3";
        list.Tracks[i] = t;
        list.AllTracks[i] = t;
      }
      s->StoreList(list);
    }
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvoh::fuzz::QuietLogs();
  (void)Lists();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  programs::VirtualFiles refs;
  refs.MainPath = kFiles[0];
  for (size_t i = 0; i < std::size(kFiles); i++) {
    const size_t cut = rest.find("\n----\n");
    refs.References[kFiles[i]].Bytes = std::string(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 6);
  }

  auto parser = programs::NewParser("/repository", "fuzz", &Lists());
  if (parser.ParseBytes(refs.References[refs.MainPath].Bytes, refs.MainPath, &refs)) std::abort();
  (void)parser.ProgramIsValid();
  for (const auto& [path, report] : parser.Report) (void)report.Error();
  (void)parser.TextualRepresentation(true, false);
  (void)parser.TextualRepresentation(false, true);
  return 0;
}
