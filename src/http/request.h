#pragma once
// One HTTP request as a handler sees it. The body is read on demand, so a handler
// decides how much it accepts (SetBodyLimit) and may stream it (ReadBody) instead
// of holding it whole (Body).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/cookie.h"
#include "http/headers.h"
#include "http/url.h"

namespace zelvoh::http {

class Params;
class Request;
class ResponseWriter;

// Where the bytes of a request body come from (the connection, or memory in tests).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `size` bytes; 0 without error means the body has ended.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  // As Read without waiting: `done` runs later, on another thread maybe. False when
  // the source cannot (Read is used then).
  virtual bool ReadAsync(char*, size_t, std::function<void(Result<size_t>)>) { return false; }
  // The whole body's size when it is in hand (in memory or in a file); none while it
  // still arrives.
  virtual std::optional<uint64_t> Size() const { return std::nullopt; }
};

// An uploaded file of a multipart form: held in memory when small, otherwise
// spooled to a temporary file that is removed with the request.
struct FormFile {
  std::string FieldName;
  std::string FileName;
  Headers Header;
  uint64_t Size = 0;
  std::string Content;   // when held in memory
  std::string TempPath;  // when spooled to disk

  Result<std::string> ReadAll() const;
  // Writes the content to `path` (moved there when spooled and on the same volume).
  Error SaveTo(const std::string& path) const;
};

inline constexpr uint64_t kDefaultBodyLimit = 32ull << 20;
// A body up to this size is held in memory while it arrives; a larger one goes on into a file.
inline constexpr uint64_t kInMemoryBody = 1ull << 20;
// The most a caller no gate admitted may send: a sign-in or a token form.
inline constexpr uint64_t kUnadmittedBodyLimit = 64ull << 10;
// The most a route that reads no body takes: a client's "{}", or a small form holding a token.
inline constexpr uint64_t kNoBodyLimit = 8ull << 10;
inline constexpr uint64_t kDefaultMultipartMemory = 32ull << 20;
inline constexpr std::chrono::seconds kDefaultBodyTime{600};

class WriteCounter;

// The file a large admitted body is spooled into while it arrives, given by whom admitted
// the request, so that it is written as every other file of its folder: refused below the
// floor of free space.
struct BodySpool {
  // An unnamed file (gone once closed) for a body of `declared` bytes (-1: unknown), open
  // for reading and writing; or why there is none, a body that would not fit above the
  // floor included (answered 507). A `spill` is a body small enough for memory that goes
  // to disk only because memory is short: the server's affair, not the holder's upload.
  std::function<Result<int>(int64_t declared, bool spill)> Open;
  // Whether `more` bytes still fit above the floor, asked as the file grows; an error
  // stops the body (507).
  std::function<Error(uint64_t more)> Room;
  // An error of either marked ErrorCause::Busy is no full disk: the holder may not take
  // more for now, and the client is answered 429 with this wait as its Retry-After.
  std::function<std::chrono::seconds()> Wait;
  // The spool takes no more: its body came whole (`size` bytes), or went past its limit.
  // Called before the handler runs; a body refused or cut off never gets here.
  std::function<void(uint64_t size)> Ended;
  // Answers, at the head, a refusal of Open marked ErrorCause::Busy with the holder's own
  // words and that wait; unset: a plain 429.
  std::function<void(ResponseWriter&, Request&, std::chrono::seconds wait)> Refused;
};

// Whom a request's body is held for, decided once at its head by the entry every request
// passes. What no gate admitted (an empty Holder) may bring a small body only
// (kUnadmittedBodyLimit), held in a small pool of its own and never written to disk; an
// admitted member's body draws at most its share of the memory budget, and a large one is
// spooled into the Spool's file.
struct BodyAdmission {
  std::string Holder;  // the admitted member; empty: no gate admitted the caller
  // Whom a large body is brought for (the upload share its route names); empty: the
  // holder. At the connection cap its requests waiting for a spool's descriptor are
  // counted by it.
  std::string Payer;
  BodySpool Spool;     // unset: large bodies go to the server's spool folder
  // The request's write budget, opened at its head where its body is billed there: the
  // handler runs within it.
  std::shared_ptr<WriteCounter> Budget;
};

// What a route accepts of a request body, declared where the route is registered, so
// that the server knows it before the body is read and before any gate runs.
struct BodyRule {
  uint64_t Limit = kDefaultBodyLimit;
  // The whole body must have come within this time (zero: no bound but the read time-outs).
  std::chrono::seconds Time = kDefaultBodyTime;
  // The handler runs at once and reads the body as it comes (forwarding), instead of
  // running once the whole body is in.
  bool Stream = false;
  // Asked once the head is in, before a byte of the body is read (plain connections): when
  // it answers the request itself (true), the body is never read and the handler does not
  // run. It must not read the body. It may complete Admission.
  std::function<bool(ResponseWriter&, Request&)> Admit = nullptr;
  // The route's own access gate without its handler, declared with the route: asked at the
  // head of a body bound for the disk, before a byte of it is stored, by the entry that
  // spools it (GateAtHead, the route's parameters bound by the router). True when it
  // answered the request itself (a refusal): the body is then drained, never stored. It
  // must not read the body.
  std::function<bool(ResponseWriter&, Request&, const Params&)> Gate = nullptr;
  std::function<bool(ResponseWriter&, Request&)> GateAtHead = nullptr;
  // The room the route's work takes on disk besides its body, in bodies: 1 when the body
  // is all it holds, 3 for an archive that is copied and unpacked.
  uint32_t RoomFactor = 1;
  // Whom the body is held for, once Admit let the request in. Unset: bodies are not told
  // apart by caller (a server of one trusted caller).
  std::shared_ptr<BodyAdmission> Admission = nullptr;
  // The entry's last steps for an answer the server gives this request itself once its
  // head is in (a body refused or cut off before the handler runs): the request's log
  // line, and the headers the entry puts on every answer, set on the writer's headers,
  // which the answer then carries. Nothing is written through the writer; the body is
  // not there to read.
  std::function<void(ResponseWriter&, Request&)> LastSteps = nullptr;
};

// The rule of a route that reads no body, and of a path no route takes: a small one only.
inline BodyRule NoBodyRule() { return BodyRule{.Limit = kNoBodyLimit}; }

// The read error of a body past its route's limit.
inline Error BodyTooLarge() { return Error("http: request body too large", ErrorCause::TooLarge); }
// Known by the mark the body's reading sets, never by the words: a wrapping keeps it.
inline bool IsBodyTooLarge(const Error& err) { return err.Is(ErrorCause::TooLarge); }

class Request {
 public:
  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A request for tests and internal calls: target is "/path?query" or an absolute URL.
  static Request New(std::string_view method, std::string_view target, std::string body = "");

  std::string Method;
  std::string RequestUri;  // the target as received: raw path and query
  std::string Path;        // percent-decoded
  std::string RawPath;     // as received, without query
  std::string RawQuery;    // without "?"
  Headers Header;
  std::string Host;        // the "Host" header (or the target's authority)
  std::string RemoteAddr;  // "ip:port"
  std::string LocalAddr;   // "ip:port" the connection came in on; empty for in-memory requests
  bool Tls = false;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  int64_t ContentLength = -1;  // -1 when not declared
  // The registered pattern of the route a router matched ("/fleets/hello/:GidDid/..."),
  // set before its handle runs; empty while none did.
  std::string RoutePattern;

  // Sets Path, RawPath, RawQuery and RequestUri from a request target.
  Error SetTarget(std::string_view target);

  // Query values, parsed once.
  const Values& Query() const;

  // Form values: the URL-encoded or multipart body's values first, then the query's.
  // FormValue parses as needed and gives the first value or "".
  std::string FormValue(const std::string& key);
  // Only the body's values.
  std::string PostFormValue(const std::string& key);
  Error ParseForm();
  // Parses a multipart body; file parts above maxMemory in total go to temporary files.
  Error ParseMultipartForm(uint64_t maxMemory = kDefaultMultipartMemory);
  const Values& Form();
  const Values& PostForm();
  // Files of a multipart form under a field name (parses as needed); empty when none.
  const std::vector<FormFile>& FormFiles(const std::string& field);
  // The first file under the field, or an error "http: no such file".
  Result<const FormFile*> FormFileFor(const std::string& field);

  // Cookies of the "Cookie" headers.
  std::vector<Cookie> Cookies() const;
  // The named cookie, or the error "http: named cookie not present".
  Result<Cookie> CookieNamed(std::string_view name) const;

  // The most body bytes accepted; reading more fails with BodyTooLarge().
  void SetBodyLimit(uint64_t bytes) { bodyLimit_ = bytes; }
  uint64_t BodyLimit() const { return bodyLimit_; }
  // Streams the body; 0 at its end. After Body() it reads from the held copy.
  Result<size_t> ReadBody(char* buffer, size_t size);
  // As ReadBody, without holding a thread while the client sends: `done` runs once,
  // at once or later on an I/O thread. The buffer and the request must stay meanwhile.
  void ReadBodyAsync(char* buffer, size_t size, std::function<void(Result<size_t>)> done);
  // The whole body, read once and kept. A read failure is kept in BodyError().
  const std::string& Body();
  const Error& BodyError() const { return bodyError_; }
  // True once every byte of the body has been read.
  bool BodyConsumed() const { return bodyDone_; }
  // The body's size: its declared length, or, for one of unknown length (chunked), its
  // size once it came whole; none while it may still arrive.
  std::optional<uint64_t> BodySize() const;
  // Whether form values may come from the body: a POST, PUT or PATCH of an url-encoded or
  // multipart form (any other body is never parsed as a form).
  bool FormInBody() const;

  void SetBodySource(std::unique_ptr<BodySource> source);

 private:
  Result<size_t> readSource(char* buffer, size_t size);

  mutable std::unique_ptr<Values> query_;
  std::unique_ptr<Values> form_;
  std::unique_ptr<Values> postForm_;
  std::vector<std::pair<std::string, std::vector<FormFile>>> files_;
  bool multipartParsed_ = false;
  Error multipartError_;

  std::unique_ptr<BodySource> source_;
  uint64_t bodyLimit_ = kDefaultBodyLimit;
  uint64_t bodyRead_ = 0;
  bool bodyDone_ = false;
  bool bodyHeld_ = false;
  std::string body_;
  size_t bodyOffset_ = 0;
  Error bodyError_;
};

// The body form of a string, for tests and internal requests.
std::unique_ptr<BodySource> StringBody(std::string body);
// A body held in an open file of `size` bytes (read from its start), closed with the
// source; a read past its end gives `atEnd` when set.
std::unique_ptr<BodySource> FileBody(int fd, uint64_t size, Error atEnd = {});
// A body every read of which fails with `err`.
std::unique_ptr<BodySource> FailedBody(Error err);

}  // namespace zelvoh::http
