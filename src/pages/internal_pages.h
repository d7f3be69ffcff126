#pragma once
// The pages of the service's own staff: batch imports, transactions, anomalies,
// universes, lists, account creation, commands to a player, object codes, tracks and
// one track of a list; the two "/i/" placeholder pages and the echo route. They check
// who asks, set a title or a few values of the member page model and leave the data
// work to their templates.
#include <string>
#include <vector>

#include "com/core/clock.h"
#include "com/core/sec.h"
#include "com/web/access_gates.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::pages {

// A page behind the internal gate: its untranslated title, the files parsed and the
// template executed.
struct InternalPage {
  std::string Title;
  std::vector<std::string> Files;
  std::string Name;
  // Players whose volume is unknown are asked for their state before it renders.
  bool ProbePlayers = false;
};
InternalPage BatchPage();
InternalPage TransactionsPage();
InternalPage AnomaliesPage();
InternalPage UniversesPage();

// The internal gate: a member that is not internal (or no valid token) gets the
// "Illegal Attempt" page with 403, a deactivated internal member the same page with 200.
// A page that probes players renders on `probing` when one is given.
http::Handle InternalGatedPage(InternalPage page, const com::Clock& clock, http::WorkPool* probing = nullptr);

// Bodies run after the sign-in gate.
com::GuardedBody ListsPage(const com::Clock& clock);
com::GuardedBody CreateAccountPage(const com::Clock& clock);
com::GuardedBody SendCommandPage(const com::Clock& clock);
com::GuardedBody CodePage(const com::Clock& clock);
com::GuardedBody TracksPage(const com::Clock& clock);
com::GuardedBody TrackPage(const com::Clock& clock);

// The sign-in gate's predicate of the tracks pages: the token's member is internal.
bool TokenMemberIsInternal(const com::Sec& sec);

// "/i/admin" and "/i/package/:Gid": message pages with 200 for anybody.
void internalIndex(http::ResponseWriter& w, http::Request& r, const http::Params& params);
void internalPackage(http::ResponseWriter& w, http::Request& r, const http::Params& params);

// "/e/echo/:Base64": the decoded segment with its sniffed type, for the local preview of
// a mail; answered only to a loopback peer that named a loopback host, and sandboxed.
void echo(http::ResponseWriter& w, http::Request& r, const http::Params& params);

}  // namespace zelvoh::pages
