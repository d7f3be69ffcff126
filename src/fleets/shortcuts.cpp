#include "fleets/shortcuts.h"

#include "com/core/credentials.h"
#include "com/web/mail.h"
#include "com/web/page_messages.h"
#include "com/web/page_messenger.h"
#include "com/web/request_helpers.h"
#include "com/web/request_log.h"
#include "com/web/shortener.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

void resolveShortCut(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto [url, err] = SharedShortener().GetUrl(params.ByName("shortcutSegment"));
  if (!err) {
    http::Redirect(w, r, url.String(), 307);
    return;
  }
  if (err == ErrStTooLate) {
    PageMessage page;
    page.Connected = RequestIsConnected(r);
    page.Title = "Too late";
    page.Subtitle = "So sorry!";
    page.Message = "This shortcut is not valid anymore.";
    SharedPageMessenger().DisplayPageMessage(w, r, 410, page);
    return;
  }
  Display404(w, r, LocaleFromRequest(r));
}

void sendMail(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
  HttpHandleFormMessage(w, r);
}

}  // namespace zelvoh::fleets
