#pragma once
// The pages that open one record of the customer estate for editing (an account, a
// group, an ensemble, a device) and the system information of a device. They look the
// record up, check who may see it and render; the editing itself is done by the pages'
// scripts through the administration API.
#include <string>

#include <nlohmann/json.hpp>

#include "com/accounts/account.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/sec.h"
#include "com/web/access_gates.h"
#include "com/web/page_messenger.h"
#include "http/router.h"
#include "pages/handler.h"

namespace zelvoh::pages {

// The model of the account page. Of its message page only the locale and the footer
// notes are set.
struct ValuesAccountTpl {
  com::PageMessage PageMessage;
  com::Member PayloadMember;
  com::Account Account;
  // The account's brand and country, translated, joined by a blank.
  std::string AccountName;
  // The token member's group, "NoUID" and the token member, joined by "-".
  std::string GidDidMidString;

  // The fields as templates read them, the message page's at the top level.
  nlohmann::ordered_json Fields() const;
};

// The sign-in gate's callbacks. The account the route names exists and the token's
// member is internal or one of its administrators.
bool MayOpenRouteAccount(const com::Sec& sec);
// The context's group exists and the token's member may edit it (CanEditGroup).
bool MayEditContextGroup(const com::Sec& sec);
// Whether the group page's save, "PUT /authorities/group/:Gid", answers the member
// (internal members only): the page offers its form only then.
bool MaySaveGroup(const com::Member& member);
// The ensemble the route names in the context's group exists and the token's member may
// edit it.
bool MayEditContextEnsemble(const com::Sec& sec);

// The bodies of "/e/a/edit/:AccTid", "/e/g/edit/:Gid-Mid" and "/e/e/edit/:Gid-Mid/:Eid",
// run past the sign-in gate with the callbacks above.
com::GuardedBody EditAccountPage(const com::Clock& clock);
com::GuardedBody EditGroupPage(const com::Clock& clock);
com::GuardedBody EditEnsemblePage(const com::Clock& clock);
// "/e/d/edit/:Gid-Did-Mid": the device is looked up once, before the sign-in gate; the
// gate's callback (it exists and the token's member may edit it) and the page use that.
http::Handle EditDevicePage(Handler& pages, const com::Clock& clock);
// "/e/d/proof/:Gid-Did-Mid/:Category": behind the rule of who may edit the route's
// member, refused with the "Illegal Attempt" page.
http::Handle ProofPage(const com::Clock& clock);

}  // namespace zelvoh::pages
