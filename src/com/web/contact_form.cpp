// The contact form and the recipients of each kind of message.
#include <fmt/format.h>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/web/mail.h"
#include "com/web/responders.h"
#include "http/host_port.h"
#include "tmpl/escape.h"
#include "com/core/json_parse.h"

namespace zelvoh::com {

// The last three fields are overwritten in SendFormMessageByEmail, so values a message already
// carries for them are neither stored nor mailed.
void JsonFields(JsonIo& io, FormMessage& v) {
  io("email", v.Email);
  io("message", v.Message);
  io("service", v.Service);
  io("sendCopy", v.SendCopy);
  io.OmitEmpty("userAgent", v.UserAgent);
  io.OmitEmpty("remoteAddr", v.RemoteAddr);
  io.OmitEmpty("timeStamp", v.TimeStamp);
}

std::map<std::string, std::string> FormMessage::Recipients() const { return EmailRecipientsMapPerService(Service); }

// Reads the file on each call and chooses one entry: the service's own, else "default". An
// unreadable file, text that does not parse, no entry, or an entry without string addresses all
// end at the support mailbox, so the result holds at least one recipient.
std::map<std::string, std::string> EmailRecipientsMapPerService(const std::string& service) {
  std::map<std::string, std::string> recipients;
  auto [text, err] = FS().ReadFile(ConfPath + "/recipients.json");
  if (!err) {
    try {
      // Text that does not read leaves no recipient, as a value that is not an object does.
      auto [all, parseErr] = ParseJson(text);
      if (parseErr) all = nullptr;
      // The service's own entry wins even when it is unusable: with {"sales": [], "default":
      // {...}}, "sales" picks the array and ends at the support mailbox, not at "default".
      const OJson* entry = all.is_object() && all.contains(service) ? &all[service]
                           : all.is_object() && all.contains("default") ? &all["default"]
                                                                        : nullptr;
      if (entry && entry->is_object()) {
        for (const auto& [name, address] : entry->items()) {
          if (address.is_string()) recipients[name] = address.get<std::string>();
        }
      }
    } catch (const std::exception&) {
      // A failure halfway drops the names already read, so the fallback below applies instead of a
      // partial list.
      recipients.clear();
    }
  }
  if (!recipients.empty()) return recipients;
  Log("[com.EmailRecipientsMapPerService] error on loadRecipientsPerServices ");
  return {{"support", DeploymentSettingOr(settings::SupportMailbox, "")}};
}

// The addresses come in the order of their recipients' names, because the map is sorted by name.
std::vector<std::string> EmailRecipientsSlicePerService(const std::string& service) {
  std::vector<std::string> out;
  for (const auto& [name, address] : EmailRecipientsMapPerService(service)) out.push_back(address);
  return out;
}

std::string SafeMailFileName(std::string_view address) {
  std::string out;
  for (unsigned char c : address) {
    bool keep = std::isalnum(c) && c < 0x80;
    keep = keep || c == '@' || c == '.' || c == '_' || c == '-' || c == '+';
    out.push_back(keep ? char(c) : '_');
  }
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out;
}

namespace {

std::string preview(const std::string& message) {
  std::string p = message.size() > 80 ? message.substr(0, 80) : message;
  // A "<br>" within the first 80 bytes ends the preview sooner: "Hello<br>more" gives "Hello". One
  // at the very start is ignored, as it would leave nothing to show.
  if (auto br = message.find("<br>"); br != std::string::npos && br > 0 && br < 80) p = message.substr(0, br);
  for (auto& c : p) {
    if (c == '\n') c = ' ';
  }
  return p;
}

}  // namespace

// Stores the message first and mails it afterwards. A failed store is only logged and does not
// stop the mail, so apart from the address check the returned error concerns the sending alone.
// The message is taken by value, and the fields filled here do not reach the caller.
Error SendFormMessageByEmail(const http::Request& r, FormMessage m) {
  // The address becomes a Reply-To header, where a line break would begin another header. Checking
  // first also means that nothing is stored for such a message.
  if (m.Email.find_first_of("\r\n") != std::string::npos) return Error("invalid e-mail address");
  auto recipients = m.Recipients();
  m.TimeStamp = InLocal(std::chrono::system_clock::now()).DateTimeString();
  m.UserAgent = r.Header.Get("User-Agent");
  m.RemoteAddr = http::HostOf(r.RemoteAddr);

  const std::string text = fmt::format("At: {}\nFrom: {}\nAgent: {}\nIp: {}\n \nTo: {}\nMessage: {}", m.TimeStamp,
                                       m.Email, m.UserAgent, m.RemoteAddr, m.Service, m.Message);
  // Each value is escaped because the sender controls most of them: "<b>" in a message shows as
  // those characters instead of turning the text bold.
  const std::string html = fmt::format(
      "<ul> <li>At: {}</li><li>From: {}</li><li>Agent: {}</li><li>Ip: {}</li><li>To: {}</li></ul><p> Message: {}</p>",
      tmpl::HtmlEscaped(m.TimeStamp), tmpl::HtmlEscaped(m.Email), tmpl::HtmlEscaped(m.UserAgent),
      tmpl::HtmlEscaped(m.RemoteAddr), tmpl::HtmlEscaped(m.Service), tmpl::HtmlEscaped(m.Message));

  const std::string folder = RepositoryPath + "/sites/mails";
  const std::string base = folder + "/" + SafeMailFileName(m.Email) + "-" + m.TimeStamp;
  // Through the storage layer: below the floor of free space the copy fails on its own.
  Error writeErr = AppendStringAndCreateFileTree(text, base + ".txt");
  // The JSON copy is tried only once the text copy is written, and its failure leaves the text
  // copy in place.
  if (!writeErr) {
    if (Error jsonErr = SaveToCipheredJsonFile(m, base + ".json", DurableCoder))
      LogJoined("Error while saving mail as json ", jsonErr.Text());
    LogJoined("[WE HAVE A MAIL]: ", m.Email, " ", preview(m.Message));
  } else {
    // By its target and size: the message is the sender's to fill.
    LogJoined("[Error on mail]: ", writeErr.Text(), " ", text.size(), " bytes for ",
              RelativePathIn(base + ".txt", RepositoryPath));
  }

  std::vector<std::string> to;
  std::string joined;
  for (const auto& [name, address] : recipients) {
    // The mail code uses the whole entry for the To header and takes the part between the angle
    // brackets as the delivery address.
    to.push_back(fmt::format("{} <{}>", name, address));
    joined += (joined.empty() ? "" : ", ") + to.back();
  }
  const std::string smtpHost = DeploymentSettingOr(mailsettings::SmtpHost, "");
  const std::string from = DeploymentSettingOr(mailsettings::SupportEmail, "");
  const std::string password = DeploymentSettingOr(mailsettings::SupportPassword, "");
  const std::string identity = Localize("The Support team", "fr_FR");
  const std::string subject = "New Message from Velmora messenger";
  // Logged before sending, so attempts that fail leave an entry too.
  LogJoined("✉️  Sending email: ", smtpHost, " ", identity, " ", from, " ***  ", subject, " ", joined, " ", text, " ",
            html);
  if (password.empty()) Log("SMTP password is empty!!!");
  // The support account logs in and is the From address; the visitor's address goes in as
  // Reply-To, so an answer reaches the visitor.
  return SendRichMail(smtpHost, identity, from, password, m.Email, subject, to, text, html);
}

// The status tells where a message stopped: 417 for a body that could not be read, 412 for one
// that is not a usable message, 502 when sending failed.
void HttpHandleFormMessage(http::ResponseWriter& w, http::Request& r) {
  // Has to come before Body(), which is read under this limit.
  r.SetBodyLimit(MaxFormMessageBody);
  const std::string& body = r.Body();
  if (r.BodyError()) return RespondErrorAsAMessage(w, r, r.BodyError(), 417);
  FormMessage m;
  try {
    auto [j, jsonErr] = ParseJson(body);
    if (jsonErr) {
      LogJoined("[Error on mail]: ", jsonErr.Text(), " ", body);
      return RespondErrorAsAMessage(w, r, jsonErr, 412);
    }
    // A null body is no message: nothing is stored or sent.
    if (j.is_null()) return RespondMessage(w, r, "empty message", 412);
    from_json(j, m);
  } catch (const std::exception& e) {
    LogJoined("[Error on mail]: ", e.what(), " ", body);
    return RespondErrorAsAMessage(w, r, Error(e.what()), 412);
  }
  // SendFormMessageByEmail makes the same check, but its error would be answered with 502, as if
  // the mail server had failed.
  if (m.Email.find_first_of("\r\n") != std::string::npos) return RespondMessage(w, r, "invalid e-mail address", 412);
  if (Error err = SendFormMessageByEmail(r, m)) {
    LogJoined("[Error on mail]: ", err.Text());
    return RespondMessage(w, r, "email could not be transmitted to the SMTP server", 502);
  }
  // Also the answer when the local copies could not be stored, since that is only logged.
  RespondMessage(w, r, "email has been transmitted to the SMTP server", 200);
}

}  // namespace zelvoh::com
