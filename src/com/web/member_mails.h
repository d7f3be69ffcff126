#pragma once
// Member links without credentials, and the mails that carry member-facing content.
#include <string>

#include "com/accounts/contact.h"
#include "com/accounts/member.h"
#include "com/core/error.h"

namespace zelvoh::com {

// "<fullHost>/duplicate/and/auto-connect/<gid-mid>?d1=..&d4=..&locale=.." with the PIN code.
std::string DuplicateAutoConnectPageLink(const Member& m, const std::string& fullHost, const std::string& locale);
// "<fullHost>/connect/<gid>/<email>", with "?r=" and the encoded redirection when given.
std::string ConnectionPageLink(const Member& m, const std::string& fullHost, const std::string& redirection);

// The auto-connection links carry sealed credentials, which this build does not make
// yet: they return this error.
inline const Error ErrNoCredentials{"auto-connection links are not available in this build (sealed credentials)"};
Result<std::string> AutoConnectPageLink(const Member& m, const std::string& fullHost, const std::string& redirection,
                                        const std::string& origin, Nanoseconds credDuration, bool replace,
                                        bool showActivationCode, const std::string& locale);
Error SendAutoConnectionLink(const Member& m, const std::string& l, const std::string& fullHost,
                             bool simulateInTheBrowser);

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
