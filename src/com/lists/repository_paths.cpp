/*
 * Builds path strings below RepositoryPath out of ids, names and instants. The stock, history,
 * event and proof builders first pass their folder and file parts through CheckPathPart and stop
 * at the first refusal with an empty string and its error; then they format the path. Dated paths
 * get their calendar day from one helper, which shifts the instant by the zone offset. Journal
 * names go another way: their ids are escaped instead of checked, so those builders return a plain
 * string and have no error to report.
 */
#include "com/lists/repository_paths.h"

#include <array>

#include <fmt/format.h>

#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/lists/transaction.h"

namespace zelvoh::com {

namespace {

// Checks every part; the first bad one gives the error.
Error checkParts(std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (auto err = CheckPathPart(part)) return err;
  }
  return {};
}

// The weekday view points into the static name table of dateOf, so it outlives the call that
// filled it.
struct DateParts {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  std::string_view weekday;
};

// The offset is added before the cut to whole days, so UTC calendar arithmetic yields the local
// day: 23:30 UTC on a Monday with an offset of 3600 s becomes 00:30 on Tuesday and gives "tue".
DateParts dateOf(SysSeconds instant, std::chrono::seconds zoneOffset) {
  static constexpr std::array<std::string_view, 7> names = {"sun", "mon", "tue", "wed",
                                                            "thu", "fri", "sat"};
  // floor, unlike a plain cast, also holds before the epoch: one second before it belongs to day
  // -1, not day 0.
  const auto days = std::chrono::floor<std::chrono::days>(instant + zoneOffset);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::weekday wd{days};
  // c_encoding() counts from 0 for Sunday to 6 for Saturday, the order the table must keep.
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), names[wd.c_encoding()]};
}

// The folder-and-day path shared by histories and event archives.
Result<std::string> datedTextPath(std::string_view tree, const Gid& gid, const Did& did,
                                  SysSeconds instant, std::chrono::seconds zoneOffset) {
  if (auto err = checkParts({gid, did})) return {std::string(), err};
  const DateParts d = dateOf(instant, zoneOffset);
  return {fmt::format("{}/{}/{}/{}/{:04d}/{:02d}/{:02d}-{}.txt", RepositoryPath, tree, gid, did,
                      d.year, d.month, d.day, d.weekday),
          Error()};
}

}  // namespace

Result<std::string> StocksPathFor(std::string_view category, std::string_view zone,
                                  std::string_view group, std::string_view file) {
  if (auto err = checkParts({category, zone, group})) return {std::string(), err};
  if (file.empty()) return {fmt::format("{}/stocks/{}/{}/{}", RepositoryPath, category, zone, group), Error()};
  if (auto err = CheckPathPart(file)) return {std::string(), err};
  return {fmt::format("{}/stocks/{}/{}/{}/{}", RepositoryPath, category, zone, group, file), Error()};
}

Result<std::string> StocksCatalogsPathFor(std::string_view catalog, std::string_view version,
                                          std::string_view fileName) {
  if (auto err = checkParts({catalog, version})) return {std::string(), err};
  if (!fileName.empty()) {
    if (auto err = CheckPathPart(fileName)) return {std::string(), err};
  }
  return {fmt::format("{}/stocks/catalogs/{}/{}/{}", RepositoryPath, catalog, version, fileName), Error()};
}

namespace detail {

Result<std::string> historiesPathFor(const Gid& gid, const Did& did, SysSeconds instant,
                                     std::chrono::seconds zoneOffset) {
  return datedTextPath("histories", gid, did, instant, zoneOffset);
}

Result<std::string> eventsPathFor(const Gid& gid, const Did& did, SysSeconds instant,
                                  std::chrono::seconds zoneOffset) {
  // datedTextPath checks gid and did but not the tree, so this fixed name may hold a "/".
  return datedTextPath("fleets/events", gid, did, instant, zoneOffset);
}

// serverTime is used twice: shifted by zoneOffset for the date, unshifted for the seconds in the
// name, so another zone can move the file to another day but leaves that number alone. The token
// enters as a checksum and so needs no path check.
Result<std::string> proofsPathFor(std::string_view category, const Gid& gid, const Did& did,
                                  SysSeconds serverTime, std::string_view token,
                                  std::chrono::seconds zoneOffset) {
  if (auto err = checkParts({category, gid, did})) return {std::string(), err};
  const DateParts d = dateOf(serverTime, zoneOffset);
  return {fmt::format("{}/proofs/{}/{}/{}/{:04d}/{:02d}/{:02d}-{}-{:09d}.{:09d}.json", RepositoryPath,
                      category, gid, did, d.year, d.month, d.day, d.weekday, ChecksumIEEE(token),
                      serverTime.time_since_epoch().count()),
          Error()};
}

}  // namespace detail

std::string JournalNamePart(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    switch (c) {
      case '/': out += "%2F"; break;
      case '\\': out += "%5C"; break;
      // The escape sign is escaped too, which keeps different ids apart: "a/b" becomes "a%2Fb",
      // while an id that already reads "a%2Fb" becomes "a%252Fb".
      case '%': out += "%25"; break;
      case '\0': out += "%00"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string TransactionsFolder() { return RepositoryPath + "/transactions"; }

std::string TransactionsPath(const Transaction& transaction) {
  // Always the object and the initiator, even an empty one (the system's own start when
  // no super administrator is set gives "start..trs"): the central service and the other
  // repositories find journal files by this one form.
  return fmt::format("{}/{}.{}.trs", TransactionsFolder(), JournalNamePart(transaction.ObjectUID),
                     JournalNamePart(transaction.Initiator()));
}

}  // namespace zelvoh::com
