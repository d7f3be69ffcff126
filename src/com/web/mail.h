#pragma once
// Outgoing mail through the one SMTP account of the service, the recipients of each
// kind of message ("recipients.json" of the configuration folder), and the contact form.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/error.h"
#include "com/core/json_fields.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::com {

// Deployment settings read at each sending (ZELVOH_<NAME> or the settings file); none
// has a built-in value. The host may carry a port; without one the port is 587.
namespace mailsettings {
inline constexpr std::string_view SmtpHost = "SMTP_HOST";
inline constexpr std::string_view SupportEmail = "SUPPORT_EMAIL";
inline constexpr std::string_view SupportPassword = "SUPPORT_PASSWORD";
}  // namespace mailsettings

// Bounds of what the service mails: a contact-form body and one attachment.
inline constexpr size_t MaxFormMessageBody = 256 * 1024;
inline constexpr size_t MaxAttachmentSize = 20 * 1024 * 1024;

struct FormMessage {
  std::string Email;
  std::string Message;
  std::string Service;
  bool SendCopy = false;
  std::string UserAgent;
  std::string RemoteAddr;
  std::string TimeStamp;

  std::map<std::string, std::string> Recipients() const;
};
ZELVOH_JSON_RECORD(FormMessage)

std::map<std::string, std::string> EmailRecipientsMapPerService(const std::string& service);
std::vector<std::string> EmailRecipientsSlicePerService(const std::string& service);

// One mail; `to` entries are "address" or "Name <address>". Header fields holding a line
// break are refused before anything is sent.
Error SendRichMail(const std::string& smtpHost, const std::string& identity, const std::string& from,
                   const std::string& password, const std::string& replyTo, const std::string& subject,
                   const std::vector<std::string>& to, const std::string& plainTextContent,
                   const std::string& htmlContent);

Error SendEmailWithAttachedJsonFile(const std::string& subject, const std::vector<std::string>& to,
                                    const std::string& json, const std::string& filename, const std::string& textBody,
                                    const std::string& htmlBody);
Error SendEmailWithAttachedTarFile(const std::string& subject, const std::vector<std::string>& to,
                                   const std::string& tarBytes, const std::string& filename,
                                   const std::string& textBody, const std::string& htmlBody);

// The contact form: stores the copies under "sites/mails" and mails the message.
Error SendFormMessageByEmail(const http::Request& r, FormMessage m);
void HttpHandleFormMessage(http::ResponseWriter& w, http::Request& r);

// The file-name form of an address: ASCII letters, digits and "@._-+" kept, every other
// character and a leading "." written "_".
std::string SafeMailFileName(std::string_view address);

}  // namespace zelvoh::com
