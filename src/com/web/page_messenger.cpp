#include "com/web/page_messenger.h"

#include <atomic>

#include "com/web/responders.h"

namespace zelvoh::com {
namespace {

// Until the member pages exist: the page's texts as plain text, and nothing for the
// two scripts.
class PlainPageMessenger final : public PageMessenger {
 public:
  void ContextJs(http::ResponseWriter& w, http::Request& r, const http::Params&) override {
    RespondStatus(w, r, 404);
  }
  void CookiesConsent(http::ResponseWriter& w, http::Request& r, const http::Params&) override {
    RespondStatus(w, r, 404);
  }
  void DisplayPageMessage(http::ResponseWriter& w, http::Request&, int status, const PageMessage& page) override {
    std::string body = page.Title + "\n";
    if (!page.Subtitle.empty()) body += page.Subtitle + "\n";
    body += page.Message + "\n";
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(body);
  }
};

PlainPageMessenger& plainMessenger() {
  static PlainPageMessenger messenger;
  return messenger;
}

std::atomic<PageMessenger*> installed{nullptr};

}  // namespace

PageMessenger& SharedPageMessenger() {
  PageMessenger* messenger = installed.load();
  return messenger != nullptr ? *messenger : plainMessenger();
}

void SetSharedPageMessenger(PageMessenger* messenger) { installed.store(messenger); }

}  // namespace zelvoh::com
