// SMTP sending over libcurl: STARTTLS, PLAIN login, a text part with its HTML
// alternative, and an optional attachment.
#include "com/web/mail.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "http/host_port.h"

namespace zelvoh::com {

namespace {

struct Attachment {
  std::string FileName;
  std::string ContentType;
  const std::string* Bytes = nullptr;
};

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A header text outside ASCII goes as an RFC 2047 encoded word.
std::string headerText(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return "=?UTF-8?B?" + Base64Encode(text) + "?=";
  }
  return text;
}

// "Name <address>" gives "address"; a bare address is kept.
std::string addressOf(const std::string& entry) {
  auto open = entry.rfind('<');
  auto close = entry.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) return entry.substr(open + 1, close - open - 1);
  return entry;
}

std::string mailbox(const std::string& entry) {
  auto open = entry.rfind('<');
  if (open == std::string::npos || open == 0) return entry;
  std::string name = entry.substr(0, open);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return headerText(name) + " " + entry.substr(open);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

Error send(const std::string& smtpHost, const std::string& fromHeader, const std::string& from,
           const std::string& password, const std::string& replyTo, const std::string& subject,
           const std::vector<std::string>& to, const std::string& text, const std::string& html,
           const Attachment* attachment) {
  for (const auto* field : {&fromHeader, &from, &replyTo, &subject}) {
    if (hasLineBreak(*field)) return Error("mail header holds a line break");
  }
  for (const auto& entry : to) {
    if (hasLineBreak(entry)) return Error("mail header holds a line break");
  }
  if (to.empty()) return Error("no recipient");
  if (attachment && attachment->Bytes->size() > MaxAttachmentSize) return Error("attachment too large");

  auto [hostPort, hpErr] = http::SplitHostPort(smtpHost);
  if (hpErr) return hpErr;
  const std::string host = hostPort.Host.empty() ? "127.0.0.1" : hostPort.Host;
  const std::string port = hostPort.Port.empty() ? "587" : hostPort.Port;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("curl_easy_init failed");
  CURL* h = curl.get();
  const std::string url = fmt::format("smtp://{}:{}", http::BracketedHost(host), port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The password goes only over TLS, or to this machine.
  curl_easy_setopt(h, CURLOPT_USE_SSL, http::IsLoopbackHost(host) ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(h, CURLOPT_USERNAME, from.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const std::string mailFrom = "<" + from + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  Slist rcpt;
  std::string toHeader;
  for (const auto& entry : to) {
    append(rcpt, "<" + addressOf(entry) + ">");
    if (!toHeader.empty()) toHeader += ", ";
    toHeader += mailbox(entry);
  }
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());

  Slist headers;
  append(headers, "From: " + mailbox(fromHeader));
  append(headers, "To: " + toHeader);
  append(headers, "Reply-To: " + replyTo);
  append(headers, "Subject: " + headerText(subject));
  append(headers, "MIME-Version: 1.0");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h), &curl_mime_free);
  curl_mime* alternative = curl_mime_init(h);
  curl_mimepart* part = curl_mime_addpart(alternative);
  curl_mime_data(part, text.data(), text.size());
  curl_mime_type(part, "text/plain; charset=UTF-8");
  part = curl_mime_addpart(alternative);
  curl_mime_data(part, html.data(), html.size());
  curl_mime_type(part, "text/html; charset=UTF-8");
  part = curl_mime_addpart(mime.get());
  curl_mime_subparts(part, alternative);  // owned by the part from here
  Slist altHeaders;
  append(altHeaders, "Content-Disposition: inline");
  curl_mime_type(part, "multipart/alternative");
  curl_mime_headers(part, altHeaders.release(), 1);
  if (attachment) {
    part = curl_mime_addpart(mime.get());
    curl_mime_data(part, attachment->Bytes->data(), attachment->Bytes->size());
    curl_mime_type(part, attachment->ContentType.c_str());
    curl_mime_filename(part, attachment->FileName.c_str());
    curl_mime_encoder(part, "base64");
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());

  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    if (code) return Error(fmt::format("{} (server answered {})", detail, code));
    return Error(detail);
  }
  return Error();
}

Error sendWithAttachment(const std::string& subject, const std::vector<std::string>& to, const std::string& bytes,
                         const std::string& filename, const std::string& textBody, const std::string& htmlBody,
                         const char* contentType) {
  const auto supportEmail = DeploymentSettingOr(mailsettings::SupportEmail, "");
  Attachment attachment{filename, contentType, &bytes};
  return send(DeploymentSettingOr(mailsettings::SmtpHost, ""), fmt::format("{} <{}>", "Support Orvanta", supportEmail),
              supportEmail, DeploymentSettingOr(mailsettings::SupportPassword, ""), supportEmail, subject, to,
              textBody.empty() ? "Attached file" : textBody, htmlBody.empty() ? "<p>Attached file</p>" : htmlBody,
              &attachment);
}

}  // namespace

Error SendRichMail(const std::string& smtpHost, const std::string& identity, const std::string& from,
                   const std::string& password, const std::string& replyTo, const std::string& subject,
                   const std::vector<std::string>& to, const std::string& plainTextContent,
                   const std::string& htmlContent) {
  if (hasLineBreak(identity)) return Error("mail header holds a line break");
  return send(smtpHost, fmt::format("{} <{}>", identity, from), from, password, replyTo, subject, to,
              plainTextContent, htmlContent, nullptr);
}

Error SendEmailWithAttachedJsonFile(const std::string& subject, const std::vector<std::string>& to,
                                    const std::string& json, const std::string& filename, const std::string& textBody,
                                    const std::string& htmlBody) {
  return sendWithAttachment(subject, to, json, filename, textBody, htmlBody, "application/json");
}

Error SendEmailWithAttachedTarFile(const std::string& subject, const std::vector<std::string>& to,
                                   const std::string& tarBytes, const std::string& filename,
                                   const std::string& textBody, const std::string& htmlBody) {
  return sendWithAttachment(subject, to, tarBytes, filename, textBody, htmlBody, "application/x-tar");
}

}  // namespace zelvoh::com
