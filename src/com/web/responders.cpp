/*
 * Writes the answers of the route handlers: cross-origin headers, content type, status, then body.
 * Most bodies go out through RespondBytes and attachments through respondAttachment; message texts
 * pass through MessageText first, JSON values through EncodeJson. Headers have to be set before
 * WriteHeader, and the body comes after it, so a failure while the body is copied can only be
 * logged, not answered. Errors that mean a lack of room are turned into one common answer,
 * whatever status the caller asked for from 400 up.
 */
#include "com/web/responders.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/once_per_period.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/token.h"
#include "com/core/version.h"
#include "com/web/refusal_log.h"
#include "com/web/request_helpers.h"

namespace zelvoh::com {
namespace {

// The Unix epoch in the RFC 1123 date form, in the machine's local zone.
std::string epochInLocalZone() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t epoch = 0;
  std::tm tm{};
  // tm_wday and tm_mon count from 0, as the two tables do, and tm_year counts from 1900. In a zone
  // five hours behind UTC named EST the result is "Wed, 31 Dec 1969 19:00:00 EST".
  localtime_r(&epoch, &tm);
  const char* zone = tm.tm_zone != nullptr ? tm.tm_zone : "UTC";
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

// The first value JSON cannot hold, walking the whole value.
Error unsupportedValue(const nlohmann::ordered_json& value) {
  // The library's dump writes a NaN or an infinity as null instead of failing, so such numbers
  // have to be found before encoding.
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return Error("json: unsupported value: NaN");
      if (std::isinf(d)) return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return {};
    }
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::array:
      // Iterating an object gives its values, not its keys. The first failure ends the walk at
      // every level, so one bad number deep inside refuses the whole value.
      for (const auto& item : value) {
        if (auto err = unsupportedValue(item)) return err;
      }
      return {};
    default:
      return {};
  }
}

// Plain local requests name the same few origins again and again: each is warned about
// once an hour.
OncePerPeriod& uncertifiedOriginWarnings() {
  // Made at the first call and not deleted, so it can still be used while other static objects are
  // being destroyed at exit.
  static OncePerPeriod* warnings = new OncePerPeriod(RealClock(), std::chrono::hours(1), 4096);
  return *warnings;
}

void copyBody(http::ResponseWriter& w, std::string_view body) {
  // The writer's count is taken before and after, so the log line gives the bytes of this body
  // alone.
  uint64_t before = w.BytesWritten();
  if (auto err = w.Write(body)) {
    Log("Body copy did fail. Nb Of bytes: ", w.BytesWritten() - before, "Error: ", err.Text());
  }
}

}  // namespace

const std::vector<std::string>& ValidatorHeaders() {
  static const std::vector<std::string> headers = {"ETag",     "If-Modified-Since", "If-Match",
                                                   "If-None-Match", "If-Range",     "If-Unmodified-Since"};
  return headers;
}

const std::vector<std::pair<std::string, std::string>>& NoCacheHeaders() {
  // Built at the first call and kept: the Expires text stays the same until the process ends, even
  // if the time zone changes.
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Expires", epochInLocalZone()},
      {"Cache-Control", "no-cache, private, max-age=0"},
      {"Pragma", "no-cache"},
      {"X-Accel-Expires", "0"},
  };
  return headers;
}

void WriteAllowCrossOriginHeaders(http::ResponseWriter& w, const http::Request& r) {
  std::string origin = OriginFrom(r);
  bool local = OriginIsLocal(origin);
  bool desktop = OriginIsDesktop(origin);
  if (!local && !desktop && !OriginIsCertified(origin)) {
    // The key is cut to 256 bytes, which bounds what is remembered for each origin. Two longer
    // origins that differ only after that point share one warning an hour.
    if (uncertifiedOriginWarnings().First(std::string_view(origin).substr(0, 256))) {
      LogJoined("[WARNING] Un-certified origin: ", origin, " for ", r.Host, TokensHidden(r.Path), " local: ", local,
                " electron: ", desktop);
    }
    // The answer still goes out, only without these headers; it is the browser that then keeps it
    // from the scripts of a page of another origin.
    return;
  }
  // Local and desktop origins are answered in "http://" whatever scheme they came with
  // ("http://file://" included): the desktop player expects exactly that form.
  std::string allowed = (local || desktop ? "http://" : "https://") + origin;
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", allowed);
  // Pages of other local programs may call with a token of their own, not with the
  // member's cookie.
  if (OriginMayUseCredentials(r)) h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", CrossOriginAllowMethods);
  h.Set("Access-Control-Allow-Headers", CrossOriginAllowHeaders);
}

void WipeOutCacheHeader(http::ResponseWriter& w, http::Request& r) {
  for (const auto& name : ValidatorHeaders()) {
    if (!r.Header.Get(name).empty()) r.Header.Del(name);
  }
  for (const auto& [name, value] : NoCacheHeaders()) w.Header().Set(name, value);
}

void AddCacheControl(http::ResponseWriter& w, const http::Request&, std::chrono::nanoseconds lifetime) {
  // The cast drops the fraction: 1500 ms gives max-age=1, and a lifetime under one second gives
  // max-age=0.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  w.Header().Set("Cache-Control", fmt::format("public, max-age={}", seconds));
}

void ServeFileWithCacheControl(http::ResponseWriter& w, http::Request& r, const std::string& path,
                               std::chrono::nanoseconds lifetime) {
  // Has to come first, because ServeFile sends the answer, headers included.
  AddCacheControl(w, r, lifetime);
  FS().ServeFile(w, r, path);
}

std::string MessageBody(std::string_view text) {
  // The library does the escaping, so a quote or a line break in the text cannot end the string
  // early: a"b becomes {"message": "a\"b" }. The replace handler keeps invalid UTF-8 from
  // throwing.
  std::string quoted = nlohmann::ordered_json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return "{\"message\": " + quoted + " }";
}

Result<std::string> EncodeJson(const nlohmann::ordered_json& value, bool indented) {
  if (auto err = unsupportedValue(value)) return {"", err};
  try {
    return {value.dump(indented ? 1 : -1, '\t', false, nlohmann::ordered_json::error_handler_t::replace), Error()};
  } catch (const nlohmann::json::exception& e) {
    return {"", Error(e.what())};
  }
}

void RespondStatus(http::ResponseWriter& w, const http::Request& r, int status) {
  WriteAllowCrossOriginHeaders(w, r);
  w.WriteHeader(status);
}

void RespondBytes(http::ResponseWriter& w, const http::Request& r, std::string_view body,
                  std::string_view contentType, int status) {
  WriteAllowCrossOriginHeaders(w, r);
  w.Header().Set("Content-Type", contentType);
  w.WriteHeader(status);
  copyBody(w, body);
}

void RespondMessage(http::ResponseWriter& w, const http::Request& r, std::string_view message, int status) {
  RespondBytes(w, r, MessageBody(MessageText(r, message, status)), "application/json", status);
}

// The status is tested too, so an answer below 400 keeps its status even when the error it carries
// is a no-room one.
bool IsNoRoomFailure(const Error& err, int status) { return status >= 400 && IsNoRoomError(err); }

void LogNoRoomFailure(const http::Request& r, const Error& err) {
  // The log gets the error whole, while the client is given only the words of NoRoomAnswerOf.
  // Quoting keeps a line break in a path from starting a second log line.
  LogRefusal(r, NoRoomStatus,
             fmt::format("{} {} answered {}: {}: {}", r.Method, TokensHidden(r.RawPath), NoRoomStatus,
                         NoRoomAnswerOf(err).Text(), QuoteText(err.Text())));
}

void RespondErrorAsAMessage(http::ResponseWriter& w, const http::Request& r, const Error& err, int status) {
  if (!IsNoRoomFailure(err, status)) {
    RespondMessage(w, r, err.Text(), status);
    return;
  }
  // From here the caller's status is dropped: a no-room error passed with 412 is answered, and
  // logged, with NoRoomStatus.
  LogNoRoomFailure(r, err);
  RespondBytes(w, r, MessageBody(MessageText(r, NoRoomAnswerOf(err).Text(), NoRoomStatus)), "application/json",
               NoRoomStatus);
}

std::string AnswerText(const http::Request& r, std::string_view text, int status) {
  std::string shown = RepositoryRelativeText(text);
  // Equal texts mean that no path was shortened: the client sees everything, so there is nothing
  // to keep in the log.
  if (shown == text) return shown;
  // Quoted: a name taken from the request may hold a line break.
  const std::string line = fmt::format("{} {} answered {}: {}", r.Method, RefusedPath(r.RawPath), status,
                                       QuoteText(text));
  // A refusal comes again and again from a client in a loop: logged once a minute.
  if (status >= 400) {
    LogRefusal(r, status, line);
  } else {
    LogLine(line);
  }
  return shown;
}

std::string MessageText(const http::Request& r, std::string_view message, int status) {
  // The paths are shortened before the translation is looked up, so a translation has to match the
  // shortened text. The log line keeps the untranslated original.
  std::string shown = AnswerText(r, message, status);
  if (!MarkedFromOwnPage(r)) return shown;
  return Localize(shown, LocaleFromRequest(r));
}

void RespondJsonEncodedError(http::ResponseWriter& w, const http::Request& r, const Error& err, int status) {
  if (IsNoRoomFailure(err, status)) {
    RespondErrorAsAMessage(w, r, err, status);
    return;
  }
  // The error's text goes neither into the answer nor into the log here; a caller that wants it
  // kept has to log it.
  RespondBytes(w, r, "{}", "application/json", status);
}

namespace {

void respondAttachment(http::ResponseWriter& w, const http::Request& r, std::istream& reader,
                       std::string_view contentType, int64_t length, int status, const std::string& disposition) {
  WriteAllowCrossOriginHeaders(w, r);
  w.Header().Set("Content-Type", contentType);
  // The length is taken from the caller and not checked: the loop below copies until the reader
  // ends, so the two must agree.
  w.Header().Set("Content-Length", std::to_string(length));
  w.Header().Set("Content-Disposition", disposition);
  w.WriteHeader(status);
  uint64_t copied = 0;
  std::string buffer(64 << 10, '\0');
  // A short last read sets the end and fail flags but gcount still tells what arrived: 100000
  // bytes come as 65536 and then 34464, and the loop ends. When the size is an exact multiple of
  // the buffer, one more read returns 0 and breaks out.
  while (reader) {
    reader.read(buffer.data(), std::streamsize(buffer.size()));
    auto n = size_t(reader.gcount());
    if (n == 0) break;
    if (auto err = w.Write(std::string_view(buffer.data(), n))) {
      // Counts the pieces written before the one that failed; a part of the failed piece that did
      // go out is not included.
      Log("Body copy did fail. Nb Of bytes: ", copied, "Error: ", err.Text());
      return;
    }
    copied += n;
  }
  // Reaching the end sets only the eof and fail flags; bad means the stream itself broke, which is
  // the case worth a line.
  if (reader.bad()) Log("Body copy did fail. Nb Of bytes: ", copied, "Error: ", "read error");
}

bool attachmentSafe(unsigned char c) {
  // The ranges are spelled out so that the result does not depend on the C locale, as std::isalnum
  // would. Bytes from 0x80 up, the parts of UTF-8 letters, are refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

void RespondFileFromBytes(http::ResponseWriter& w, const http::Request& r, std::istream& reader,
                          std::string_view contentType, int64_t length, int status, std::string_view fileName) {
  respondAttachment(w, r, reader, contentType, length, status, AttachmentDisposition(fileName));
}

std::string AttachmentDisposition(std::string_view fileName) {
  // Read as unsigned char: where char is signed, the bytes of UTF-8 letters would be negative and
  // pass for control bytes below 0x20.
  for (unsigned char ch : fileName) {
    if (ch < 0x20 || ch == 0x7f) return SafeAttachmentDisposition(fileName);
  }
  return "attachment; filename=" + std::string(fileName);
}

void SetAttachmentName(http::ResponseWriter& w, std::string_view fileName) {
  // Only sets the header, so it has to be called before the status is written.
  w.Header().Set("Content-Disposition", AttachmentDisposition(fileName));
}

Error CopyUpload(const http::FormFile& upload, File& file, const std::function<void(std::string_view)>& written) {
  // The callback runs only after a piece was written without error, so whatever it adds up covers
  // only bytes the file took.
  auto write = [&](std::string_view piece) {
    Error err = file.Write(piece);
    if (!err && written) written(piece);
    return err;
  };
  // An empty TempPath means the content is held in memory and goes out as one piece. An empty
  // upload then still makes one call of the callback, with an empty piece, while an empty spooled
  // file makes none.
  if (upload.TempPath.empty()) return write(upload.Content);
  std::ifstream in(upload.TempPath, std::ios::binary);
  // errno is read right after the failed open, before another call can change it.
  if (!in) return OsError("open", upload.TempPath, errno);
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    if (in.gcount() > 0) {
      // Stops at the first failure and leaves the pieces already written in the file; removing or
      // truncating it is up to the caller.
      if (Error err = write(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())))) return err;
    }
  }
  // The loop ends both at the end of the file and on a read error, and only bad tells them apart.
  // Without this test a truncated copy would be reported as a success.
  if (in.bad()) return Errorf("read {}: input/output error", upload.TempPath);
  return Error();
}

std::string SafeAttachmentDisposition(std::string_view fileName) {
  std::string plain, encoded;
  // Works byte by byte, so a letter of two UTF-8 bytes gives two underscores and two escapes:
  // "é.txt" becomes "__.txt" and "%C3%A9.txt".
  for (char ch : fileName) {
    const auto c = static_cast<unsigned char>(ch);
    if (attachmentSafe(c)) {
      plain += ch;
      encoded += ch;
    } else {
      plain += '_';
      encoded += fmt::format("%{:02X}", c);
    }
  }
  // Clients that know filename* prefer it and show the original name; the others fall back on the
  // plain one. Neither part can hold a quote, a semicolon or a line break from the name.
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

void RespondSafeAttachment(http::ResponseWriter& w, const http::Request& r, std::string_view bytes,
                           std::string_view contentType, int status, std::string_view fileName) {
  // The stream holds its own copy of the bytes, and the length is taken from the same view, so
  // Content-Length matches what is sent.
  std::istringstream reader{std::string(bytes)};
  respondAttachment(w, r, reader, contentType, int64_t(bytes.size()), status, SafeAttachmentDisposition(fileName));
}

void RespondAbsent(http::ResponseWriter& w, const http::Request& r, std::string_view name) {
  RespondMessage(w, r, "The \"" + std::string(name) + "\" endpoints are not available in this build", 404);
}

http::Handle AbsentRoute(std::string name) {
  // The name is moved into the closure because the handler is called long after AbsentRoute has
  // returned.
  return [name = std::move(name)](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    RespondAbsent(w, r, name);
  };
}

void RespondInvalidGidDid(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  RespondMessage(w, r, "Invalid Group and/or Device id " + r.Path + " " + std::string(message), 403);
}

void RespondJsonValue(http::ResponseWriter& w, const http::Request& r, const Result<nlohmann::ordered_json>& value,
                      int status, bool indented) {
  Error err = value.second;
  std::string body;
  // A text alone is an error encoded as the answer: named as messages are.
  if (!err && value.first.is_string()) {
    // Only a value that is itself a string is passed through AnswerText; strings inside an object
    // or an array are encoded as they are. Unlike a message, it is not translated.
    std::tie(body, err) = EncodeJson(AnswerText(r, value.first.get<std::string>(), status), indented);
  } else if (!err) {
    std::tie(body, err) = EncodeJson(value.first, indented);
  }
  if (err) {
    // Both a value that arrived as an error and one that failed to encode end here. The body is
    // encoded before anything is sent, so the status can still be changed to 412.
    RespondErrorAsAMessage(w, r, WithPrefix("Serialization error: ", err), 412);
    return;
  }
  RespondBytes(w, r, body, "application/json", status);
}

void AllowCors(http::ResponseWriter& w, http::Request& r, const http::Params&) { WriteAllowCrossOriginHeaders(w, r); }

void AllowCorsForSSE(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  WriteAllowCrossOriginHeaders(w, r);
  // Comes after the common headers so that the event-stream list replaces the general one.
  w.Header().Set("Access-Control-Allow-Headers", CrossOriginAllowHeadersForSSE);
}

void Reachable(http::ResponseWriter& w, http::Request& r) {
  // Has to precede RespondStatus, which sends the headers.
  WipeOutCacheHeader(w, r);
  RespondStatus(w, r, 200);
}

void ReachableHandler(http::ResponseWriter& w, http::Request& r, const http::Params&) { Reachable(w, r); }

void GetVersion(http::ResponseWriter& w, http::Request& r) {
  // The doubled braces matter: a list of pairs that start with a string becomes a JSON object,
  // here with the one key "version".
  nlohmann::ordered_json body = {{"version", CurrentVersion.String()}};
  RespondJsonEncodedObject(w, r, body, 200);
}

void GetVersionHandler(http::ResponseWriter& w, http::Request& r, const http::Params&) { GetVersion(w, r); }

}  // namespace zelvoh::com
