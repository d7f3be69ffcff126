/*
 * Rebuilds the earlier states of a list from its "h" folder and defines the order and JSON fields
 * of those revisions. History first collects the instants found in the file names, then sorts them
 * newest first, and only then opens files, so a depth limit spares the reading of older ones. A
 * name or file that cannot be used is passed over, so one bad revision does not hide the others.
 */
#include "com/lists/list_history.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/lists/lists_storage.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, ArchivedList& v) {
  io("absolutePath", v.AbsolutePath);
  io("time", v.Time.Instant, OffsetTimeCodec{v.Time.Offset});
  io("list", v.List);
}

bool ArchivedLists::Less(const ArchivedList& a, const ArchivedList& b) { return a.Time.Instant < b.Time.Instant; }

// Earliest first, the reverse of what History returns; revisions of equal instants keep their
// relative order.
void ArchivedLists::Sort() { std::stable_sort(begin(), end(), Less); }

ArchivedLists List::History(int64_t depth) const {
  ArchivedLists history;
  auto parts = SplitString(Access, "/");
  if (parts.size() < 3) return history;
  auto [folder, ferr] = JoinPartsUnder(ListsFolder(), {parts[1], "h"});
  if (ferr) return history;

  // A revision is named "{nanoseconds}-{base name}": the number ends at the first "-",
  // and the base name without its extension is the list's id, whatever dots and dashes
  // the id itself holds.
  std::vector<int64_t> instants;
  Error listErr = IterateInFolder(
      folder,
      [&](int, int, const std::string& path) -> Error {
        const std::string name(BaseName(path));
        const auto dash = name.find('-');
        if (dash == std::string::npos) return {};
        const std::string rest = name.substr(dash + 1);
        // For "17-a-b.json" the first dash is at 2, the rest is "a-b.json", and without its
        // extension it gives "a-b" to compare with Lid.
        if (rest.substr(0, rest.size() - ExtensionOf(rest).size()) != Lid) return {};
        auto [instant, perr] = ParseInt64(std::string_view(name).substr(0, dash));
        if (perr) {
          Log("[List.History] ParseInt error", perr.Text());
          return {};
        }
        instants.push_back(instant);
        return {};
      },
      false, false);
  if (listErr) return history;
  std::sort(instants.begin(), instants.end(), std::greater<int64_t>());

  int64_t counted = 0;
  for (const int64_t instant : instants) {
    // A depth of 0 or less sets no limit.
    if (depth > 0 && counted >= depth) break;
    const TimePoint at{std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(instant))};
    auto [path, perr] = ListRevisionPath(*this, at);
    if (perr) continue;
    if (!FileExists(path)) {
      Log("[List.History] revision not found:", path);
      continue;
    }
    // Counted before the file is decoded: with depth 3 and one unreadable file among the newest
    // three, two revisions come back.
    counted++;
    com::List revision;
    if (auto err = LoadFromCipheredJsonFile(revision, path, SharedDurableCoder)) {
      Log("[List.History] LoadFromCipheredJsonFile error", err.Text());
      continue;
    }
    history.push_back(ArchivedList{path, ParisTime(at), std::move(revision)});
  }
  return history;
}

}  // namespace zelvoh::com
