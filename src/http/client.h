#pragma once
// The HTTP client (over libcurl): plain calls, forms, JSON, multipart uploads,
// downloads to a file, streamed answers, and the duration of each phase.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "http/url.h"

namespace zelvoh::http {

// "GET" as "Get": how a failed call names its method at the head of its error text.
std::string MethodTitle(std::string_view method);

// Instants of one exchange, each counted from its start (zero when the phase did not happen).
struct PhaseTimings {
  std::chrono::microseconds NameLookup{0};     // name resolved
  std::chrono::microseconds Connect{0};        // TCP connected
  std::chrono::microseconds TlsHandshake{0};   // TLS handshake done
  std::chrono::microseconds PreTransfer{0};    // ready to send the request
  std::chrono::microseconds StartTransfer{0};  // first answer byte
  std::chrono::microseconds Total{0};
};

struct MultipartPart {
  std::string Name;
  std::string Value;        // a field, or a file's content when FilePath is empty
  std::string FilePath;     // a file part read from disk
  std::string FileName;     // set for file parts
  std::string ContentType;  // optional
};

struct ClientRequest {
  std::string Method = "GET";
  std::string Url;
  Headers Header;
  // Fields the client library adds by default ("Accept") that must not be sent.
  std::vector<std::string> OmitHeaders;
  std::string Body;
  // A streamed body instead of Body: returns up to n bytes, 0 at the end.
  std::function<Result<size_t>(char* buffer, size_t n)> BodyReader;
  int64_t BodyLength = -1;  // with BodyReader; -1 sends it chunked
  std::vector<MultipartPart> Multipart;  // when not empty, the body is this multipart form
  bool FollowRedirects = true;
  bool FreshConnection = false;  // neither reuse nor keep the connection
  std::chrono::milliseconds Timeout{0};  // whole exchange; zero: none
  std::chrono::milliseconds ConnectTimeout{0};  // reaching the server; zero: the library's default
  std::chrono::milliseconds HeadTimeout{0};     // from the start to the answer's status line; zero: none
  bool PathAsIs = false;  // the URL's path goes out as written, dot segments included
  // "host:port" connected to in place of the URL's host and port, which still name the
  // server in "Host" and for TLS; empty: the URL's.
  std::string ConnectTo;
  std::string CaFile;  // certificates trusted for TLS instead of the system's; empty: the system's
  std::string DownloadPath;  // the answer body goes to this file instead of memory
  // Streaming: OnHead once with the final status and headers, then OnData for each
  // piece as it arrives; returning false from either stops the transfer.
  std::function<bool(int status, const Headers& header)> OnHead;
  std::function<bool(std::string_view data)> OnData;
  // Asked about once a second while waiting; false stops the transfer.
  std::function<bool()> KeepGoing;
};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;  // empty when streamed or downloaded
  PhaseTimings Timings;
  bool HeadSeen = false;  // OnHead was called
  bool TimedOut = false;  // the server could not be reached, or its status line did not come, in time
};

// One exchange as described; no header is added.
Result<Response> Perform(ClientRequest request);

// Perform without a thread waiting on it: the whole answer (or the failure) goes to
// `done`. On an I/O thread the exchange runs on that thread's loop, over the connections
// the loop keeps, with the same trust, redirects followed as Perform follows them;
// `done` runs on that thread later. Elsewhere, or for what only Perform makes (a
// multipart form, a streamed body, a download to a file, streaming callbacks, a CA file
// or an address of its own, a fresh connection), Perform runs here and `done` is called
// before the return: an I/O thread gives only requests of the first kind.
// `cancel`, when given, ends the exchange under way on a loop from any thread (a client
// that left): `done` is not called then.
class CallCanceller;
void PerformAsync(ClientRequest request, std::function<void(Result<Response>)> done,
                  std::shared_ptr<CallCanceller> cancel = nullptr);

// An upstream exchange driven by a forwarding loop of the client library: no thread
// waits on it, connections to a host are kept and reused across exchanges. Callbacks
// run on the loop's thread and must not block.
class AsyncCall;

// An upstream address split once (by UpstreamOriginOf, upstream.h), for callers that
// send many requests to the same host.
struct UpstreamOrigin;

struct AsyncRequest {
  std::string Method = "GET";
  std::string Url;
  // Set with Url = the origin's address text and a path from PathAt on: the address is
  // not split again for each request.
  std::shared_ptr<const UpstreamOrigin> Origin;
  size_t PathAt = 0;
  Headers Header;
  std::vector<std::string> OmitHeaders;  // as in ClientRequest
  bool HasBody = false;
  int64_t BodyLength = -1;  // with HasBody; -1 sends it chunked
  std::chrono::milliseconds ConnectTimeout{0};
  std::chrono::milliseconds HeadTimeout{0};  // until the final status line
  std::chrono::milliseconds Timeout{0};      // the whole exchange; zero: none
  bool PathAsIs = false;
  // Asks for more body bytes; answer (now or later, from any thread) with ProvideBody.
  std::function<void(const std::shared_ptr<AsyncCall>& call)> NeedBody;
  // The final status and headers, once.
  // The fields are the callee's to keep (moved out) or change.
  std::function<void(int status, Headers& header)> OnHead;
  // A piece of the answer body; PauseReceive may be called from here.
  std::function<void(std::string_view data)> OnData;
  // Once, at the end (not after Cancel). `timedOut`: no connection or no status line in time.
  std::function<void(const Error& err, bool timedOut)> OnDone;
  // What the callbacks work on, kept as long as they may be called and let go with them:
  // callbacks that only point at it cost no allocation of their own.
  std::shared_ptr<void> Keep;
};

class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // More body bytes; an empty piece ends the body, an error aborts the exchange.
  virtual void ProvideBody(std::string data, Error err = {}) = 0;
  // Stops reading the answer until ResumeReceive (a slow client is catching up).
  virtual void PauseReceive() = 0;
  virtual void ResumeReceive() = 0;
  // Ends the exchange at once; OnDone is not called.
  virtual void Cancel() = 0;
};

// Starts an exchange; no header is added.
std::shared_ptr<AsyncCall> StartAsync(AsyncRequest request);

// Ends the exchanges of one PerformAsync (or of several made one after the other for the
// same answer): the one under way, and any started after Cancel.
class CallCanceller {
 public:
  void Cancel();
  bool Cancelled() const;
  // The client's side: the exchange now under way (cancelled at once when Cancel came first).
  void Bind(const std::shared_ptr<AsyncCall>& call);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::weak_ptr<AsyncCall> call_;
};

class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(std::string destination, std::chrono::milliseconds timeout);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Base address of the server (scheme, host, port; no trailing slash).
  std::string Destination;

  // Sets the destination and the time-out (zero: none) and clears the token.
  void InitWith(std::string destination, std::chrono::milliseconds timeout);
  void SetTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds Timeout() const;
  void SetToken(std::string token);
  std::string GetToken() const;

  // Sends the request with "Authorization" set to the token (empty when none) and the client's time-out.
  Result<Response> Do(ClientRequest request) const;
  // Do through PerformAsync: on an I/O thread, no thread waits for the answer.
  void DoAsync(ClientRequest request, std::function<void(Result<Response>)> done,
               std::shared_ptr<CallCanceller> cancel = nullptr) const;
  Result<Response> Get(const std::string& url) const;
  Result<Response> Post(const std::string& url, const std::string& contentType, std::string body) const;
  // "application/x-www-form-urlencoded", keys sorted.
  Result<Response> PostForm(const std::string& url, const Values& form) const;
  // A body the caller built (a multipart form with its boundary in the content type).
  Result<Response> PostFormWithFile(const std::string& url, std::string body, const std::string& contentType) const;
  Result<Response> PostJson(const std::string& url, std::string json) const;
  Result<Response> PostMultipart(const std::string& url, std::vector<MultipartPart> parts) const;
  Result<Response> Put(const std::string& url, const std::string& contentType, std::string body) const;
  Result<Response> Delete(const std::string& url, const std::string& contentType, std::string body) const;
  // Saves the answer body to `path` (written whole or removed on failure).
  Result<Response> Download(const std::string& url, const std::string& path) const;
  // GET Destination + "/reachable": true when any answer arrives.
  bool IsReachable() const;
  void IsReachableAsync(std::function<void(bool reachable)> done, std::shared_ptr<CallCanceller> cancel = nullptr) const;

 private:
  ClientRequest prepared(ClientRequest request) const;

  mutable std::shared_mutex mu_;
  std::string token_;
  std::chrono::milliseconds timeout_{0};
};

}  // namespace zelvoh::http
