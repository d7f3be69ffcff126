#pragma once
// Member links (sealed auto-connection links, duplicate-and-connect, connection page), and the
// mails that carry member-facing content.
#include <string>

#include "com/accounts/contact.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/error.h"

namespace zelvoh::com {

// "<fullHost>/duplicate/and/auto-connect/<gid-mid>?d1=..&d4=..&locale=.." with the PIN code.
std::string DuplicateAutoConnectPageLink(const Member& m, const std::string& fullHost, const std::string& locale);
// "<fullHost>/connect/<gid>/<email>", with "?r=" and the encoded redirection when given.
std::string ConnectionPageLink(const Member& m, const std::string& fullHost, const std::string& redirection);

// "<fullHost>/activate/auto-connect/<origin>/<sealed credentials>?&replace=..&r=..&d1=..&d4=..&locale=..":
// the member's credentials, valid for credDuration, sealed with the durable key set
// ("ENCRYPT_ERROR" in their place when sealing fails). origin is the gid-mid of whoever
// hands the link out; d1 to d4 hold the activation code, or "0" each when it is not shown.
std::string AutoConnectPageLink(const Member& m, const std::string& fullHost, const std::string& redirection,
                                const std::string& origin, Nanoseconds credDuration, bool replace,
                                bool showActivationCode, const std::string& locale,
                                const Clock& clock = RealClock());
// The member's own auto-connection link for a QR code (valid one hour, code shown, no
// redirection), "&direct=true" appended when direct, encoded with Btoa.
std::string QRBase64AutoConnectPageLink(const Member& m, const std::string& fullHost, bool replace, bool direct,
                                        const std::string& locale, const Clock& clock = RealClock());
// Mails the member its auto-connection link (valid 365 days); on a development host (the
// full host reached over "http:") the mail is only previewed in a local browser when
// asked. A failed send is returned.
Error SendAutoConnectionLink(const Member& m, const std::string& l, const std::string& fullHost,
                             bool simulateInTheBrowser, const MxResolver& resolver = SystemMxResolver());
Error SendAutoConnectionLinkForRemote(const Member& m, const std::string& locale, const std::string& fullHost,
                                      const MxResolver& resolver = SystemMxResolver());

// Mails the member the status of its appliance installation; on a development host
// (the main server reached over "http:") the mail is only previewed in a local browser
// when asked. A failed send is returned.
Error SendEmailForApplianceInstallationStatus(const Member& m, const std::string& l, const std::string& status,
                                              bool simulateInTheBrowser, const std::string& externaId,
                                              const MxResolver& resolver = SystemMxResolver());

// A mail body: the one template file rendered with the model; a failed parse or
// execution gives the error's text as the body.
std::string RenderMailBody(const std::string& relativePath, bool html, const nlohmann::ordered_json& model);

}  // namespace zelvoh::com
