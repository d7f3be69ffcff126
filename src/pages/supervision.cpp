/*
 * Gives a multi-account administrator its page and two exports of the accounts it administers, a
 * table and an archive of sign-in shortcuts. Both exports follow one path: ExportList checks the
 * request and fetches the list, a builder turns it into bytes held in memory, and the handler
 * sends them with their length and a file name. The two builders pass over the same members
 * through IsSupervised. A handler whose check fails returns at once, since the answer has already
 * been written.
 */
#include "pages/supervision.h"

#include <chrono>
#include <sstream>
#include <optional>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/member.h"
#include "authorities/spreadsheet_cells.h"
#include "com/core/csv.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/tar.h"
#include "com/core/times.h"
#include "com/web/member_mails.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "pages/handler.h"
#include "pages/page_refusals.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

constexpr int64_t kActivationValidity = 31536000;  // seconds: 365 days
constexpr std::chrono::hours kShortcutCredentialLifetime{7 * 24};
// Octal: read, write and execute for owner, group and others. Without the leading 0 the number
// would be decimal 777, another set of bits.
constexpr uint32_t kShortcutMode = 0777;
// Used both to join the fields and to tell CSVField which character needs quotes, so the two
// cannot disagree.
constexpr char kSeparator = ';';

bool IsMultiAccountAdmin(const Member& m) { return m.HasPermission(rights::MultiAccountAdmin); }

// The members whose sign-in links the supervision hands out: never staff, a deactivated
// member or a secondary one, whose links would open doors the supervisor does not hold.
bool IsSupervised(const Member& m) {
  return !IsMultiAccountAdmin(m) && !m.IsInternal && !m.Deactivated && !m.Secondary;
}

// Fields a and x;y give the line a;"x;y". The views may point into temporaries of the caller's
// expression, so they are used up here and not kept.
void AppendRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (auto field : fields) {
    if (!first) out += kSeparator;
    first = false;
    out += CSVField(field, kSeparator);
  }
  out += '\n';
}

// The administered list of the token's member for an export; false when the request was
// answered instead (another member named, no model, or the list failed).
bool ExportList(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                const Clock& clock, AdministeredList& list) {
  // Nobody downloads the shops of another administrator by naming it in the route.
  if (sec.Member().Mid != sec.PayloadMember().Mid) {
    Log("Only your own supervision files can be downloaded");
    ShowPageRefusal(w, r, params, 403);
    return false;
  }
  // The model is built for its checks alone and dropped; when it is refused, the 404 page is
  // already sent. Building it also records an activity for the token's member.
  if (!PageModelOrNotFound(w, r, params, sec, clock)) return false;
  auto [administered, err] = sec.PayloadMember().AdministeredList("*");
  if (err) {
    Log("supervision export: " + err.Text());
    ShowPageRefusal(w, r, params, 412);
    return false;
  }
  // Written only on success: after false the caller's list is as it was and the response is
  // finished.
  list = std::move(administered);
  return true;
}

}  // namespace

void Supervision(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                 const Clock& clock) {
  std::optional<ValuesUserTpl> built = PageModelOrNotFound(w, r, params, sec, clock);
  if (!built) return;
  const Member member = sec.Member();
  if (!IsMultiAccountAdmin(member)) {
    http::Redirect(w, r, "/e/u", kSeeOther);
    return;
  }
  // Building the model has recorded the token's member; this records the request's member, and
  // only past the administrator check.
  SharedMembersActivitiesStorage().StoreActivityForMember(member, sec);
  ValuesUserTpl values = std::move(*built);
  values.PageMessage.Title = Localize("Your page", sec.Locale);
  RespondPage(w, r, PageKind::Html,
              {"/supervision/index.html", "/supervision/supervision.html", "/shared/apps-list.html",
               "/shared/links.html", "/u/footer.html", "/shared/chat-widget.html", "/shared/logo.html"},
              "index.html", TemplateModel(std::move(values)), HtmlContentType, sec.Locale);
}

// Devices and groups are looked up in the registry, not in the list. A supervised member without
// devices gives no line, and an account whose members are all passed over still gets its header.
std::string SupervisionCsvText(const AdministeredList& list, const std::string& locale, const Clock& clock) {
  AccountsDataStorage& registry = SharedAccountStorage();
  std::string out;
  for (const auto& administered : list) {
    if (administered.Members.empty()) continue;
    // The leading line break gives the empty line, and the eight marks match the eight columns of
    // the header below.
    out += "\n--;--;--;--;--;--;--;--\n";
    AppendRow(out, {Localize("Country", locale), Localize("Status", locale), Localize("Last Activity", locale),
                    Localize("Code", locale), Localize("Email", locale), Localize("Group", locale),
                    Localize("Device", locale), Localize("Activation", locale)});
    const std::string country = Localize(administered.Account.Country, locale);
    for (const auto& member : administered.Members) {
      if (!IsSupervised(member)) continue;
      const MemberStatus status = member.Status(clock);
      // Keeps what follows the first dot: a status such as 1.active reads active, a.b.c reads b.c,
      // and one without a dot stays whole.
      const size_t dot = status.find('.');
      const std::string statusText = dot == std::string::npos ? status : status.substr(dot + 1);
      const std::string lastActivity = member.LastActivityParisTimeString(clock);
      const std::string code = member.Code();
      const std::string gid = registry.GetGroup(member.Gid).first.Gid;
      int number = 0;
      for (const auto& device : registry.SearchDevices(member.GidMid())) {
        // The cells members and accounts write are made inert for the spreadsheet.
        AppendRow(out, {authorities::SheetText(country), statusText, lastActivity, authorities::SheetText(code),
                        authorities::SheetText(member.Email.value), authorities::SheetText(gid), std::to_string(++number),
                        member.ActivationFor(GidDid{device.Gid, device.Did}, locale, kActivationValidity)});
      }
    }
  }
  return out;
}

Result<std::string> SupervisionShortcutsArchive(const AdministeredList& list, const std::string& fullHost,
                                                const std::string& locale, const Clock& clock) {
  const std::string redirection = fullHost + "/e/u";
  const std::string origin = SysAdmin().Gid + "-" + SysAdmin().Mid;
  const int64_t now = UnixSeconds(clock.Now() + std::chrono::milliseconds(500));  // to the nearest second
  std::vector<TarFile> files;
  for (const auto& administered : list) {
    for (const auto& member : administered.Members) {
      if (!IsSupervised(member)) continue;
      // The links share one redirection, one origin and a lifetime of 168 hours; the origin names
      // the system administrator, not the supervisor who downloads.
      const std::string link = AutoConnectPageLink(member, fullHost, redirection, origin, kShortcutCredentialLifetime,
                                                   true, false, locale, clock);
      // The name comes from member records: it must stay one plain file name wherever
      // the archive is extracted.
      files.push_back(TarFile{SafePathPart(member.Code() + "-" + member.Email.value + ".url"),
                              "[InternetShortcut]\nURL=" + link + "\n", kShortcutMode, now});
    }
  }
  return TarBytes(files);
}

void SupervisionCsv(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                    const Clock& clock) {
  AdministeredList list;
  if (!ExportList(w, r, params, sec, clock, list)) return;
  std::istringstream text(SupervisionCsvText(list, sec.Locale, clock));
  const int64_t length = static_cast<int64_t>(text.str().size());
  RespondFileFromBytes(w, r, text, "text/csv", length, 200,
                       sec.PayloadMember().Mid + "-" + std::to_string(UnixSeconds(clock.Now())) + ".csv");
}

void SupervisionShortcuts(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                          const Clock& clock) {
  AdministeredList list;
  if (!ExportList(w, r, params, sec, clock, list)) return;
  // The archive is complete before anything is sent, so a failure can still be answered with a 500
  // page.
  auto [archive, err] = SupervisionShortcutsArchive(list, FullHostFrom(r), sec.Locale, clock);
  if (err) {
    Log("supervision shortcuts: " + err.Text());
    ShowPageRefusal(w, r, params, 500);
    return;
  }
  const CivilTime t = InLocal(clock.Now()).Civil();
  // 5 March 2024 at 09:07:02 local time gives Auto-2024-03-05-09_07_02.tar; the zero padding makes
  // the names sort by time.
  const std::string name = fmt::format("Auto-{:04d}-{:02d}-{:02d}-{:02d}_{:02d}_{:02d}.tar", t.Year, t.Month, t.Day,
                                       t.Hour, t.Minute, t.Second);
  // The archive is moved from here, so the length must come from the stream and not from it.
  std::istringstream bytes(std::move(archive));
  const int64_t length = static_cast<int64_t>(bytes.str().size());
  RespondFileFromBytes(w, r, bytes, "application/x-tar", length, 200, name);
}

}  // namespace zelvoh::pages
