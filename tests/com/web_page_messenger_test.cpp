/*
 * Checks the process-wide slot for the page messenger in both of its states. With nullptr in the
 * slot, the default writes a page as plain text and answers the script request with 404; with a
 * messenger installed, the call goes to that one. Both tests fill the slot before they use it, so
 * neither depends on the other's order.
 */
#include "com/web/page_messenger.h"

#include <gtest/gtest.h>

#include "http/response_recorder.h"

namespace zelvoh::com {
namespace {

TEST(PageMessenger, DefaultWritesThePageAsPlainText) {
  SetSharedPageMessenger(nullptr);
  http::ResponseRecorder w;
  auto r = http::Request::New("GET", "/x");
  PageMessage page;
  page.Title = "Error";
  // Returned exactly as written, tags included, which the plain text type allows.
  page.Message = "<b>unexisting member</b>";
  SharedPageMessenger().DisplayPageMessage(w, r, 417, page);
  EXPECT_EQ(w.Code(), 417);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Body(), "Error\n<b>unexisting member</b>\n");

  http::ResponseRecorder script;
  http::Params none;
  SharedPageMessenger().ContextJs(script, r, none);
  EXPECT_EQ(script.Code(), 404);
}

TEST(PageMessenger, InstalledMessengerTakesOver) {
  struct Recording final : PageMessenger {
    int shown = 0;
    void ContextJs(http::ResponseWriter&, http::Request&, const http::Params&) override {}
    void CookiesConsent(http::ResponseWriter&, http::Request&, const http::Params&) override {}
    void DisplayPageMessage(http::ResponseWriter& w, http::Request&, int status, const PageMessage&) override {
      ++shown;
      w.WriteHeader(status);
    }
  };
  static Recording recording;
  recording.shown = 0;  // the slot outlives a round of a repeated run
  SetSharedPageMessenger(&recording);
  http::ResponseRecorder w;
  auto r = http::Request::New("GET", "/x");
  SharedPageMessenger().DisplayPageMessage(w, r, 404, PageMessage{});
  EXPECT_EQ(recording.shown, 1);
  EXPECT_EQ(w.Code(), 404);
  // Brings the default back for the tests that follow.
  SetSharedPageMessenger(nullptr);
}

}  // namespace
}  // namespace zelvoh::com
