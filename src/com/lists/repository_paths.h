#pragma once
// The only builders of the paths of stock files (media, artworks, metadata), play
// histories, event archives, stored proofs and journal files. Every path begins with
// RepositoryPath and uses "/"; nothing here touches the disk.
//
// Ids and names that reach these builders come from requests and records, so each is
// checked to be one plain path part (no separator, not "." or ".."): a path built here
// never leaves its tree. The dated paths take an instant and the offset of the zone the
// caller wants the date in (the device's local time, the server's zone, UTC).
#include <chrono>
#include <string>
#include <string_view>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/times.h"

namespace zelvoh::com {

struct Transaction;

using SysSeconds = std::chrono::sys_seconds;

// {root}/stocks/{category}/{zone}/{group}/{file}; without "/{file}" when file is empty.
Result<std::string> StocksPathFor(std::string_view category, std::string_view zone,
                                  std::string_view group, std::string_view file);
// {root}/stocks/catalogs/{catalog}/{version}/{fileName}, with the last "/" even when
// fileName is empty.
Result<std::string> StocksCatalogsPathFor(std::string_view catalog, std::string_view version,
                                          std::string_view fileName);

namespace detail {
Result<std::string> historiesPathFor(const Gid& gid, const Did& did, SysSeconds instant,
                                     std::chrono::seconds zoneOffset);
Result<std::string> eventsPathFor(const Gid& gid, const Did& did, SysSeconds instant,
                                  std::chrono::seconds zoneOffset);
Result<std::string> proofsPathFor(std::string_view category, const Gid& gid, const Did& did,
                                  SysSeconds serverTime, std::string_view token,
                                  std::chrono::seconds zoneOffset);
}  // namespace detail

// {root}/histories/{gid}/{did}/{yyyy}/{mm}/{dd}-{www}.txt, the date being that of the
// instant shifted by zoneOffset.
template <typename D>
Result<std::string> HistoriesPathFor(const Gid& gid, const Did& did, std::chrono::sys_time<D> instant,
                                     std::chrono::seconds zoneOffset = {}) {
  return detail::historiesPathFor(gid, did, std::chrono::floor<std::chrono::seconds>(instant), zoneOffset);
}
// {root}/fleets/events/{gid}/{did}/{yyyy}/{mm}/{dd}-{www}.txt
template <typename D>
Result<std::string> EventsPathFor(const Gid& gid, const Did& did, std::chrono::sys_time<D> instant,
                                  std::chrono::seconds zoneOffset = {}) {
  return detail::eventsPathFor(gid, did, std::chrono::floor<std::chrono::seconds>(instant), zoneOffset);
}
// {root}/proofs/{category}/{gid}/{did}/{yyyy}/{mm}/{dd}-{www}-{toksign}.{seconds}.json:
// toksign is the CRC-32 of the token's bytes, seconds the instant in Unix seconds, both
// zero-padded to nine digits at least.
template <typename D>
Result<std::string> ProofsPathFor(std::string_view category, const Gid& gid, const Did& did,
                                  std::chrono::sys_time<D> serverTime, std::string_view token,
                                  std::chrono::seconds zoneOffset = {}) {
  return detail::proofsPathFor(category, gid, did, std::chrono::floor<std::chrono::seconds>(serverTime),
                               token, zoneOffset);
}

// The same with an instant in its zone.
inline Result<std::string> HistoriesPathFor(const Gid& gid, const Did& did, const ZonedTime& localTime) {
  return HistoriesPathFor(gid, did, localTime.Instant, localTime.Offset);
}
inline Result<std::string> EventsPathFor(const Gid& gid, const Did& did, const ZonedTime& localTime) {
  return EventsPathFor(gid, did, localTime.Instant, localTime.Offset);
}
inline Result<std::string> ProofsPathFor(std::string_view category, const Gid& gid, const Did& did,
                                         const ZonedTime& serverTime, std::string_view token) {
  return ProofsPathFor(category, gid, did, serverTime.Instant, token, serverTime.Offset);
}

// The journal folder, {root}/transactions.
std::string TransactionsFolder();
// {root}/transactions/{object}.{initiator}.trs. Object and initiator pass through
// JournalNamePart, so the file always lies directly in the journal folder.
std::string TransactionsPath(const Transaction& transaction);
// An id as it appears in a journal file name: unchanged unless it holds "/", "\", "%"
// or a NUL byte, which are written "%2F", "%5C", "%25" and "%00" (a universe's object id
// is its relative path). Writers and queries both use it.
std::string JournalNamePart(std::string_view id);

}  // namespace zelvoh::com
