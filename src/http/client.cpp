/*
 * Runs HTTP exchanges that block the calling thread, and offers a client object that adds a token
 * and time limits to them. Perform checks the URL, borrows a curl handle from a process-wide pool,
 * translates the request into curl options, and lets curl call back on the same thread while the
 * transfer runs. Those callbacks share one blockingTransfer on Perform's stack, which collects the
 * head, the body and the reason for breaking off. The handle then goes back to the pool with its
 * connections still open. HttpClient's call methods funnel through prepared, which copies the
 * settings under a lock before any network work starts.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "http/tls_trust.h"

namespace zelvoh::http {
namespace {

// These two limits reach a request through HttpClient::prepared; a direct call to Perform gets
// neither.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kHeadTimeout{120};

ClientRequest withBody(std::string method, const std::string& url, const std::string& contentType, std::string body) {
  ClientRequest r;
  r.Method = std::move(method);
  r.Url = url;
  r.Header.Set("Content-Type", contentType);
  r.Body = std::move(body);
  return r;
}

void globalInit() {
  // Concurrent first callers wait here until curl's global set-up is finished, so no handle is
  // made before it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Easy handles are kept between exchanges so that their connections are reused.
class handlePool {
 public:
  // The caller owns the handle until it passes it to Give. The result is null when curl cannot
  // make a new one. The most recently returned handle is taken first, as its connections are the
  // likeliest to be still open.
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    // Reset clears the options, including pointers to the last caller's stack and strings, but
    // keeps open connections and the DNS cache. It runs before the handle is visible to other
    // threads.
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    // At most 32 idle handles are kept. When more exchanges than that ran at once, the surplus
    // handles are closed on return, together with their connections.
    if (idle_.size() >= 32) {
      curl_easy_cleanup(h);
      return;
    }
    idle_.push_back(h);
  }
  ~handlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

handlePool& pool() {
  static handlePool p;
  return p;
}

// State of one Perform call, reached by the curl callbacks through their user pointer. It must
// outlive curl_easy_perform. The callbacks run on the thread that called Perform, so no lock is
// needed.
struct blockingTransfer {
  ClientRequest* request = nullptr;
  Response* response = nullptr;
  FILE* file = nullptr;
  bool stopped = false;
  Error readError;
  bool statusSeen = false;
  // Curl reports the same code for every abort from the progress callback; this flag and `stopped`
  // tell the reasons apart afterwards.
  bool headTimedOut = false;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  // Hands the head to OnHead once, however often it is called. A refusal is only recorded in
  // `stopped`; the caller of this method has to act on it.
  void deliverHead() {
    if (response->HeadSeen) return;
    response->HeadSeen = true;
    if (request->OnHead && !request->OnHead(response->Status, response->Header)) stopped = true;
  }
};

// Curl calls this once per header line, with the line ending included and no terminating zero.
// Returning anything but the full size would fail the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<blockingTransfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a 1xx or a followed redirect) replaces the previous head.
    t->response->Header.Clear();
    t->statusSeen = true;
    size_t sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" has it at index 8, so
    // characters 9 to 11 give 200. A line without a space gives status 0.
    t->response->Status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) return size * n;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response->Header.Add(line.substr(0, colon), value);
  return size * n;
}

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<blockingTransfer*>(user);
  size_t total = size * n;
  // The head waits for the first body bytes, not for the blank line after the headers, because a
  // 1xx answer or a followed redirect may still be replaced by another head.
  t->deliverHead();
  // A count other than the one offered makes curl fail the transfer, so 0 stops it here. In the
  // same way a short fwrite below, as on a full disk, ends the download with an error.
  if (t->stopped) return 0;
  if (t->file) return std::fwrite(data, 1, total, t->file);
  if (t->request->OnData) {
    if (!t->request->OnData(std::string_view(data, total))) {
      t->stopped = true;
      return 0;
    }
    return total;
  }
  t->response->Body.append(data, total);
  return total;
}

// Pulls the next part of a streamed upload. A count of 0 from BodyReader ends the body; an error
// is kept in readError so that Perform can report its text instead of curl's generic abort
// message.
size_t onRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<blockingTransfer*>(user);
  auto [got, err] = t->request->BodyReader(buffer, size * n);
  if (err) {
    t->readError = err;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// Curl calls this regularly, also while nothing arrives, which lets a silent server be given up. A
// nonzero return aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<blockingTransfer*>(user);
  auto headWait = t->request->HeadTimeout;
  // The clock starts when Perform creates the transfer state, so name lookup, connecting and
  // sending the request all count towards the limit. The first status line of any kind lifts it.
  if (headWait.count() > 0 && !t->statusSeen && std::chrono::steady_clock::now() - t->began > headWait) {
    t->headTimedOut = true;
    return 1;
  }
  if (t->request->KeepGoing && !t->request->KeepGoing()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}


std::chrono::microseconds timeInfo(CURL* h, CURLINFO info) {
  curl_off_t v = 0;
  curl_easy_getinfo(h, info, &v);
  return std::chrono::microseconds(v);
}

}  // namespace

// The error reports a failed exchange, not a bad status: a 404 returns with an empty error and
// Status 404. On failure after the transfer has begun, the Response still carries whatever head,
// body and timings were collected.
Result<Response> Perform(ClientRequest request) {
  globalInit();
  auto [url, urlErr] = ParseUrl(request.Url);
  if (urlErr) return {Response{}, urlErr};
  if (url.Scheme != "http" && url.Scheme != "https") {
    return {Response{}, Errorf("{} \"{}\": unsupported protocol scheme \"{}\"", MethodTitle(request.Method), request.Url, url.Scheme)};
  }
  if (url.Host.empty()) return {Response{}, Errorf("{} \"{}\": no Host in request URL", MethodTitle(request.Method), request.Url)};

  Response response;
  blockingTransfer t;
  t.request = &request;
  t.response = &response;
  CURL* h = pool().Take();
  if (!h) return {Response{}, Error("curl: cannot make a handle")};
  char errorText[CURL_ERROR_SIZE] = {0};
  // Curl writes into this stack buffer during the transfer; the reset in Give removes the pointer
  // before the function returns.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
  if (!request.CaFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.CaFile.c_str());
  } else {
    TrustAddedCas(h);
  }
  // Curl keeps the pointer to this list and does not copy it, so it is freed only after Give has
  // reset the handle.
  curl_slist* connectTo = nullptr;
  if (!request.ConnectTo.empty()) {
    // Any host and port of the URL go to this address.
    connectTo = curl_slist_append(nullptr, ("::" + request.ConnectTo).c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  }
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (request.Timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request.Timeout.count()));
  if (request.FreshConnection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.ConnectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(request.ConnectTimeout.count()));
  }
  if (request.PathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (request.KeepGoing || request.HeadTimeout.count() > 0) {
    // Curl skips the progress callback unless this option is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.Header.Fields()) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // "Expect:" removes the "Expect: 100-continue" curl may add to larger bodies, which would hold
  // the body back while waiting for an interim answer.
  if (!request.Header.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
  for (const auto& name : request.OmitHeaders) headers = curl_slist_append(headers, (name + ":").c_str());

  curl_mime* mime = nullptr;
  const std::string& method = request.Method;
  // The first matching body source wins: Multipart, then BodyReader, then Body. A HEAD request
  // ignores Body, while a GET with a non-empty Body falls to the last branch and is sent as a post
  // renamed to GET.
  if (!request.Multipart.empty()) {
    mime = curl_mime_init(h);
    for (const auto& part : request.Multipart) {
      curl_mimepart* p = curl_mime_addpart(mime);
      curl_mime_name(p, part.Name.c_str());
      if (!part.FilePath.empty()) {
        curl_mime_filedata(p, part.FilePath.c_str());
      } else {
        curl_mime_data(p, part.Value.data(), part.Value.size());
      }
      if (!part.FileName.empty()) curl_mime_filename(p, part.FileName.c_str());
      if (!part.ContentType.empty()) curl_mime_type(p, part.ContentType.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.BodyReader) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (request.BodyLength >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.BodyLength));
    // UPLOAD alone would send PUT; this puts the requested method in its place.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets the body contain zero bytes. Curl does not copy the data given by
    // POSTFIELDS, so request.Body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    // Without this, curl would label the body "application/x-www-form-urlencoded" by default.
    if (!request.Header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Set after the branches above, since the last one may still append to the list.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  std::string partPath;
  if (!request.DownloadPath.empty()) {
    // The body is written beside the target and renamed at the end, so an existing file at
    // DownloadPath stays untouched if the transfer fails.
    partPath = request.DownloadPath + ".part";
    t.file = std::fopen(partPath.c_str(), "wb");
    if (!t.file) {
      curl_slist_free_all(headers);
      pool().Give(h);
      curl_slist_free_all(connectTo);
      return {Response{}, Errorf("open {}: {}", partPath, std::strerror(errno))};
    }
  }

  CURLcode code = curl_easy_perform(h);
  // An answer without a body never reaches onData, so its head is delivered here.
  if (code == CURLE_OK) t.deliverHead();

  // Read before Give, after which another thread may already be using the handle.
  response.Timings.NameLookup = timeInfo(h, CURLINFO_NAMELOOKUP_TIME_T);
  response.Timings.Connect = timeInfo(h, CURLINFO_CONNECT_TIME_T);
  response.Timings.TlsHandshake = timeInfo(h, CURLINFO_APPCONNECT_TIME_T);
  response.Timings.PreTransfer = timeInfo(h, CURLINFO_PRETRANSFER_TIME_T);
  response.Timings.StartTransfer = timeInfo(h, CURLINFO_STARTTRANSFER_TIME_T);
  response.Timings.Total = timeInfo(h, CURLINFO_TOTAL_TIME_T);

  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  pool().Give(h);
  curl_slist_free_all(connectTo);

  Error err;
  if (code != CURLE_OK) {
    // The most specific reason wins, and later assignments override earlier ones: head time-out,
    // stop by the caller, the body reader's error, curl's detailed text, then its generic text for
    // the code.
    std::string why = t.readError ? t.readError.Text() : (errorText[0] ? errorText : curl_easy_strerror(code));
    if (t.stopped) why = "transfer stopped by the caller";
    if (t.headTimedOut) why = "timeout awaiting response headers";
    response.TimedOut = t.headTimedOut || code == CURLE_OPERATION_TIMEDOUT;
    err = Errorf("{} \"{}\": {}", MethodTitle(request.Method), request.Url, why);
  }
  if (t.file) {
    // Closing flushes buffered data, so a write error may show only now; it has to be checked
    // before the rename makes the file look complete.
    bool writeFailed = std::fclose(t.file) != 0;
    if (!err && writeFailed) err = Errorf("write {}: failed", partPath);
    if (!err && std::rename(partPath.c_str(), request.DownloadPath.c_str()) != 0) {
      err = Errorf("rename {}: {}", partPath, std::strerror(errno));
    }
    if (err) std::remove(partPath.c_str());
  }
  return {std::move(response), err};
}

HttpClient::HttpClient(std::string destination, std::chrono::milliseconds timeout)
    : Destination(std::move(destination)), timeout_(timeout) {}

void HttpClient::InitWith(std::string destination, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  Destination = std::move(destination);
  timeout_ = timeout;
  token_.clear();
}

void HttpClient::SetTimeout(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  timeout_ = timeout;
}

std::chrono::milliseconds HttpClient::Timeout() const {
  std::shared_lock lock(mu_);
  return timeout_;
}

void HttpClient::SetToken(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

std::string HttpClient::GetToken() const {
  std::shared_lock lock(mu_);
  return token_;
}

// Works on its own copy of the request. The lock ends with this method, so a slow exchange does
// not block SetToken, and a token changed meanwhile applies from the next request on.
ClientRequest HttpClient::prepared(ClientRequest request) const {
  std::shared_lock lock(mu_);
  // Replaces any Authorization the caller had set. With no token, Perform turns the empty value
  // into "Authorization;", which sends the header empty.
  request.Header.Set("Authorization", token_);
  // Zero in the request means "use the client's"; the exchange stays without a total limit only if
  // the client's value is zero too.
  if (request.Timeout.count() == 0) request.Timeout = timeout_;
  // Even without a total time-out, a central service that hangs does not hold the
  // caller for ever: it must be reached, and must begin its answer, in time.
  if (request.ConnectTimeout.count() == 0) request.ConnectTimeout = kConnectTimeout;
  if (request.HeadTimeout.count() == 0) request.HeadTimeout = kHeadTimeout;
  return request;
}

Result<Response> HttpClient::Do(ClientRequest request) const { return Perform(prepared(std::move(request))); }

void HttpClient::DoAsync(ClientRequest request, std::function<void(Result<Response>)> done,
                         std::shared_ptr<CallCanceller> cancel) const {
  PerformAsync(prepared(std::move(request)), std::move(done), std::move(cancel));
}

Result<Response> HttpClient::Get(const std::string& url) const {
  ClientRequest r;
  r.Url = url;
  return Do(std::move(r));
}

Result<Response> HttpClient::Post(const std::string& url, const std::string& contentType, std::string body) const {
  return Do(withBody("POST", url, contentType, std::move(body)));
}

Result<Response> HttpClient::PostForm(const std::string& url, const Values& form) const {
  return Post(url, "application/x-www-form-urlencoded", form.Encode());
}

Result<Response> HttpClient::PostFormWithFile(const std::string& url, std::string body,
                                              const std::string& contentType) const {
  return Post(url, contentType, std::move(body));
}

Result<Response> HttpClient::PostJson(const std::string& url, std::string json) const {
  return Post(url, "application/json", std::move(json));
}

// Sets no Content-Type for the whole form: curl writes it, with the boundary it generates.
Result<Response> HttpClient::PostMultipart(const std::string& url, std::vector<MultipartPart> parts) const {
  ClientRequest r;
  r.Method = "POST";
  r.Url = url;
  r.Multipart = std::move(parts);
  return Do(std::move(r));
}

Result<Response> HttpClient::Put(const std::string& url, const std::string& contentType, std::string body) const {
  return Do(withBody("PUT", url, contentType, std::move(body)));
}

Result<Response> HttpClient::Delete(const std::string& url, const std::string& contentType, std::string body) const {
  return Do(withBody("DELETE", url, contentType, std::move(body)));
}

Result<Response> HttpClient::Download(const std::string& url, const std::string& path) const {
  ClientRequest r;
  r.Url = url;
  r.DownloadPath = path;
  return Do(std::move(r));
}

namespace {
ClientRequest reachableProbe(const std::string& destination) {
  ClientRequest r;
  r.Url = destination + "/reachable";
  return r;
}
}  // namespace

bool HttpClient::IsReachable() const {
  std::string destination;
  {
    // Only the copy is made under the lock. It must be released before Do, because prepared locks
    // the same mutex again and the exchange may take long.
    std::shared_lock lock(mu_);
    destination = Destination;
  }
  // Only a failed exchange counts as unreachable; an answer with status 500 still gives true.
  return !Do(reachableProbe(destination)).second;
}

void HttpClient::IsReachableAsync(std::function<void(bool reachable)> done,
                                  std::shared_ptr<CallCanceller> cancel) const {
  std::string destination;
  {
    std::shared_lock lock(mu_);
    destination = Destination;
  }
  // The callback holds `done` alone and not this client, so it does not touch the client when the
  // answer comes.
  DoAsync(reachableProbe(destination), [done = std::move(done)](Result<Response> answer) { done(!answer.second); },
          std::move(cancel));
}

std::string MethodTitle(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    // The first character is kept as it is: "DELETE" gives "Delete", but "get" stays "get". The
    // cast is needed because tolower is undefined for negative char values.
    out.push_back(i == 0 ? method[i] : char(std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return out;
}

}  // namespace zelvoh::http
