#include "com/web/page_messenger.h"

#include <atomic>

#include "com/core/log.h"
#include "com/web/page_messages.h"
#include "com/web/responders.h"
#include "com/web/templates.h"

namespace zelvoh::com {
namespace {

// Until the member pages exist: the templates folder's "message.html", and nothing for
// the two scripts. The page is rendered whole before anything is sent: a page that
// cannot be rendered is logged with its file and place and answered as plain text
// with the same status.
class PlainPageMessenger final : public PageMessenger {
 public:
  void ContextJs(http::ResponseWriter& w, http::Request& r, const http::Params&) override {
    RespondStatus(w, r, 404);
  }
  void CookiesConsent(http::ResponseWriter& w, http::Request& r, const http::Params&) override {
    RespondStatus(w, r, 404);
  }
  void DisplayPageMessage(http::ResponseWriter& w, http::Request&, int status, const PageMessage& page) override {
    WriteMessagePage(w, status, page);
  }
};

PlainPageMessenger& plainMessenger() {
  static PlainPageMessenger messenger;
  return messenger;
}

std::atomic<PageMessenger*> installedMessenger{nullptr};

}  // namespace

PageMessenger& SharedPageMessenger() {
  PageMessenger* messenger = installedMessenger.load();
  return messenger != nullptr ? *messenger : plainMessenger();
}

void SetSharedPageMessenger(PageMessenger* messenger) { installedMessenger.store(messenger); }

void ReleaseSharedPageMessenger(PageMessenger* messenger) {
  installedMessenger.compare_exchange_strong(messenger, nullptr);
}

}  // namespace zelvoh::com
