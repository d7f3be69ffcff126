/*
 * Builds the links that lead a member to its connection pages and sends two mails addressed to the
 * member. The links are put together from the member's ids and query values; the QR code and the
 * connection mail both take theirs from AutoConnectPageLink, which makes the credentials. Both
 * mails follow one path: the recipient is checked, the host decides between preview and sending, a
 * text and an HTML body are rendered from the same model, and deliver finishes the work. No state
 * is kept here between calls.
 */
#include "com/web/member_mails.h"

#include <fmt/format.h>

#include "com/core/credentials.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "com/web/browser.h"
#include "com/web/mail.h"
#include "com/web/templates.h"

namespace zelvoh::com {

namespace {

// Sends on a host with TLS; previews in a local browser on a development host.
Error deliver(const Member& m, bool developmentHost, bool simulateInTheBrowser, const std::string& locale,
              const std::string& subject, const std::string& text, const std::string& html) {
  // Success is returned here whether or not a preview was opened, so an empty Error does not prove
  // that a mail left. The preview carries only the HTML body, inside the URL; the text body goes
  // unused.
  if (developmentHost) {
    if (simulateInTheBrowser) browser::Open("http://localhost:8080/e/echo/" + Btoa(html), std::chrono::seconds(5));
    return Error();
  }
  // The support address is both the sender and the reply address. A setting that is absent is
  // passed on as an empty string, without a check at this point.
  const auto supportEmail = DeploymentSettingOr(mailsettings::SupportEmail, "");
  return SendRichMail(DeploymentSettingOr(mailsettings::SmtpHost, ""), Localize("The Support team", locale),
                      supportEmail, DeploymentSettingOr(mailsettings::SupportPassword, ""), supportEmail, subject,
                      {m.Email.String()}, text, html);
}

}  // namespace

std::string RenderMailBody(const std::string& relativePath, bool html, const nlohmann::ordered_json& model) {
  auto t = html ? HTMLTemplate() : TextTemplate();
  if (Error err = t.ParseFiles(TemplatePaths({relativePath}), RepositoryTemplateFiles())) return err.Text();
  std::string out;
  // The template is looked up by its base name, not its path: "/emails/autolink.txt" is executed
  // as "autolink.txt".
  if (Error err = t.ExecuteTemplate(out, std::string(BaseName(relativePath)), model)) return err.Text();
  return out;
}

std::string DuplicateAutoConnectPageLink(const Member& m, const std::string& fullHost, const std::string& locale) {
  const auto pin = m.PinCode();
  // A PIN shorter than four characters gives empty parameters instead of a read past its end: "12"
  // becomes d1=1&d2=2&d3=&d4=.
  auto at = [&](size_t i) { return i < pin.size() ? std::string(1, pin[i]) : std::string(); };
  return fmt::format("{}/duplicate/and/auto-connect/{}?d1={}&d2={}&d3={}&d4={}&locale={}", fullHost,
                     m.GidMidString(), at(0), at(1), at(2), at(3), QueryEscape(locale));
}

std::string ConnectionPageLink(const Member& m, const std::string& fullHost, const std::string& redirection) {
  // With an empty redirection the last two placeholders are both empty, so the link ends at the
  // address with no dangling "?r=".
  return fmt::format("{}/connect/{}/{}{}{}", fullHost, m.Gid, m.Email.String(), redirection.empty() ? "" : "?r=",
                     QueryEscape(redirection));
}

std::string AutoConnectPageLink(const Member& m, const std::string& fullHost, const std::string& redirection,
                                const std::string& origin, Nanoseconds credDuration, bool replace,
                                bool showActivationCode, const std::string& locale, const Clock& clock) {
  // The sealed text and the digits below must come from this one object, since a second call could
  // give a code that does not belong to the sealed credentials.
  const auto credentials = NewCredentials(m.Gid, m.Mid, m.Key, credDuration, clock);
  const auto& code = credentials.ActivationCode;
  auto digit = [&](size_t i) {
    // The four parameters stay in the link even when the code is hidden. A code "4821" gives d1=4,
    // d2=8, d3=2, d4=1 when shown, and 0 for each when not.
    if (!showActivationCode) return std::string("0");
    return i < code.size() ? std::string(1, code[i]) : std::string();
  };
  return fmt::format("{}/activate/auto-connect/{}/{}?&replace={}&r={}&d1={}&d2={}&d3={}&d4={}&locale={}", fullHost,
                     origin, credentials.CipheredHexString(), replace ? "true" : "false", QueryEscape(redirection),
                     digit(0), digit(1), digit(2), digit(3), QueryEscape(locale));
}

std::string QRBase64AutoConnectPageLink(const Member& m, const std::string& fullHost, bool replace, bool direct,
                                        const std::string& locale, const Clock& clock) {
  auto link = AutoConnectPageLink(m, fullHost, "", m.GidMidString(), std::chrono::hours(1), replace, true, locale,
                                  clock);
  // The link already has its query part, so the flag is joined with "&". It must be added before
  // the encoding below.
  if (direct) link += "&direct=true";
  return Btoa(link);
}

Error SendAutoConnectionLink(const Member& m, const std::string& l, const std::string& fullHost,
                             bool simulateInTheBrowser, const MxResolver& resolver) {
  // Checked before the link is built, so no credentials are made for a refused address.
  if (!IsValidEmail(m.Email, resolver)) return Error("Invalid recipient: " + m.Email.String());
  const bool developmentHost = ToLowerAscii(fullHost).find("http:") != std::string::npos;
  const auto link =
      AutoConnectPageLink(m, fullHost, "", m.GidMidString(), std::chrono::hours(24 * 365), false, true, l);
  const nlohmann::ordered_json model{{"Locale", l}, {"Link", link}};
  const auto text = RenderMailBody("/emails/autolink.txt", false, model);
  const auto html = RenderMailBody("/emails/autolink.html", true, model);
  return deliver(m, developmentHost, simulateInTheBrowser, l, Localize("Velmora: your connection link.", l), text,
                 html);
}

Error SendAutoConnectionLinkForRemote(const Member& m, const std::string& locale, const std::string& fullHost,
                                      const MxResolver& resolver) {
  // The preview flag is fixed to true, which matters on a development host only; elsewhere deliver
  // ignores it and sends.
  return SendAutoConnectionLink(m, locale, fullHost, true, resolver);
}

Error SendEmailForApplianceInstallationStatus(const Member& m, const std::string& l, const std::string& status,
                                              bool simulateInTheBrowser, const std::string& externaId,
                                              const MxResolver& resolver) {
  if (!IsValidEmail(m.Email, resolver)) return Error("Invalid recipient: " + m.Email.String());
  // No host is passed to this function, so the main server's decides, unlike the connection mail,
  // which looks at the host of its link.
  const bool developmentHost = ToLowerAscii(SharedMainHost).find("http:") != std::string::npos;
  const auto subject =
      fmt::format("{} {}.", Localize("Velmora: your appliance installation for store", l), externaId);
  const nlohmann::ordered_json model{{"Locale", l}, {"Status", status}};
  const auto text = RenderMailBody("/emails/appliance-installation.txt", false, model);
  const auto html = RenderMailBody("/emails/appliance-installation.html", true, model);
  return deliver(m, developmentHost, simulateInTheBrowser, l, subject, text, html);
}

}  // namespace zelvoh::com
