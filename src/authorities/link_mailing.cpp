// Auto-connection link mailing: one member, or a batch chosen by e-mail address, by
// member id or by universe, with one report line per member mailed. The links are built
// on the service's configured main address: a request's Host header is the client's to
// choose and must not decide where a sign-in link points.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "authorities/handler.h"
#include "authorities/request_body.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/json_parse.h"
#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/utf8.h"
#include "com/lists/universe.h"
#include "com/web/access_gates.h"
#include "com/web/member_mails.h"
#include "com/web/responders.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// One line of a mailing's answer.
nlohmann::ordered_json EmailReport(int64_t index, const Member& m, const Error& err, TimePoint now) {
  nlohmann::ordered_json line;
  line["index"] = index;
  line["email"] = m.Email.String();
  line["gidMid"] = nlohmann::ordered_json{{"gid", m.Gid}, {"mid", m.Mid}};
  line["error"] = err ? err.Text() : "";
  line["time"] = TimeJson(now);
  return line;
}

// Mailed when chosen by address or universe: staff and members who already signed in
// are left out.
bool SelectedForMailing(const Member& m) {
  return !m.IsInternal && !m.HasPermission(rights::MultiAccountAdmin) && !m.HasBeenIdentified;
}

// A JSON array of texts; null stands for an empty list.
Error TextsOfBody(std::string_view body, std::vector<std::string>& texts) {
  auto [value, err] = ParseJson(body);
  if (err) return err;
  if (value.is_null()) return Error();
  if (!value.is_array()) return Error("json: a list must be an array");
  for (const auto& item : value) {
    if (!item.is_string()) return Error("json: a list must hold texts");
    texts.push_back(item.get<std::string>());
  }
  return Error();
}

// The request's list of texts, or false once the refusal is answered.
bool ReadTexts(http::ResponseWriter& w, http::Request& r, std::vector<std::string>& texts) {
  auto decoded = DecodedBody<std::vector<std::string>>(w, r, BodyRefusal::JsonError, TextsOfBody);
  if (!decoded) return false;
  texts = std::move(*decoded);
  return true;
}

// Mails the member its link on the main address. A plain-HTTP address gets no mail, and
// that is a failure of this mailing, not a success.
Error MailLink(const Member& m, const std::string& locale, bool showInBrowser, const MxResolver& resolver) {
  if (Error err = SendAutoConnectionLink(m, locale, SharedMainHost, showInBrowser, resolver)) return err;
  if (ToLowerAscii(SharedMainHost).find("http:") != std::string::npos) return Error("not sent: plain HTTP address");
  return Error();
}

// The mailing goes to every registry member whose member id was collected: a member id
// kept in two accounts mails both members.
Members MembersOfMids(Members all, const std::set<Mid>& mids) {
  Members chosen;
  for (Member& m : all) {
    if (mids.count(m.Mid) > 0) chosen.push_back(std::move(m));
  }
  return chosen;
}

// The members selected themselves, each once, in the registry's order: a member of
// another account that only shares a member id is not one of them.
Members MembersSelected(Members all, const std::set<std::pair<Gid, Mid>>& selected) {
  Members chosen;
  for (Member& m : all) {
    if (selected.count({m.Gid, m.Mid}) > 0) chosen.push_back(std::move(m));
  }
  return chosen;
}

}  // namespace

void Handler::sendAutoConnectionLinkByEmail(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const std::string locale = params.ByName("Locale");
  if (!IsValidLocale(locale)) {
    RespondMessage(w, r, "Invalid locale: " + locale, 412);
    return;
  }
  const GidMid named = NewGidMidFromString(params.ByName("Gid-Mid"));
  MemberCanEditMid(w, r, params, named.Gid, named.Mid,
                   [this, named, locale](http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
                     auto [member, missing] = SharedAccountStorage().GetMember(named);
                     if (missing) {
                       RespondJsonEncodedError(w, r, missing, 417);
                       return;
                     }
                     http::RunOn(waitingWork_, w, r, [this, &w, &r, member, locale] {
                       Error err = MailLink(member, locale, true, resolver_);
                       RespondJsonEncodedObject(w, r, EmailReport(0, member, err, clock_.Now()), err ? 417 : 201);
                     });
                   });
}

void Handler::batchAutoConnectionLinkByEmailFromEmails(http::ResponseWriter& w, http::Request& r,
                                                       const http::Params& params, const Sec&) {
  std::vector<std::string> texts;
  if (!ReadTexts(w, r, texts)) return;
  const std::set<std::string> emails(texts.begin(), texts.end());
  Members all = SharedAccountStorage().GetAllMembers();
  std::set<std::pair<Gid, Mid>> selected;
  for (const Member& m : all) {
    if (SelectedForMailing(m) && emails.count(m.Email.String()) > 0) selected.emplace(m.Gid, m.Mid);
  }
  _sendBatchAutoConnectionLinkByEmail(w, r, MembersSelected(std::move(all), selected), params.ByName("Locale"));
}

void Handler::batchAutoConnectionLinksByEmailFromMidS(http::ResponseWriter& w, http::Request& r,
                                                      const http::Params& params, const Sec&) {
  MidS mids;
  if (!ReadTexts(w, r, mids)) return;
  _sendBatchAutoConnectionLinkByEmail(
      w, r, MembersOfMids(SharedAccountStorage().GetAllMembers(), std::set<Mid>(mids.begin(), mids.end())),
      params.ByName("Locale"));
}

void Handler::batchAutoConnectionLinkByEmailFromUniverse(http::ResponseWriter& w, http::Request& r,
                                                         const http::Params& params, const Sec&) {
  AccountsDataStorage& registry = SharedAccountStorage();
  const Universe universe = SharedUniversesStorage().UniverseFor(params.ByName("UniverseRelativePath"));
  std::set<std::pair<Gid, Mid>> selected;
  for (const Gid& gid : universe.Groups) {
    auto [group, missing] = registry.GetGroup(gid);
    if (missing) {
      RespondErrorAsAMessage(w, r, missing, 417);
      return;
    }
    for (const Mid& mid : group.MembersIds) {
      auto [member, gone] = registry.GetMember(GidMid{group.Gid, mid});
      if (!gone && SelectedForMailing(member)) selected.emplace(member.Gid, member.Mid);
    }
  }
  _sendBatchAutoConnectionLinkByEmail(w, r, MembersSelected(registry.GetAllMembers(), selected),
                                      params.ByName("Locale"));
}

void Handler::_sendBatchAutoConnectionLinkByEmail(http::ResponseWriter& w, http::Request& r, Members chosen,
                                                  const std::string& locale) {
  // The mails go one after the other, off the I/O threads.
  http::RunOn(waitingWork_, w, r, [this, &w, &r, chosen = std::move(chosen), locale] {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    int64_t failures = 0;
    for (const Member& m : chosen) {
      Error err = MailLink(m, locale, false, resolver_);
      if (err) ++failures;
      lines.push_back(EmailReport(static_cast<int64_t>(lines.size()), m, err, clock_.Now()));
    }
    RespondJsonEncodedObject(w, r, lines, failures > 0 ? 417 : 201);
  });
}

}  // namespace zelvoh::authorities
