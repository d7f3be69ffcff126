/*
 * Renders the appliance replacement guide for a visitor who need not be signed in, journals the
 * visit and may then mail the member a sign-in link. A visit is queued on a small worker pool,
 * where one function looks up the records named by the route, fills a Guide and answers with a
 * template. The order matters: the mail limiter is asked before rendering because the page shows
 * its answer, and the journal entry is closed before the mail starts. The limiter and the pool are
 * shared by all visits of one handle.
 */
#include "pages/replacement_guide.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/navigation.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/lists/transactions_storage.h"
#include "com/web/member_mails.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/sec_context.h"
#include "com/web/templates.h"
#include "http/work_pool.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

constexpr std::chrono::hours kGuideMailInterval{1};
constexpr const char* kLogTitle = "[Dynamic.publicAppliance]";
constexpr const char* kMailLogTitle = "[Dynamic.publicAppliance SendAutoConnectionLinkForRemote]";

// Lets templates read a guide by name: the three operations are tried first, then the prepared
// fields. It owns its copy of the guide, so the model does not depend on the visit's local
// variables.
class GuideHandle final : public tmpl::Object {
 public:
  explicit GuideHandle(Guide guide) : guide_(std::move(guide)), fields_(fieldsOf(guide_)) {}

  std::pair<tmpl::Value, Error> Call(std::string_view name, tmpl::Args args) override {
    if (name == "UIDString") return {tmpl::Value(tmpl::Json(guide_.UIDString())), Error()};
    if (name == "TypeString") return {tmpl::Value(tmpl::Json(guide_.TypeString())), Error()};
    if (name == "LocalizedUrl") {
      if (args.size() != 1) return {tmpl::Value(), Error("wrong number of args for LocalizedUrl: want 1")};
      auto [locale, err] = tmpl::ToString(args[0]);
      if (err) return {tmpl::Value(), err};
      return {tmpl::Value(tmpl::Json(guide_.LocalizedUrl(locale))), Error()};
    }
    // The returned value refers to the entry in fields_ instead of copying it. That works because
    // fields_ is const and lives as long as this object.
    if (auto field = fields_.find(std::string(name)); field != fields_.end()) {
      return {tmpl::Value::Ref(*field), Error()};
    }
    // An unknown name is an error, so a misspelt field in a template does not pass as an empty
    // value.
    return {tmpl::Value(), Error("can't evaluate field " + std::string(name) + " in type guide")};
  }

 private:
  static nlohmann::ordered_json fieldsOf(const Guide& g) {
    return nlohmann::ordered_json{{"L", g.L},
                                  {"U", g.U},
                                  {"Sec", OrderedJsonOf(g.Sec)},
                                  {"SecError", g.SecError ? g.SecError.Text() : std::string()},
                                  {"Account", OrderedJsonOf(g.Account)},
                                  // A public page: no member key of anyone but the visitor's own.
                                  {"Member", OrderedJsonOf(WithoutForeignKey(g.Member, g.Sec.Payload))},
                                  {"Group", OrderedJsonOf(g.Group)},
                                  {"Device", OrderedJsonOf(g.Device)},
                                  {"Description", g.Description},
                                  {"IsoName", g.IsoName},
                                  {"Step", g.Step},
                                  {"MailAttempted", g.MailAttempted}};
  }

  // Must stay declared before fields_: members are initialised in declaration order, and fields_
  // is built from guide_.
  Guide guide_;
  const nlohmann::ordered_json fields_;
};

// The journal's context of a visit: the request's, pointed at the guide's records.
Sec JournalSec(const Guide& guide, const http::Request& r) {
  // Works on a copy, so the guide's own Sec, which templates read, keeps what the request's token
  // gave.
  Sec sec = guide.Sec;
  sec.ReqGid = guide.Device.Gid;
  sec.ReqDid = guide.Device.Did;
  sec.ReqMid = guide.Member.Mid;
  // The payload is overwritten too, so the visit is recorded under the member of the guide and not
  // under whoever's token the browser sent.
  sec.Payload.Mid = guide.Member.Mid;
  sec.Payload.Gid = guide.Member.Gid;
  sec.ReqAcctId = AccTidOf(guide.Member.Gid);
  sec.Locale = guide.L;
  sec.RemoteAddr = r.RemoteAddr;
  sec.UserAgent = StoredRequestText(r.Header.Get("User-Agent"));
  sec.Host = StoredRequestText(r.Host);
  return sec;
}

}  // namespace

std::string Guide::UIDString() const { return Group.Gid + "-" + Device.Did + "-" + Member.Mid; }

std::string Guide::TypeString() const { return "Guide-" + IsoName + "-" + Step; }

// With L "fr_FR", U "/public/appliance/x/2/g-d-m/fr_FR" and locale "en_US", the result is
// "/public/appliance/x/2/g-d-m/en_US". An empty L gives nothing to search for, so U comes back
// unchanged.
std::string Guide::LocalizedUrl(const std::string& locale) const {
  if (L.empty()) return U;
  return ReplaceAll(U, L, locale);
}

tmpl::Value GuideModel(Guide guide) {
  return tmpl::Value(std::shared_ptr<tmpl::Object>(std::make_shared<GuideHandle>(std::move(guide))));
}

// The name comes from the URL, so it must pass the path check before the file system is asked; the
// && keeps that order. The fallback's own file is not checked for existence here.
std::string GuideFileName(const std::string& isoName) {
  std::string name = "replace-appliance-" + isoName + ".html";
  // A name that is no single file name names no guide.
  if (!CheckPathPart(name) && FS().Exists(TemplatePaths({"/guides/" + name}).front(), false)) return name;
  return std::string("replace-appliance-") + FallbackGuideImage + ".html";
}

// The clock is read before the lock, so a concurrent visit may already have stored a slightly
// later time. The difference is then negative, which counts as within the hour and refuses the
// mail.
bool GuideMailLimiter::TryTake(const std::string& gidMid) {
  TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  // Expired entries are dropped only when the map reaches the threshold, which then becomes twice
  // what is left, at least 1024. With 900 entries left the next sweep waits for 1800; with 300
  // left, for 1024. Dropping them changes no answer, since an expired entry would grant a mail
  // anyway.
  if (last_.size() >= pruneAt_) {
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kGuideMailInterval; });
    pruneAt_ = std::max<size_t>(1024, 2 * last_.size());
  }
  auto [at, inserted] = last_.try_emplace(gidMid, now);
  if (inserted) return true;
  // A refusal leaves the stored time alone, so repeated visits do not extend the wait. After a
  // mail at 10:00, a visit at 10:59 is refused and one at 11:00 exactly is granted.
  if (now - at->second < kGuideMailInterval) return false;
  at->second = now;
  return true;
}

// Erases the entry whoever made it, so call it only after a TryTake that returned true; otherwise
// it would cancel the hour of another visit's mail.
void GuideMailLimiter::Release(const std::string& gidMid) {
  std::lock_guard lock(mu_);
  last_.erase(gidMid);
}

namespace {

// The guide's mails, sent from threads of their own, and who got one this hour.
struct GuideMailing {
  explicit GuideMailing(const Clock& clock) : limiter(clock) {}
  GuideMailLimiter limiter;
  // Declared last: its destruction waits for the visits under way, which use the limiter.
  http::WorkPool visits{"appliance guide", 2, 64};
};

void publicAppliance(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                     GuideMailLimiter& limiter, const MxResolver& resolver) {
  GidDidMid ids = NewGidDidMidFromString(params.ByName("Gid-Did-Mid"));
  Guide guide;
  guide.L = params.ByName("Locale");
  guide.U = r.RequestUri;
  guide.IsoName = params.ByName("IsoName");
  guide.Step = params.ByName("Step");
  // A missing or bad token does not end the visit: the error is kept in the guide and the page is
  // still rendered.
  std::tie(guide.Sec, guide.SecError) = ExtractAllSecWithoutControl(r, params);

  AccountsDataStorage& registry = SharedAccountStorage();
  guide.Group = GroupOf(ids.Gid, registry);
  guide.Member = MemberOf(GidMid{ids.Gid, ids.Mid}, registry);
  guide.Device = DeviceOf(GidDid{ids.Gid, ids.Did}, registry).first;
  // The ensemble is found through the device record, not the route. When the lookup fails, a
  // placeholder stands in, as its names and locale are used below.
  auto [ensemble, ensembleErr] = registry.GetEnsemble(guide.Device.Gid, guide.Device.Eid);
  if (ensembleErr) ensemble = NoEnsemble();
  guide.Account = AccountOf(guide.Group, registry);
  if (!guide.Account.Brand.empty()) {
    guide.Description = guide.Account.Brand + Localize(":", guide.L) + ensemble.ExternalId + " " + ensemble.Name;
  }
  // Built only once the records are loaded, because it copies their ids.
  Sec journalSec = JournalSec(guide, r);

  const bool knownMember = !IsNoUID(guide.Member.Mid);
  // The image name is lowercased before the comparison, so GenericGuideImage must itself stay in
  // lower case.
  const bool mails = knownMember && ToLowerAscii(guide.IsoName) != GenericGuideImage;
  const std::string subject = guide.Member.Email.String() + " " + guide.Member.ExternalId + " " + guide.Member.Gid;
  const std::string mailKey = guide.Member.Gid + "-" + guide.Member.Mid;
  // The member's hour is taken before the page says a mail is on its way, and given back
  // when the mail does not go out.
  guide.MailAttempted = mails && limiter.TryTake(mailKey);
  if (mails && !guide.MailAttempted) {
    Logf("{} for {} skipped: a link was mailed less than an hour ago.", kMailLogTitle, subject);
  }

  std::string file = GuideFileName(guide.IsoName);
  // The model takes a copy, since the guide is still needed for the journal and the mail.
  // MailAttempted must be final by now.
  RespondPage(w, r, PageKind::Html,
              {"/guides/" + file, "/guides/remote-block.html", "/shared/links.html", "/u/footer.html",
               "/shared/chat-widget.html", "/shared/logo.html"},
              file, GuideModel(guide), HtmlContentType, guide.L);

  {
    // Ended before any mail goes out: the journal is never held across an SMTP exchange.
    std::optional<TransactionScope> transaction;
    // A visit without a known member opens no transaction, but is still written to the request log
    // below.
    if (knownMember) {
      transaction.emplace(SharedTransactionStorage(), TransactionsNatures.URLAccess, journalSec);
      (*transaction)->AddDetail("url", FullHostFrom(r) + r.RequestUri);
      (*transaction)->AddDetail("deviceLink", SharedMainHost + "/e/d/edit/" + guide.Device.Gid + "-" +
                                                  guide.Device.Did + "-" + ids.Mid);
      (*transaction)->AddDetail("memberLink", guide.Member.PageLink());
      (*transaction)->DefineObject(guide);
    }
    LogRequestWithSec(r, kLogTitle, journalSec);
  }

  if (!guide.MailAttempted) return;
  // The link leads to the main address whatever host the visitor named, and this
  // unauthenticated route never opens a browser on the server.
  if (auto err = SendAutoConnectionLink(guide.Member, ensemble.Locale, SharedMainHost, false, resolver)) {
    Logf("{} for {} did fail: {}", kMailLogTitle, subject, err.Text());
    limiter.Release(mailKey);
  } else {
    Logf("{} for {} did succeed.", kMailLogTitle, subject);
  }
}

}  // namespace

// The clock and the resolver are kept by reference and must outlive the returned handle. Copies of
// the handle share one GuideMailing, so the hourly limit holds across them.
http::Handle PublicApplianceGuide(const Clock& clock, const MxResolver& resolver) {
  auto mailing = std::make_shared<GuideMailing>(clock);
  return [mailing, &resolver](http::ResponseWriter& w, http::Request& r, const http::Params& params) {
    // A visit may wait on the mail server: never on an I/O thread.
    GuideMailing& m = *mailing;
    // The parameters are captured by value because the job may start after this call has returned.
    http::RunOn(m.visits, w, r,
                [&m, &w, &r, params, &resolver] { publicAppliance(w, r, params, m.limiter, resolver); });
  };
}

}  // namespace zelvoh::pages
