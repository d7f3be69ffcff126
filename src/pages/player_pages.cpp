#include "pages/player_pages.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/member.h"
#include "com/accounts/member_keys.h"
#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/keyed_mutexes.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/member_mails.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "http/work_pool.h"
#include "pages/handler.h"
#include "pages/list_player_model.h"
#include "pages/page_refusals.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

// The member page model of a device page: list variant "n", a valid member, the route's
// device as the current one; nothing once the page message has been shown with 404.
std::optional<ValuesUserTpl> DevicePageModel(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                             const Sec& sec, const Clock& clock) {
  std::optional<ValuesUserTpl> model = PageModelOrNotFound(w, r, params, sec, clock);
  if (model) model->CurrentDid = sec.ReqDid;
  return model;
}

// One find-or-create of a device's remote controller at a time: two first requests
// for a device would otherwise each make a member.
KeyedMutexes& RemoteControllerTurns() {
  static KeyedMutexes turns;
  return turns;
}

// The first listed remote controller of the device that is a member of its group,
// exists, is active and is secondary. Members are found across the account and a member
// moved to another group stays listed, so the group is checked here.
std::optional<Member> UsableRemoteController(const Device& device) {
  for (const auto& mid : device.RemoteControllers) {
    auto [member, missing] = SharedAccountStorage().GetMember(GidMid{device.Gid, mid});
    if (!missing && member.Gid == device.Gid && !member.Deactivated && member.Secondary) return member;
  }
  return std::nullopt;
}

// A new remote controller of the device, stored first and then listed on the device, so
// no device ever names a member that was not written.
Result<Member> CreateRemoteController(const Device& device, const Sec& sec, const Clock& clock) {
  auto [member, err] = NewMember(device.Gid, -1, "", sec.ReqAccPrefix(), sec.Member().Mid, clock);
  if (err) return {Member(), err};
  member.Secondary = true;
  member.Notes = "Remote controller";
  member.ExternalId = UpperString(member.Mid);
  if (Error commitErr = SharedAccountStorage().CommitMember(member, DurableCoder)) return {Member(), commitErr};
  Error listErr = SharedAccountStorage().UpdateDevice(
      GidDid{device.Gid, device.Did},
      [&](Device& stored) {
        if (!stored.RemoteControllers.Contains(member.Mid)) stored.RemoteControllers.push_back(member.Mid);
      },
      DurableCoder);
  if (listErr) return {Member(), listErr};
  return {member, Error()};
}

// The first usable remote controller of the route's device, or a new one, handed to the
// phone as the QR code of its auto-connection link.
void autoRemoteQr(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                  const Clock& clock) {
  const GidDid gidDid = NewGidDidFromString(params.ByName("Gid-Did"));
  std::optional<Member> controller;
  {
    std::shared_ptr<std::mutex> turn = RemoteControllerTurns().For(gidDid.Gid + "-" + gidDid.Did);
    std::lock_guard hold(*turn);
    auto [device, missing] = SharedAccountStorage().GetDevice(gidDid);
    if (missing) {
      Log("auto-remote: " + missing.Text());
      ShowPageRefusal(w, r, params, 412);
      return;
    }
    controller = UsableRemoteController(device);
    if (!controller) {
      auto [created, err] = CreateRemoteController(device, sec, clock);
      if (err) {
        Log("auto-remote: " + err.Text());
        ShowPageRefusal(w, r, params, 412);
        return;
      }
      controller = std::move(created);
    }
  }
  const std::string fullHost = FullHostFrom(r);
  const std::string link = QRBase64AutoConnectPageLink(*controller, fullHost, true, true, LocaleFromRequest(r), clock);
  http::Redirect(w, r, fmt::format("{}/e/qr/{}?locale={}", fullHost, link, sec.Locale), kSeeOther);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const QRValue& v) {
  j = nlohmann::ordered_json{{"l", v.L}, {"fullHost", v.FullHost}, {"payload", v.Payload}};
}

GuardedBody PlayerPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    std::optional<ValuesUserTpl> model = DevicePageModel(w, r, params, sec, clock);
    if (!model) return;
    RespondPage(w, r, PageKind::Html, {"/p/index.html", "/shared/chat-widget.html"}, "index.html",
                TemplateModel(std::move(*model)), HtmlContentType, sec.Locale);
  };
}

GuardedBody ListPlayerPage() {
  return [](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    const std::string lid = params.ByName("Lid");
    const std::string variant = params.ByName("variant");
    auto [list, err] = SharedListsStorage().GetListVariant(lid, variant);
    if (err) {
      ShowUnexistingPlaylist(w, r, sec, lid);
      return;
    }
    ValuesListPlayerTpl values = NewValuesListPlayerTpl(r, sec, std::move(list), variant, params.ByName("Gid-Did-Mid"));
    values.PageMessage.Title = values.List.Name.empty() ? Localize("List", sec.Locale) : values.List.Name;
    RespondPage(w, r, PageKind::Html,
                {"/lp/index.html", "/shared/links.html", "/u/footer.html", "/shared/logo.html",
                 "/shared/chat-widget.html"},
                "index.html", ListPlayerTemplateModel(std::move(values)), HtmlContentType, sec.Locale);
  };
}

GuardedBody RemotePage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    std::optional<ValuesUserTpl> model = DevicePageModel(w, r, params, sec, clock);
    if (!model) return;
    // The phone that opened this page no longer needs the QR code the player shows.
    if (auto [device, missing] = sec.Device(); !missing) SharedDispatcherMonitor().CloseQRWindow(device);
    RespondPage(w, r, PageKind::Html, {"/r/index.html", "/shared/chat-widget.html"}, "index.html",
                TemplateModel(std::move(*model)), HtmlContentType, sec.Locale);
  };
}

http::Handle QRPage(http::WorkPool& drawing) {
  return [&drawing](http::ResponseWriter& w, http::Request& r, const http::Params& params) {
    http::RunOn(drawing, w, r, [&w, &r, params] {
      std::string payload = params.ByName("Base64Payload");
      if (!payload.empty() && payload.front() == '/') payload.erase(0, 1);
      const std::string locale = LocaleFromRequest(r);
      nlohmann::ordered_json model;
      to_json(model, QRValue{locale, FullHostFrom(r), std::move(payload)});
      RespondPage(w, r, PageKind::Html, {"/shared/qr-code.html", "/shared/links.html"}, "qr-code.html",
                  tmpl::Value(std::move(model)), HtmlContentType, locale);
    });
  };
}

GuardedBody AutoRemoteQrPage(http::WorkPool& creating, const Clock& clock) {
  // Concurrent first requests would otherwise park the server's threads on the device's turn.
  return [&creating, &clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    http::RunOn(creating, w, r, [&w, &r, params, sec, &clock] { autoRemoteQr(w, r, params, sec, clock); });
  };
}

GuardedBody IdentifyPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    std::optional<ValuesUserTpl> model = DevicePageModel(w, r, params, sec, clock);
    if (!model) return;
    // The page speaks the language the player last reported; a player that reported
    // none keeps the visitor's.
    if (auto [device, missing] = sec.Device(); !missing) {
      const std::string appLocale = device.LastProof().AppLocale;
      if (IsValidLocale(appLocale)) model->PageMessage.L = appLocale;
    }
    RespondPage(w, r, PageKind::Html, {"/admin/identification.html", "/shared/links.html"}, "identification.html",
                TemplateModel(std::move(*model)), HtmlContentType, LocaleFromRequest(r));
  };
}

}  // namespace zelvoh::pages
