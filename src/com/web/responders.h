#pragma once
// How every handler answers: the same status, content type, body form and cross-origin
// headers everywhere; the two cache policies (files with a public lifetime, every other
// answer not cacheable); the probe and pre-flight route handlers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::com {

class File;

// Request headers that would let a file server answer 304 or 412 instead of the file.
const std::vector<std::string>& ValidatorHeaders();
// The no-cache answer headers, in the order they are set.
const std::vector<std::pair<std::string, std::string>>& NoCacheHeaders();

inline constexpr std::string_view CrossOriginAllowMethods = "DELETE, PUT, POST, GET, OPTIONS";
inline constexpr std::string_view CrossOriginAllowHeaders =
    "Content-Type, Cache-Control, Content-Verb, Authorization, AuthorizationCiphered, Respond, Invoke";
inline constexpr std::string_view CrossOriginAllowHeadersForSSE =
    "Content-Type, Cache-Control, Content-Verb, Authorization, Pragma";

// Sets the cross-origin headers when the request's origin is local, a desktop
// application's or certified; otherwise logs a warning and sets none.
void WriteAllowCrossOriginHeaders(http::ResponseWriter& w, const http::Request& r);
// Removes the validator headers from the request and marks the answer not cacheable.
void WipeOutCacheHeader(http::ResponseWriter& w, http::Request& r);
// "Cache-Control: public, max-age=<whole seconds>".
void AddCacheControl(http::ResponseWriter& w, const http::Request& r, std::chrono::nanoseconds lifetime);
// AddCacheControl, then the file through the process file system (404 when missing).
// Writes no cross-origin headers.
void ServeFileWithCacheControl(http::ResponseWriter& w, http::Request& r, const std::string& path,
                               std::chrono::nanoseconds lifetime);

// The body {"message": "<text as a JSON string>" }.
std::string MessageBody(std::string_view text);
// Compact JSON, or indented by one tab per level; fails on a value JSON cannot hold
// (a non-finite number). Invalid UTF-8 in texts is written as U+FFFD.
Result<std::string> EncodeJson(const nlohmann::ordered_json& value, bool indented);

// The status of a write refused for want of room, before it starts (the room guard) or
// when it meets a full disk on its way.
inline constexpr int NoRoomStatus = 507;
// A failure answered with a status of 400 or more that the storage layer marked as a
// write that found no room (IsNoRoomError): the answers below that take an error turn it
// into NoRoomStatus with the room guard's text, wherever the write failed. A plain text is
// never taken for one, whatever its words.
bool IsNoRoomFailure(const Error& err, int status);

void RespondStatus(http::ResponseWriter& w, const http::Request& r, int status);
void RespondBytes(http::ResponseWriter& w, const http::Request& r, std::string_view body,
                  std::string_view contentType, int status);
// {"message": text} with the status; the text names files as AnswerText says.
void RespondMessage(http::ResponseWriter& w, const http::Request& r, std::string_view message, int status);
// RespondMessage of the error's text, or, for a no-room failure (IsNoRoomFailure), 507 with
// the room guard's text (NoRoomAnswerOf) in the page's language for a page of this site,
// the error itself logged with the request.
void RespondErrorAsAMessage(http::ResponseWriter& w, const http::Request& r, const Error& err, int status);
// The log line of a no-room failure's answer: the request, the room guard's words and the
// error whole (the step, the paths, the disk's figures), through the refusal log.
void LogNoRoomFailure(const http::Request& r, const Error& err);
// A text going into an answer (a message, an error, a page message): its paths below the
// repository named from the repository root (RepositoryRelativeText), and, when that
// changed it, the text as it was logged with the request and the status (a refusal's line
// through the refusal log).
std::string AnswerText(const http::Request& r, std::string_view text, int status);
// The text of a message answer: AnswerText's, and, for a request a page of this site
// sent (MarkedFromOwnPage), in the words of the page's language (the request's locale,
// as the page itself was drawn) when the translations hold the text. Any server message
// with a translation is so shown translated; players and tools read the texts as the
// routes give them.
std::string MessageText(const http::Request& r, std::string_view message, int status);
// An error record encoded as JSON, as some routes answer a failure: the record shows no
// field, so the body is "{}" whatever the error says; a no-room failure is answered as
// RespondMessage answers it.
void RespondJsonEncodedError(http::ResponseWriter& w, const http::Request& r, const Error& err, int status);
// Streams `length` bytes of the reader as an attachment named fileName.
void RespondFileFromBytes(http::ResponseWriter& w, const http::Request& r, std::istream& reader,
                          std::string_view contentType, int64_t length, int status, std::string_view fileName);
// The "Content-Disposition" of an attachment whose name comes from stored or outside
// text: the name reduced to letters, digits, "-", "_" and "." and quoted, then the
// original name in the RFC 6266 "filename*" form (UTF-8, percent-encoded).
std::string SafeAttachmentDisposition(std::string_view fileName);
// "attachment; filename=" and the name as it stands; the safe form when the name holds a
// control byte, which must never reach a header.
std::string AttachmentDisposition(std::string_view fileName);
// Sets the "Content-Disposition" of an attachment named as AttachmentDisposition says.
void SetAttachmentName(http::ResponseWriter& w, std::string_view fileName);
// Writes the uploaded file into the open file, a piece at a time when it was spooled;
// `written`, when given, sees each piece once it is written.
Error CopyUpload(const http::FormFile& upload, File& file,
                 const std::function<void(std::string_view)>& written = nullptr);
// RespondFileFromBytes of the bytes, the attachment named as SafeAttachmentDisposition says.
void RespondSafeAttachment(http::ResponseWriter& w, const http::Request& r, std::string_view bytes,
                           std::string_view contentType, int status, std::string_view fileName);
// 404 with a message naming a handler or route body that is not part of this build yet.
void RespondAbsent(http::ResponseWriter& w, const http::Request& r, std::string_view name);
// The same answer as a route handler.
http::Handle AbsentRoute(std::string name);
// 403 "Invalid Group and/or Device id " + the URL path + " " + message.
void RespondInvalidGidDid(http::ResponseWriter& w, const http::Request& r, std::string_view message);

// The value as JSON with the status; 412 "Serialization error: ..." when it cannot be encoded.
void RespondJsonValue(http::ResponseWriter& w, const http::Request& r, const Result<nlohmann::ordered_json>& value,
                      int status, bool indented);

template <typename T>
Result<nlohmann::ordered_json> ToJsonValue(const T& value) {
  try {
    return {nlohmann::ordered_json(value), Error()};
  } catch (const nlohmann::json::exception& e) {
    return {nullptr, Error(e.what())};
  }
}

template <typename T>
void RespondJsonEncodedObject(http::ResponseWriter& w, const http::Request& r, const T& value, int status) {
  RespondJsonValue(w, r, ToJsonValue(value), status, false);
}

template <typename T>
void RespondIndentedJsonEncodedObject(http::ResponseWriter& w, const http::Request& r, const T& value, int status) {
  RespondJsonValue(w, r, ToJsonValue(value), status, true);
}

// Route handlers.
// The cross-origin headers and an empty 200 (OPTIONS pre-flights).
void AllowCors(http::ResponseWriter& w, http::Request& r, const http::Params& params);
// The same for the event-stream pre-flight, with its own allowed headers.
void AllowCorsForSSE(http::ResponseWriter& w, http::Request& r, const http::Params& params);
// Not cacheable, empty 200.
void Reachable(http::ResponseWriter& w, http::Request& r);
void ReachableHandler(http::ResponseWriter& w, http::Request& r, const http::Params& params);
// {"version":"major.minor.revision-variant"} with 200.
void GetVersion(http::ResponseWriter& w, http::Request& r);
void GetVersionHandler(http::ResponseWriter& w, http::Request& r, const http::Params& params);

}  // namespace zelvoh::com
