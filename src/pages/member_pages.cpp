// The pages a signed-in member lands on: its home page (multi-account administrators go
// to supervision, secondary members to their remote control), the installation pages,
// a member's record for editing, and a device's weekly readings history.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "channel/facts.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/synthesis.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/dependencies_manager.h"
#include "com/lists/list.h"
#include "com/lists/tracks_storage.h"
#include "com/web/access_gates.h"
#include "com/web/cookies.h"
#include "com/web/member_mails.h"
#include "com/web/page_messages.h"
#include "com/web/templates.h"
#include "http/url.h"
#include "pages/handler.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {
// How long the links of a member's own edit page may be used.
constexpr std::chrono::minutes kDiscloseLinksValidity{5};

// What the home page leads to, as far as its member may open it (the pages' own rules
// decide): its account (for its administrators) and group, and for each device of its
// table the device, its site, its remote control and a list player of each list its
// group plays. Names stand beside the ids.
nlohmann::ordered_json HomeLinks(const ValuesUserTpl& values, const Sec& sec) {
  AccountsDataStorage& registry = SharedAccountStorage();
  // Two members are at work here: the rights of viewer decide which links are filled in, while
  // member supplies the ids written into them.
  const Member viewer = sec.PayloadMember();
  const Member& member = values.Member;
  const std::string gidMid = member.Gid + "-" + member.Mid;
  // Every key starts out present with a blank or fixed value, so the template finds it even when a
  // lookup fails. An empty URL means that there is nothing to open or that the viewer may not open
  // it.
  nlohmann::ordered_json home{{"AccountId", AccTidOf(member.Gid)}, {"AccountBrand", ""}, {"AccountUrl", ""},
                              {"GroupUrl", ""}, {"ListsUrl", "/e/ls/edit"}};
  if (auto [account, missing] = registry.GetAccount(AccTidOf(member.Gid)); !missing) {
    home["AccountBrand"] = Localize(account.Brand, sec.Locale);
    if (viewer.CanEditAccount(account)) home["AccountUrl"] = "/e/a/edit/" + account.AccTid;
  }
  if (auto [group, missing] = registry.GetGroup(member.Gid); !missing && viewer.CanEditGroup(group)) {
    home["GroupUrl"] = "/e/g/edit/" + gidMid;
  }
  // The lists of each group, looked up once.
  std::map<Gid, Lists> listsOfGroups;
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const Device& device : values.Devices) {
    // With Gid "7", Did "d2" and Mid "3" this is "7-d2-3", which gives "/e/d/edit/7-d2-3" for the
    // device and "/e/lp/list/7-d2-3/L1/n" for a list "L1".
    const std::string gidDidMid = device.Gid + "-" + device.Did + "-" + member.Mid;
    // The remote control and player rules take their ids from a Sec, so each device gets a copy
    // pointed at itself. The caller's sec keeps the ids of the request.
    Sec onDevice = sec;
    onDevice.ReqGid = device.Gid;
    onDevice.ReqDid = device.Did;
    onDevice.ReqMid = member.Mid;
    onDevice.ReqEid = device.Eid;
    // A device whose site is not found still gets its row, with a blank site name and no site
    // link.
    auto [ensemble, ensembleMissing] = registry.GetEnsemble(device.Gid, device.Eid);
    nlohmann::ordered_json row{
        {"did", device.Did},
        {"eid", device.Eid},
        {"siteName", ensembleMissing ? std::string() : ensemble.Name},
        {"deviceUrl", viewer.CanEditDevice(device) ? "/e/d/edit/" + gidDidMid : ""},
        {"siteUrl", !ensembleMissing && viewer.CanEditEnsemble(ensemble)
                        ? "/e/e/edit/" + device.Gid + "-" + member.Mid + "/" + device.Eid
                        : ""},
        {"remoteUrl", MayRemoteControlDevice(onDevice)
                          ? "/r/" + gidDidMid + "/" + http::PathEscape(sec.Locale)
                          : ""},
        {"lists", nlohmann::ordered_json::array()}};
    if (!listsOfGroups.count(device.Gid)) {
      auto [lists, err] = SharedDependenciesManager().ListsForGid(device.Gid);
      // A failed lookup is stored as an empty list, so the group's other devices do not repeat it.
      listsOfGroups[device.Gid] = err ? Lists() : lists;
    }
    // Asked once for each device, since the answer does not depend on the list. Lists that may not
    // be played are still named, with an empty url.
    const bool mayPlay = MayUseDeviceOrEditMember(onDevice);
    for (const List& list : listsOfGroups[device.Gid]) {
      row["lists"].push_back({{"lid", list.Lid},
                              {"name", list.Name.empty() ? list.Lid : list.Name},
                              {"url", mayPlay ? "/e/lp/list/" + gidDidMid + "/" + http::PathEscape(list.Lid) + "/n"
                                              : ""}});
    }
    devices.push_back(std::move(row));
  }
  home["Devices"] = std::move(devices);
  return home;
}

}  // namespace

void Handler::userPage(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  const Member payloadMember = sec.PayloadMember();
  // The order of the branches matters: administrators of several accounts leave first, then
  // secondary members with a remote control, then requests that change the locale. Whoever is left
  // gets the home page.
  if (payloadMember.HasPermission(rights::MultiAccountAdmin)) {
    http::Redirect(w, r, "/e/supervision", kSeeOther);
    return;
  }
  if (payloadMember.Secondary) {
    for (const auto& device : SharedAccountStorage().SearchDevices(payloadMember.GidMid())) {
      // The first device that names the member among its remote controllers wins. A secondary
      // member named by none falls through to the ordinary page.
      if (device.RemoteControllers.Contains(payloadMember.Mid)) {
        http::Redirect(w, r,
                       fmt::format("/r/{}-{}-{}/{}", payloadMember.Gid, device.Did, payloadMember.Mid,
                                   http::PathEscape(sec.Locale)),
                       kSeeOther);
        return;
      }
    }
  }
  // The result is not examined until the locale branch is past: ModelOrNotFound may answer with
  // the not-found page, and a redirect after that would be a second answer.
  auto built = getValuesUserTpl(w, r, params, "n", true, sec, clock_);
  if (const std::string locale = params.ByName("locale"); IsValidLocale(locale)) {
    // The cookie has to be set before the redirect is written, because it travels in the headers
    // of that same response. A missing or invalid locale in the route skips this branch and shows
    // the page.
    SetCookieValue(w, r, LocaleCookieName, locale, kLocaleCookieLifetime, clock_);
    http::Redirect(w, r, "/e/u", kSeeOther);
    return;
  }
  std::optional<ValuesUserTpl> model = ModelOrNotFound(std::move(built), w, r);
  if (!model) return;
  auto& values = *model;
  if (payloadMember.MayValidateContent()) {
    // The program id is put in after translation, so each language can place "%s" where its
    // sentence needs it.
    values.PageMessage.FooterNotes.push_back(ReplaceAll(
        Localize("Those playlists are extracted from the grid program: %s", sec.Locale), "%s", values.Group.ProgramId));
  }
  values.PageMessage.Title = Localize("Your page", sec.Locale);
  // Worked out in its own statement because HomeLinks reads values, which the call below moves
  // away.
  nlohmann::ordered_json home = HomeLinks(values, sec);
  RespondPage(w, r, PageKind::Html,
              {"/u/index.html", "/shared/apps-list.html", "/shared/links.html", "/u/footer.html",
               "/shared/chat-widget.html", "/shared/logo.html"},
              "index.html", ExtendedTemplateModel(std::move(values), {{"Home", std::move(home)}}), HtmlContentType,
              sec.Locale);
}

void Handler::installation(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  const std::string platform = params.ByName("platform");
  // A name that could leave the templates folder names no page, nor does one without its file.
  const std::string page = "installation-" + platform + ".html";
  // CheckPathPart is tested first, so a refused name is not looked up on disk. Both cases end in
  // the 404 before a model is built.
  if (CheckPathPart(platform) || !FileExists(TemplatePaths({"/u/" + page})[0])) {
    Display404(w, r, sec.Locale);
    return;
  }
  std::optional<ValuesUserTpl> model = PageModelOrNotFound(w, r, params, sec, clock_);
  if (!model) return;
  auto& values = *model;
  values.PageMessage.Title = Localize("Informations", sec.Locale);
  RespondPage(w, r, PageKind::Html,
              {"/u/" + page, "/shared/links.html", "/u/footer.html", "/shared/chat-widget.html", "/shared/logo.html"},
              page, TemplateModel(std::move(values)), HtmlContentType, sec.Locale);
}

void Handler::editUser(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const GidMid edited = NewGidMidFromString(params.ByName("Gid-Mid"));
  // Unlike userPage, this handler is given no Sec. It passes an empty one to EditableMemberModel
  // and reads the locale from it afterwards, so nothing may rely on sec before that call.
  Sec sec;
  auto built = EditableMemberModel(w, r, params, edited, sec, clock_);
  if (!built) return;
  ValuesUserTpl& values = *built;
  if (!values.KeyUrl.empty()) {
    // The member's own page offers its key and an auto-connection link, both through
    // short-lived links made here; the key itself stays out of the page (its Save does
    // not send it).
    values.KeysValues["autoConnectionUrl"] =
        AutoConnectPageLink(values.Member, values.Host, "", values.Member.GidMidString(), kDiscloseLinksValidity,
                            false, true, sec.Locale, clock_);
    // The sentence spells out the 5 minutes of kDiscloseLinksValidity and is also the text looked
    // up for translation, so a change to the constant means changing both.
    values.PageMessage.FooterNotes.push_back(Localize(
        "The disclose links are ephemeral, they can be used 5 minutes, then they expire. To renew the links reload "
        "this page!",
        sec.Locale));
  }
  // Cleared for whichever member is edited, after the link above was made from the member with its
  // key still in place, and before the model is handed to the template.
  values.Member.Key.clear();
  values.PayloadMember.Key.clear();
  values.PageMessage.Title = Localize("Edition", sec.Locale);
  RespondPage(w, r, PageKind::Html,
              {"/u/user.html", "/shared/links.html", "/u/preferences.html", "/admin/member_transactions.html",
               "/admin/member_last_activity.html", "/admin/ipstack_data.html", "/u/footer.html", "/shared/logo.html"},
              "user.html", TemplateModel(std::move(values)), HtmlContentType, sec.Locale);
}

void Handler::histories(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const GidDidMid ids = NewGidDidMidFromString(params.ByName("Gid-Did-Mid"));
  Sec sec;
  // The right to see the history is judged on the member named in the route, before the device is
  // looked up. The Gid is shared: "7-d2-3" checks member 3 of group 7, then reads device d2 of
  // that group.
  auto built = EditableMemberModel(w, r, params, GidMid{ids.Gid, ids.Mid}, sec, clock_);
  if (!built) return;
  ValuesUserTpl& values = *built;
  // An unknown device is no refusal: the page still renders, with the Eid and the weeks as the
  // model had them.
  if (auto [device, missing] = SharedAccountStorage().GetDevice(GidDid{ids.Gid, ids.Did}); !missing) {
    values.CurrentEid = device.Eid;
    auto synthesis =
        channel::SharedFactsStorage().SynthesisFor(device.GidDid(), SynthesisDepth, SynthesisMaxHistorySize, false);
    // A device without a synthesis keeps its Eid but gets no weeks filled in.
    if (synthesis) values.ReadingWeeks = ReadingWeeksOf(*synthesis, SharedTracksStorage());
  }
  values.PageMessage.Title = Localize("Weekly Readings History", sec.Locale);
  RespondPage(w, r, PageKind::Html,
              {"/u/readings_history.html", "/shared/links.html", "/u/footer.html", "/shared/chat-widget.html",
               "/shared/logo.html"},
              "readings_history.html", TemplateModel(std::move(values)), HtmlContentType, sec.Locale);
}

}  // namespace zelvoh::pages
