// SMTP sending over libcurl: STARTTLS, PLAIN login, a text part with its HTML
// alternative, and an optional attachment. Header lines are folded and every part is
// encoded (quoted-printable or base64), so no line goes beyond what servers take.
#include "com/web/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "com/core/encoding.h"
#include "com/core/random.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"
#include "http/cookie.h"
#include "http/host_port.h"

namespace zelvoh::com {

namespace {

struct Attachment {
  std::string FileName;
  std::string ContentType;
  const std::string* Bytes = nullptr;
};

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Header lines are folded to stay within this length where the text allows.
constexpr size_t kFoldAt = 78;
constexpr std::string_view kFold = "\r\n ";

// RFC 2047 encoded words, one per folded line, each line within 76 characters when the
// first word starts at that column; a UTF-8 sequence is never split.
std::string encodedWords(std::string_view text, size_t column) {
  constexpr size_t lineLimit = 76, overhead = 12;  // "=?UTF-8?B?" and "?="
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // Whole base64 quanta; at least 6 bytes, which always hold a whole character.
    const size_t room = column + overhead < lineLimit ? (lineLimit - overhead - column) / 4 * 3 : 0;
    size_t end = std::min(text.size(), at + std::max<size_t>(room, 6));
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += kFold;
    out += "=?UTF-8?B?" + Base64Encode(text.substr(at, end - at)) + "?=";
    at = end;
    column = 1;  // after the blank of the fold
  }
  return out;
}

// A header's text after a name of nameLength characters: ASCII folded at its blanks,
// anything else (or a word no fold could bring under the line limit) as encoded words.
std::string headerText(std::string_view text, size_t nameLength) {
  if (!IsASCII(text)) return encodedWords(text, nameLength);
  std::string out;
  size_t line = nameLength;
  for (std::string_view rest = text; !rest.empty();) {
    size_t blank = rest.find(' ', 1);
    std::string_view word = rest.substr(0, blank);
    if (word.size() > 900) return encodedWords(text, nameLength);
    if (line + word.size() > kFoldAt && line > nameLength && word.front() == ' ') {
      out += "\r\n";
      line = 0;
    }
    out += word;
    line += word.size();
    rest.remove_prefix(word.size());
  }
  return out;
}

// A display name as a phrase: encoded words outside ASCII, a quoted string when it holds
// a character that would otherwise end it ("Dupont, Jean" is one name, not two).
std::string displayName(const std::string& name) {
  // Its place on the line is not known yet: leave room for a header name and a few mailboxes.
  constexpr size_t assumedColumn = 24;
  if (!IsASCII(name)) return encodedWords(name, assumedColumn);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name;
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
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
  return displayName(name) + " " + entry.substr(open);
}

// Mailboxes separated by commas, a new line begun where the next would pass the limit.
std::string mailboxList(const std::vector<std::string>& entries, size_t nameLength) {
  std::string out;
  size_t line = nameLength;
  for (const auto& entry : entries) {
    const std::string box = mailbox(entry);
    if (!out.empty()) {
      out += ",";
      if (line + 2 + box.size() > kFoldAt) {
        out += kFold;
        line = 1;
      } else {
        out += " ";
        line += 2;
      }
    }
    out += box;
    const size_t lastBreak = box.rfind('\n');
    line = lastBreak == std::string::npos ? line + box.size() : box.size() - lastBreak - 1;
  }
  return out;
}

// "Tue, 15 Dec 2026 09:44:59 +0000".
std::string mailDate(std::chrono::system_clock::time_point now) {
  std::string date = http::HttpDate(now);
  return date.substr(0, date.size() - 3) + "+0000";
}

// A new message id in the sender's domain.
std::string messageId(const std::string& from) {
  const auto at = from.rfind('@');
  const std::string domain = at == std::string::npos || at + 1 == from.size() ? "localhost" : from.substr(at + 1);
  const auto nanos = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("<{:x}.{:016x}@{}>", nanos, SecureRandUint64(), domain);
}

// Bare line feeds become CRLF, so the encoder keeps them as line breaks.
std::string withCrlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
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
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  for (const auto& entry : to) append(rcpt, std::string("<").append(addressOf(entry)).append(">"));
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());

  Slist headers;
  append(headers, "Date: " + mailDate(std::chrono::system_clock::now()));
  append(headers, "Message-ID: " + messageId(from));
  append(headers, "From: " + mailbox(fromHeader));
  append(headers, "To: " + mailboxList(to, 4));
  append(headers, "Reply-To: " + replyTo);
  append(headers, "Subject: " + headerText(subject, 9));
  append(headers, "MIME-Version: 1.0");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h), &curl_mime_free);
  curl_mime* alternative = curl_mime_init(h);
  const std::string textLines = withCrlf(text), htmlLines = withCrlf(html);
  curl_mimepart* part = curl_mime_addpart(alternative);
  curl_mime_data(part, textLines.data(), textLines.size());
  curl_mime_type(part, "text/plain; charset=UTF-8");
  curl_mime_encoder(part, "quoted-printable");
  part = curl_mime_addpart(alternative);
  curl_mime_data(part, htmlLines.data(), htmlLines.size());
  curl_mime_type(part, "text/html; charset=UTF-8");
  curl_mime_encoder(part, "quoted-printable");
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
