#pragma once
// The pages of a multi-account administrator: its supervision page, and two downloads
// built in memory from the accounts it administers: a ";"-separated table of every
// player with its activation text, and a tar archive of one auto-connection shortcut
// per member.
#include <string>

#include "com/accounts/administered.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::pages {

// GET "/e/supervision": the page, or 303 to "/e/u" for a member without
// "multiAccountAdmin". The visit is recorded as an activity.
void Supervision(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                 const com::Clock& clock);
// GET "/e/csv/supervision/:Gid-Mid" and "/e/zip/supervision/:Gid-Mid": the route must
// name the token's own member (403 otherwise).
void SupervisionCsv(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                    const com::Clock& clock);
void SupervisionShortcuts(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                          const com::Sec& sec, const com::Clock& clock);

// The table: per account holding members, an empty line, a separator line and the
// localized header, then one line per device of each member (multi-account
// administrators left out), devices numbered from 1 for each member. Fields holding
// ";", a double quote or a line break are quoted.
std::string SupervisionCsvText(const com::AdministeredList& list, const std::string& locale,
                               const com::Clock& clock = com::RealClock());
// The archive: "<code>-<email>.url" (made one safe name) per member but multi-account
// administrators, holding its auto-connection link (7-day credentials, handed out by the
// super-administrator, redirecting to fullHost + "/e/u"); mode 0777, dated now.
Result<std::string> SupervisionShortcutsArchive(const com::AdministeredList& list, const std::string& fullHost,
                                                const std::string& locale, const com::Clock& clock = com::RealClock());

}  // namespace zelvoh::pages
