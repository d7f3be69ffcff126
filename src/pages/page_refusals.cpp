#include "pages/page_refusals.h"

#include <utility>

#include "com/accounts/member.h"
#include "com/core/locale.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/sec_context.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

// Takes what a gate answers, without sending it: only its header fields reach the real
// answer (a renewed cookie stays).
class RefusalCatcher final : public http::ResponseWriter {
 public:
  explicit RefusalCatcher(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
    return Error();
  }
  Error Flush() override { return Error(); }
  bool ClientGone() const override { return inner_.ClientGone(); }
  void OnClientGone(std::function<void()> callback) override { inner_.OnClientGone(std::move(callback)); }
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return body_.size(); }

  const std::string& Body() const { return body_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  std::string body_;
};

struct RefusalText {
  std::string title;
  std::string sentence;
};

// The title and the sentence of a refusal's status, in the locale.
RefusalText TextOf(int status, const std::string& locale) {
  switch (status) {
    case 401:
    case 403:
      return {Localize("Access refused", locale), Localize("You are not allowed to open this page.", locale)};
    case 404:
      return {Localize("Page not found", locale), Localize("This page does not exist: check its address.", locale)};
    case 412:
      return {Localize("Invalid address", locale), Localize("The address of this page is not valid.", locale)};
    case 429:
      return {Localize("Too many attempts", locale), Localize("Too many attempts: please try again later.", locale)};
    default:
      return {Localize("Error", locale), Localize("This page cannot be shown at the moment", locale)};
  }
}

}  // namespace

void ShowPageRefusal(http::ResponseWriter& w, http::Request& r, const http::Params& params, int status) {
  // The visitor's locale and links when its token opens; a stranger's otherwise.
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  const std::string locale = err ? LocaleFromRequest(r) : sec.Locale;
  const Member member = err ? NoBody() : sec.PayloadMember();
  const RefusalText text = TextOf(status, locale);
  PageMessage page = NewPageMessage(r, locale, text.title, "", text.sentence, member);
  if (!err && !member.IsNoBody()) page.Links.push_back({"/e/u", Localize("Back to your page", locale), ""});
  SharedPageMessenger().DisplayPageMessage(w, r, status, page);
}

bool RefusedAsPage(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                   const std::function<void(http::ResponseWriter&, const std::function<void()>& pass)>& gate) {
  RefusalCatcher catcher(w);
  bool passed = false;
  gate(catcher, [&passed] { passed = true; });
  if (passed || catcher.Status() == 0) return false;
  if (catcher.Status() < 400) {
    w.WriteHeader(catcher.Status());
    if (!catcher.Body().empty()) w.Write(catcher.Body());
    return true;
  }
  ShowPageRefusal(w, r, params, catcher.Status());
  return true;
}

bool RefusedIdShapeAsPage(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  return RefusedAsPage(w, r, params, [&](http::ResponseWriter& caught, const std::function<void()>& pass) {
    if (!RefusedIdShape(caught, r, params)) pass();
  });
}

http::Handle PageGated(Gate gate, GuardedBody body) {
  return [gate = std::move(gate), body = std::move(body)](http::ResponseWriter& w, http::Request& r,
                                                          const http::Params& params) {
    if (RefusedIdShapeAsPage(w, r, params)) return;
    // The body runs after the gate returned, with the real writer, and only when the
    // gate let the request through.
    Sec passed;
    bool through = false;
    const bool refused = RefusedAsPage(w, r, params, [&](http::ResponseWriter& caught, const std::function<void()>& pass) {
      gate(caught, r, params, [&](http::ResponseWriter&, http::Request&, const http::Params&, const Sec& sec) {
        passed = sec;
        through = true;
        pass();
      });
    });
    if (!refused && through) body(w, r, params, passed);
  };
}

}  // namespace zelvoh::pages
