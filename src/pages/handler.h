#pragma once
// The member web pages: one handler for the sign-in flows, the members' own pages, the
// players and remote controls, the staff pages and every message page of the program.
// Building it installs it as the process's page messenger. Its route table is filled
// once and never changes; the sign-in state lives in the client's cookies.
#include <chrono>
#include <cstdint>
#include <memory>

#include "authorities/attempt_limiter.h"
#include "com/accounts/contact.h"
#include "com/core/clock.h"
#include "com/core/sec.h"
#include "com/web/access_gates.h"
#include "com/web/page_messenger.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "com/web/route_rights.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::pages {

// The redirection status of the member pages, and how long a chosen locale is kept.
inline constexpr int kSeeOther = 303;
inline constexpr std::chrono::hours kLocaleCookieLifetime{3650 * 24};
// The sign-in forms of the pages hold a few short values.
inline constexpr uint64_t kSignInFormLimit = 8 * 1024;

class Handler final : public com::PageMessenger {
 public:
  // The resolver judges the addresses the pages mail to.
  explicit Handler(const com::Clock& clock = com::RealClock(),
                   const com::MxResolver& resolver = com::SystemMxResolver());
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Refuses a blocked token cookie with a bare 500, marks the answer not cacheable and
  // hands the request to the router.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The sign-in gate: without a token that opens (or with a deactivated token member),
  // a redirection to the connect page carrying the page asked for; a page about a
  // deactivated member shows the deactivated page unless the token's member is
  // internal; a refusing predicate redirects to "/"; otherwise the token cookie is
  // renewed after 7 days and the body runs.
  void ConnectionControl(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                         const com::GuardedBody& body, const com::SecPredicate& predicate);
  // The page shown about a deactivated member.
  void deactivated(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);

  // The page messenger: the two scripts, and every message page of the program.
  void ContextJs(http::ResponseWriter& w, http::Request& r, const http::Params& params) override;
  void CookiesConsent(http::ResponseWriter& w, http::Request& r, const http::Params& params) override;
  void DisplayPageMessage(http::ResponseWriter& w, http::Request& r, int status, const com::PageMessage& page) override;

  const http::Router& Router() const { return router; }
  // Who may call each route the router registers (com/web/route_rights.h).
  static com::RouteRights Rights();

 private:
  void registerRoutes();
  http::Handle signedIn(com::GuardedBody body, com::SecPredicate predicate = com::AlwaysAuthorize());
  void notFound(http::ResponseWriter& w, http::Request& r);
  void setLocale(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void presentKeyPage(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void todoMessage(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void contextJS(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void cookiesConsent(http::ResponseWriter& w, http::Request& r, const http::Params& params);

  // The sign-in pages (sign_in_pages.cpp).
  void userConnectionPage(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void activateAutoConnect(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void autoConnectPage(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void duplicateAndAutoConnect(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void disconnectPage(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  // Runs a page that calls the administration API off the I/O thread.
  http::Handle callingTheApi(void (Handler::*page)(http::ResponseWriter&, http::Request&, const http::Params&));

  // The member's own pages (member_pages.cpp).
  void userPage(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void installation(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void editUser(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void histories(http::ResponseWriter& w, http::Request& r, const http::Params& params);

  http::Router router;
  const com::Clock& clock_;
  const com::MxResolver& resolver_;
  // Wrong PIN codes of the duplication page, by model member and client address.
  authorities::AttemptLimiter pinAttempts_;
  // Declared after the rest, which the calls under way use; stopped first by ~Handler.
  http::WorkPool apiCalls_{"sign-in page", 4, 64};
  // The statistics pages read the facts of many devices from disk.
  http::WorkPool statisticsWork_{"statistics pages", 2, 16};
  // Drawing QR images encodes, compresses and writes a file.
  http::WorkPool qrDrawing_{"QR page", 2, 32};
  // The auto-remote find-or-create may write two records durably under the device's turn.
  http::WorkPool autoRemoteWork_{"auto-remote page", 2, 32};
};

// Builds the handler, installs it as the page messenger and registers its 52 routes.
std::shared_ptr<Handler> NewHandler(const com::Clock& clock = com::RealClock(),
                                    const com::MxResolver& resolver = com::SystemMxResolver());

}  // namespace zelvoh::pages
