/*
 * Answers requests for files, in-memory content and generated content, with conditional requests,
 * single byte ranges and type detection. The entry points meet in serveContent, which needs a size
 * and two callbacks: one yields the first bytes for type detection, the other sends a range.
 * Preconditions come first, as they may finish the answer or void the range; then type, status and
 * length are fixed, and the body goes last. Headers such as Etag, Content-Encoding and those of
 * MarkInertFile are read back from the writer, so callers set them beforehand.
 */
#include "http/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "http/content_type.h"
#include "http/url.h"

namespace zelvoh::http {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Doubles as a marker: serveContent recognizes a file marked by MarkInertFile by this exact policy
// value.
constexpr std::string_view kInertPolicy = "sandbox";

struct byteRange {
  uint64_t start;
  uint64_t length;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts plain digits, without a sign. At most 19 of them are allowed, and the largest such
// value, 9999999999999999999, still fits in 64 bits, so the sum cannot overflow.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Parses "bytes=..." against a size. Error texts are the 416 bodies.
Result<std::vector<byteRange>> parseRange(std::string_view header, uint64_t size) {
  // An empty list without an error means the whole content; that is the result for no header and
  // for "bytes=" alone.
  std::vector<byteRange> out;
  if (header.empty()) return {out, {}};
  if (header.rfind("bytes=", 0) != 0) return {out, Error("invalid range")};
  bool noOverlap = false;
  std::string_view rest = header.substr(6);
  // For "bytes=900-" on 500 bytes, nothing is left and nothing was collected, so the loop turns
  // once more and ends at the empty spec.
  while (!rest.empty() || out.empty()) {
    size_t comma = rest.find(',');
    std::string_view spec = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (spec.empty()) {
      if (rest.empty()) break;
      continue;
    }
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {{}, Error("invalid range")};
    std::string_view first = trim(spec.substr(0, dash));
    std::string_view last = trim(spec.substr(dash + 1));
    byteRange r{};
    if (first.empty()) {
      // The last N bytes.
      if (!last.empty() && last.front() == '-') return {{}, Error("invalid range")};
      auto n = number(last);
      if (!n) return {{}, Error("invalid range")};
      if (*n == 0) {
        noOverlap = true;
        continue;
      }
      // With 1000 bytes, "-200" gives start 800 and length 200, and "-5000" is cut to the whole
      // content.
      uint64_t take = std::min(*n, size);
      r = {size - take, take};
    } else {
      auto start = number(first);
      if (!start) return {{}, Error("invalid range")};
      // An empty content always lands here, so size - 1 below cannot wrap around.
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      uint64_t end = size - 1;
      // The end is inclusive and cut to the content: of 1000 bytes, "0-499" has length 500 and
      // "900-5000" has length 100. "5-3" is an error.
      if (!last.empty()) {
        auto e = number(last);
        if (!e || *start > *e) return {{}, Error("invalid range")};
        end = std::min(*e, size - 1);
      }
      r = {*start, end - *start + 1};
    }
    out.push_back(r);
    if (rest.empty()) break;
  }
  // Ranges beyond the end fail the request when no other range is left; "0-9,9000-" on 1000 bytes
  // keeps its first range.
  if (noOverlap && out.empty()) return {{}, Error("invalid range: failed to overlap")};
  return {out, {}};
}

bool zeroTime(TimePoint t) { return t == TimePoint{}; }

// HTTP dates carry whole seconds. A file changed at 10.7 s is announced as 10 and must compare
// equal to 10 when the client sends that date back.
TimePoint seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The strong comparison of an entity tag list against the answer's "ETag".
bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  auto strip = [](std::string_view t) {
    t = trim(t);
    if (t.rfind("W/", 0) == 0) t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Matches whatever the tag is, even when the answer has none.
    if (item == "*") return true;
    if (etag.empty()) continue;
    // The weak form ignores a "W/" prefix on either side. The strong form needs identical text and
    // refuses weak tags, even two equal ones.
    if (weak ? strip(item) == strip(etag) : (item == etag && item.rfind("W/", 0) != 0)) return true;
  }
  return false;
}

// A 304 has no body, so the fields describing one are removed. Last-Modified goes too when an Etag
// is there to identify the content.
void writeNotModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  if (!w.Header().Get("Etag").empty()) w.Header().Del("Last-Modified");
  w.WriteHeader(304);
}

// Decides from the conditional headers; true when the answer was given already.
// `rangeHeader` is emptied when "If-Range" does not hold.
bool checkPreconditions(ResponseWriter& w, Request& r, TimePoint modified, std::string& rangeHeader) {
  std::string etag = w.Header().Get("Etag");
  std::string ifMatch = r.Header.Get("If-Match");
  bool failed = false;
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at.
  if (!ifMatch.empty()) {
    failed = !etagListMatches(ifMatch, etag, false);
  } else if (auto ius = ParseHttpDate(r.Header.Get("If-Unmodified-Since")); ius && !zeroTime(modified)) {
    failed = seconds(modified) > *ius;
  }
  if (failed) {
    w.WriteHeader(412);
    return true;
  }
  bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  std::string ifNoneMatch = r.Header.Get("If-None-Match");
  // When this header is present, If-Modified-Since is ignored, even if no listed tag matches. A
  // match means 304 for GET and HEAD and 412 for other methods.
  if (!ifNoneMatch.empty()) {
    if (etagListMatches(ifNoneMatch, etag, true)) {
      if (getOrHead) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    }
  } else if (getOrHead && !zeroTime(modified)) {
    if (auto ims = ParseHttpDate(r.Header.Get("If-Modified-Since")); ims && seconds(modified) <= *ims) {
      writeNotModified(w);
      return true;
    }
  }
  // A range continues a copy the client already holds, so it is honoured just when that copy is
  // current. A quoted value is compared as a strong tag and anything else as a date, which must be
  // equal and not merely newer. Otherwise the whole content is sent.
  std::string ifRange = r.Header.Get("If-Range");
  if (!rangeHeader.empty() && !ifRange.empty() && getOrHead) {
    bool holds = false;
    if (ifRange.front() == '"') {
      holds = etagListMatches(ifRange, etag, false);
    } else if (auto when = ParseHttpDate(ifRange); when && !zeroTime(modified)) {
      holds = seconds(modified) == *when;
    }
    if (!holds) rangeHeader.clear();
  }
  return false;
}

void serveContent(ResponseWriter& w, Request& r, std::string_view name, TimePoint modified, uint64_t size,
                  const std::function<std::string()>& head,
                  const std::function<Error(uint64_t offset, uint64_t length)>& send) {
  if (!zeroTime(modified) && modified != std::chrono::system_clock::from_time_t(0)) {
    w.Header().Set("Last-Modified", HttpDate(modified));
  }
  std::string rangeHeader = r.Header.Get("Range");
  if (checkPreconditions(w, r, modified, rangeHeader)) return;

  // A type set by the caller wins, then the one of the name's extension. The content is read for
  // detection just when both are missing.
  if (!w.Header().Has("Content-Type")) {
    std::string type = TypeByExtension(ExtensionOf(name));
    if (type.empty()) type = DetectContentType(head());
    w.Header().Set("Content-Type", type);
  }
  // A stored file is never rendered as a page of this origin, whatever type it has.
  if (w.Header().Get("Content-Security-Policy") == kInertPolicy && IsActiveContentType(w.Header().Get("Content-Type")) &&
      !w.Header().Has("Content-Disposition")) {
    w.Header().Set("Content-Disposition", "attachment");
  }

  uint64_t offset = 0;
  uint64_t length = size;
  int status = 200;
  auto [ranges, rangeErr] = parseRange(rangeHeader, size);
  if (rangeErr) {
    // Compares with the text that parseRange produces, so the two strings must change together.
    if (rangeErr.Text() == "invalid range: failed to overlap") {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    }
    HttpError(w, rangeErr.Text(), 416);
    return;
  }
  // Only one range is answered as such; several are answered with the whole content.
  if (ranges.size() == 1) {
    offset = ranges[0].start;
    length = ranges[0].length;
    status = 206;
    // The last position is inclusive: offset 800 and length 200 of 1000 give "bytes 800-999/1000".
    w.Header().Set("Content-Range",
                   "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, without the body.
  if (r.Method != "HEAD" && length > 0) send(offset, length);
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, TimePoint modified, std::string_view content) {
  serveContent(
      w, r, name, modified, content.size(), [&] { return std::string(content.substr(0, 512)); },
      [&](uint64_t offset, uint64_t length) { return w.Write(content.substr(offset, length)); });
}

namespace {

// Sends a range of shared content to a detached answer a piece at a time, the next
// piece once the peer has taken most of the last ones.
class contentPump : public std::enable_shared_from_this<contentPump> {
 public:
  // A piece is added just while less than kHighWater is queued, so the pump's own data stays below
  // 256 + 64 = 320 KiB, the bound that ServeContent passes to Detach.
  static constexpr size_t kPiece = 64 << 10;
  static constexpr size_t kHighWater = 256 << 10;

  contentPump(std::shared_ptr<ResponseStream> stream, std::shared_ptr<const std::string> content, uint64_t offset,
              uint64_t length)
      : stream_(std::move(stream)), content_(std::move(content)), at_(offset), left_(length) {}

  void Run() {
    // A drained queue may call back at once: the loop goes on instead of nesting.
    std::unique_lock lock(mu_);
    // Another call is already pumping, perhaps further up this same stack. Leaving a note makes
    // that call go round again, so the wake-up is not lost.
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
    do {
      again_ = false;
      // Released while pumping because OnDrained may call Run on this thread, and locking a
      // std::mutex twice would deadlock. The position needs no lock of its own: running_ admits
      // one pumping call at a time.
      lock.unlock();
      pumpSome();
      lock.lock();
    } while (again_);
    running_ = false;
  }

 private:
  void pumpSome() {
    while (!stream_->Ended()) {
      // Once everything has been handed over, the stream is closed without waiting for the queue
      // to drain.
      if (left_ == 0) return stream_->Close(true);
      if (stream_->Queued() >= kHighWater) {
        // The callback holds a shared pointer to the pump, which keeps it and the content alive
        // between pieces after ServeContent has returned.
        stream_->OnDrained([self = shared_from_this()] { self->Run(); });
        return;
      }
      size_t n = size_t(std::min<uint64_t>(left_, kPiece));
      // A refused piece ends the pumping; the position is not advanced and no callback is left
      // behind.
      if (!stream_->Send(std::string_view(*content_).substr(size_t(at_), n))) return;
      at_ += n;
      left_ -= n;
    }
  }

  std::shared_ptr<ResponseStream> stream_;
  std::shared_ptr<const std::string> content_;
  uint64_t at_;
  uint64_t left_;
  std::mutex mu_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, TimePoint modified,
                  std::shared_ptr<const std::string> content) {
  std::string_view all = *content;
  serveContent(
      w, r, name, modified, all.size(), [&] { return std::string(all.substr(0, 512)); },
      [&](uint64_t offset, uint64_t length) {
        auto stream = w.Detach(contentPump::kHighWater + contentPump::kPiece);
        // A writer that gives no stream gets the range written within the call.
        if (!stream) return w.Write(all.substr(size_t(offset), size_t(length)));
        // The pump takes its own reference to the content, so the caller may drop its own while
        // sending goes on.
        std::make_shared<contentPump>(std::move(stream), content, offset, length)->Run();
        return Error();
      });
}

void ServeGenerated(ResponseWriter& w, Request& r, std::string_view name, TimePoint modified, uint64_t size,
                    const std::function<void(uint64_t offset, std::span<char> out)>& fill) {
  constexpr uint64_t kPiece = 1024 * 1024;
  serveContent(
      w, r, name, modified, size,
      [&] {
        // Type detection may ask for the first bytes before the sending does, so fill has to give
        // the same bytes for the same offset each time.
        std::string head(size_t(std::min<uint64_t>(size, 512)), '\0');
        fill(0, std::span<char>(head.data(), head.size()));
        return head;
      },
      [&](uint64_t offset, uint64_t length) {
        // One buffer serves all pieces: a range of 2.5 MiB is filled and written as 1, 1 and 0.5
        // MiB, so memory use does not grow with the size.
        std::string piece(size_t(std::min(length, kPiece)), '\0');
        while (length > 0) {
          const size_t n = size_t(std::min<uint64_t>(length, piece.size()));
          fill(offset, std::span<char>(piece.data(), n));
          if (Error err = w.Write(std::string_view(piece.data(), n))) return err;
          offset += n;
          length -= n;
        }
        return Error();
      });
}

// Has to run before the content is served: serveContent looks for the policy and turns active
// types into downloads unless a disposition is already set.
void MarkInertFile(ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", kInertPolicy);
}

// True means that the 400 has been written and the caller must stop.
bool RefusedDotDotPath(ResponseWriter& w, const Request& r) {
  if (!HasDotDotSegment(r.Path)) return false;
  HttpError(w, "invalid URL path", 400);
  return true;
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  if (RefusedDotDotPath(w, r)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once, because later calls may overwrite errno.
  const int openErrno = errno;
  ServeOpenedFile(w, r, path, fd, openErrno);
}

// Takes over the descriptor and closes it on every return path, including refusals. openErrno
// matters just when fd is negative.
void ServeOpenedFile(ResponseWriter& w, Request& r, const std::string& path, int fd, int openErrno) {
  if (RefusedDotDotPath(w, r)) {
    if (fd >= 0) ::close(fd);
    return;
  }
  if (fd < 0) {
    // A missing file and a forbidden one are told apart; other failures, such as running out of
    // descriptors, become 500.
    if (openErrno == ENOENT || openErrno == ENOTDIR) {
      HttpError(w, "404 page not found", 404);
    } else if (openErrno == EACCES || openErrno == EPERM || openErrno == ELOOP || openErrno == EXDEV) {
      HttpError(w, "403 Forbidden", 403);
    } else {
      HttpError(w, "500 Internal Server Error", 500);
    }
    return;
  }
  struct stat st {};
  // A directory is answered like a missing file, and no listing is produced.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    HttpError(w, "404 page not found", 404);
    return;
  }
  TimePoint modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  serveContent(
      w, r, path, modified, uint64_t(st.st_size),
      [&] {
        std::string head(512, '\0');
        // pread leaves the descriptor's position alone. A short file shortens the sample, and a
        // failed read leaves it empty.
        ssize_t n = ::pread(fd, head.data(), head.size(), 0);
        head.resize(n > 0 ? size_t(n) : 0);
        return head;
      },
      [&](uint64_t offset, uint64_t length) { return w.WriteFile(fd, offset, length); });
  ::close(fd);
}

}  // namespace zelvoh::http
