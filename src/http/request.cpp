/*
 * Gives access to a request's target, body, forms and cookies. Body bytes flow from a BodySource
 * through readSource, which enforces the size limit, to ReadBody for streaming or to Body, which
 * holds them in memory. ParseForm and ParseMultipartForm consume that stream once and cache the
 * outcome in postForm_, form_ and files_; the form getters trigger the parsing themselves. Since a
 * source is read only once, bytes streamed with ReadBody before Body or a form call are gone for
 * those. Large file parts spill to temporary files that live as long as the Request.
 */
#include "http/request.h"
#include "http/whole_body.h"
#include "http/work_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace zelvoh::http {
namespace {

class stringBody : public BodySource {
 public:
  explicit stringBody(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // offset_ does not pass the body's size, so the subtraction cannot wrap; at the end n is 0,
    // which readers take as the end of the body.
    size_t n = std::min(size, body_.size() - offset_);
    std::memcpy(buffer, body_.data() + offset_, n);
    offset_ += n;
    return {n, {}};
  }
  std::optional<uint64_t> Size() const override { return body_.size(); }

 private:
  std::string body_;
  size_t offset_ = 0;
};

// Owns the descriptor and closes it. Reads use pread with an offset of their own, so the
// descriptor's file position is neither used nor moved. atEnd_ is the error given in place of a
// normal end, empty for a whole body.
class fileBody : public BodySource {
 public:
  fileBody(int fd, uint64_t size, Error atEnd) : fd_(fd), size_(size), atEnd_(std::move(atEnd)) {}
  ~fileBody() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buffer, size_t size) override {
    size_t want = size_t(std::min<uint64_t>(size, size_ - offset_));
    // want is 0 either at the end or when the caller passes size 0; only the first case may report
    // atEnd_.
    if (want == 0) return {0, offset_ == size_ ? atEnd_ : Error()};
    for (;;) {
      ssize_t n = ::pread(fd_, buffer, want, off_t(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, Errorf("read body: {}", std::strerror(errno))};
      // Bytes are still due here, as want is above 0, so a file shorter than size_ is an error and
      // not a normal end.
      if (n == 0) return {0, Error("read body: unexpected EOF")};
      offset_ += uint64_t(n);
      return {size_t(n), {}};
    }
  }
  // A body cut at its limit is not whole.
  std::optional<uint64_t> Size() const override {
    return atEnd_ ? std::nullopt : std::optional<uint64_t>(size_);
  }

 private:
  int fd_;
  uint64_t size_;
  Error atEnd_;
  uint64_t offset_ = 0;
};

class failedBody : public BodySource {
 public:
  explicit failedBody(Error err) : err_(std::move(err)) {}
  Result<size_t> Read(char*, size_t) override { return {0, err_}; }

 private:
  Error err_;
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "form-data; name=\"f\"; filename=\"a b.txt\"" -> media type "form-data" and its parameters.
std::string mediaType(std::string_view value, std::vector<std::pair<std::string, std::string>>* params) {
  size_t semi = value.find(';');
  std::string type = lowerCase(trimBlanks(value.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  // With params null only the media type is wanted and the loop is skipped. Each round takes one
  // key=value and moves rest past the next semicolon; a remainder without "=" ends the parse.
  while (params && !rest.empty()) {
    rest = trimBlanks(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = lowerCase(trimBlanks(rest.substr(0, eq)));
    rest = trimBlanks(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      // A backslash makes the next character literal, so "a\"b" yields a"b, and a semicolon inside
      // the quotes stays in the value. Without a closing quote the value runs to the end of the
      // text.
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      rest = i < rest.size() ? rest.substr(i + 1) : std::string_view();
      // Whatever stands between the closing quote and the next semicolon is dropped.
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      val = std::string(trimBlanks(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    params->emplace_back(std::move(key), std::move(val));
  }
  return type;
}

// The first of several equal keys wins. A missing key and an empty value both give "", so callers
// that must tell them apart have to search the list.
std::string param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return "";
}

// A file part being received: in memory until the budget runs out, then in a temporary
// file, which the sink owns: unless the part completes (Keep), the file goes with the sink.
class partSink {
 public:
  // Both references belong to the caller: file must outlive the sink, and memoryLeft is one budget
  // shared by the file parts of a form.
  partSink(FormFile& file, uint64_t& memoryLeft) : file_(file), memoryLeft_(memoryLeft) {}
  ~partSink() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && !file_.TempPath.empty()) {
      ::unlink(file_.TempPath.c_str());
      CountRemoved(file_.TempPath);
      file_.TempPath.clear();
    }
  }
  partSink(const partSink&) = delete;
  partSink& operator=(const partSink&) = delete;
  // The part is whole: its file now belongs to the request.
  void Keep() { kept_ = true; }
  Error Write(std::string_view data) {
    // With 100 bytes left, a write of 60 stays in memory and leaves 40. A following write of 50
    // does not fit: the 60 go to the file, the budget returns to 100 for later parts, and the 50
    // follow. Once the file is open, later writes go straight to it.
    file_.Size += data.size();
    if (fd_ < 0 && data.size() <= memoryLeft_) {
      memoryLeft_ -= data.size();
      file_.Content.append(data);
      return {};
    }
    if (fd_ < 0) {
      const char* dir = std::getenv("TMPDIR");
      std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/multipart-XXXXXX";
      fd_ = ::mkstemp(pattern.data());
      if (fd_ < 0) return Errorf("multipart: {}", std::strerror(errno));
      // mkstemp has replaced the X characters in pattern by the real name. Recording it before the
      // first write lets the destructor remove the file if that write fails.
      file_.TempPath = pattern;
      memoryLeft_ += file_.Content.size();
      if (auto err = writeAll(file_.Content)) return err;
      file_.Content.clear();
      // clear may keep the allocation, which would leave memory in use that the budget has just
      // been given back.
      file_.Content.shrink_to_fit();
    }
    return writeAll(data);
  }

 private:
  Error writeAll(std::string_view data) {
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("multipart: {}", std::strerror(errno));
      }
      data.remove_prefix(size_t(n));
      // A copy of the body is written as the request's work writes: its upload pays it.
      CountWritten(uint64_t(n), file_.TempPath);
    }
    return {};
  }

  FormFile& file_;
  uint64_t& memoryLeft_;
  int fd_ = -1;
  bool kept_ = false;
};

// The first limit, 16384 bytes, holds for a part's header block and for the search for the first
// boundary. The second, 10485760 bytes, is the total of all plain values in one form, not a limit
// for each value.
constexpr size_t kMaxPartHeader = 16 << 10;
constexpr uint64_t kMaxValueBytes = 10 << 20;

}  // namespace

std::unique_ptr<BodySource> StringBody(std::string body) { return std::make_unique<stringBody>(std::move(body)); }

std::unique_ptr<BodySource> FileBody(int fd, uint64_t size, Error atEnd) {
  return std::make_unique<fileBody>(fd, size, std::move(atEnd));
}

std::unique_ptr<BodySource> FailedBody(Error err) { return std::make_unique<failedBody>(std::move(err)); }

Result<std::string> FormFile::ReadAll() const {
  // An empty TempPath means that the content never left memory; otherwise Content is empty and the
  // file holds everything.
  if (TempPath.empty()) return {Content, {}};
  std::ifstream in(TempPath, std::ios::binary);
  if (!in) return {"", Errorf("open {}: cannot read", TempPath)};
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {std::move(out), {}};
}

Error FormFile::SaveTo(const std::string& path) const {
  // This copies the temporary file, which stays until the Request is destroyed. Streaming an empty
  // rdbuf would set the fail bit, but a part only spills on a write larger than the remaining
  // budget, so its file holds at least one byte.
  if (!TempPath.empty()) {
    std::error_code ec;
    std::ifstream in(TempPath, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!in || !out) return Errorf("save {}: cannot open", path);
    out << in.rdbuf();
    // Buffered bytes may fail only when they are written out, so the flush has to come before the
    // stream state is tested.
    out.flush();
    return out ? Error() : Errorf("save {}: write failed", path);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("save {}: cannot open", path);
  out.write(Content.data(), std::streamsize(Content.size()));
  out.flush();
  return out ? Error() : Errorf("save {}: write failed", path);
}

Request::Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

// Files of completed parts are removed here, so their content must be read or saved while the
// Request exists.
Request::~Request() {
  for (auto& [field, files] : files_) {
    for (auto& f : files) {
      if (!f.TempPath.empty()) ::unlink(f.TempPath.c_str());
    }
  }
}

// Builds a request without a connection. A target with a scheme also sets Host and Tls; otherwise
// it is taken as path and query, and the host falls back to a fixed name.
Request Request::New(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.Method = std::string(method);
  if (target.find("://") != std::string_view::npos) {
    auto [url, err] = ParseUrl(target);
    r.Host = url.Host;
    r.Tls = url.Scheme == "https";
    r.SetTarget(url.RequestUri());
  } else {
    r.SetTarget(target);
  }
  if (r.Host.empty()) r.Host = "example.com";
  r.RemoteAddr = "192.0.2.1:1234";
  // The length has to be taken before the next line moves the body away.
  r.ContentLength = int64_t(body.size());
  r.SetBodySource(StringBody(std::move(body)));
  return r;
}

// "/a%20b?x=1" gives RawPath "/a%20b", Path "/a b" and RawQuery "x=1". A bad escape returns the
// error but leaves the request usable, with Path equal to RawPath. The cached query is dropped
// because it belonged to the old target.
Error Request::SetTarget(std::string_view target) {
  RequestUri = std::string(target);
  size_t q = target.find('?');
  RawPath = std::string(target.substr(0, q));
  RawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  query_.reset();
  auto [path, err] = PathUnescape(RawPath);
  if (err) {
    Path = RawPath;
    return err;
  }
  Path = std::move(path);
  return {};
}

const Values& Request::Query() const {
  // Parsed on first use and then kept, so a later direct change of RawQuery is not seen; SetTarget
  // clears the cache. Parse errors are not reported here.
  if (!query_) query_ = std::make_unique<Values>(ParseQuery(RawQuery).first);
  return *query_;
}

// Starts the body state afresh; a null source counts as a body already at its end. Parsed forms
// are not reset, so the source must be set before the first form call.
void Request::SetBodySource(std::unique_ptr<BodySource> source) {
  source_ = std::move(source);
  bodyRead_ = 0;
  bodyDone_ = !source_;
  bodyHeld_ = false;
  body_.clear();
  bodyOffset_ = 0;
  bodyError_ = {};
}

Result<size_t> Request::readSource(char* buffer, size_t size) {
  if (bodyDone_ || !source_) return {0, {}};
  // A declared length above the limit is refused before anything is read.
  if (ContentLength >= 0 && uint64_t(ContentLength) > bodyLimit_) return {0, BodyTooLarge()};
  // One byte beyond the limit is asked for, so an oversized body is told from one that ends there.
  uint64_t allowed = bodyLimit_ - std::min(bodyLimit_, bodyRead_) + 1;
  // With a limit of 10 and 10 bytes read, allowed is 1: if a byte arrives the total of 11 is too
  // large, if none does the body ended exactly at the limit.
  auto [n, err] = source_->Read(buffer, size_t(std::min<uint64_t>(size, allowed)));
  if (err) return {0, err};
  bodyRead_ += n;
  if (bodyRead_ > bodyLimit_) return {0, BodyTooLarge()};
  // Zero bytes mean the end for good, so callers must ask for at least one byte.
  if (n == 0) bodyDone_ = true;
  return {n, {}};
}

Result<size_t> Request::ReadBody(char* buffer, size_t size) {
  if (bodyHeld_) {
    size_t n = std::min(size, body_.size() - bodyOffset_);
    std::memcpy(buffer, body_.data() + bodyOffset_, n);
    bodyOffset_ += n;
    // The error that cut a held body short comes together with its last bytes, not after them: 5
    // bytes kept before a failure are returned as 5 plus the error.
    return {n, bodyOffset_ == body_.size() ? bodyError_ : Error()};
  }
  return readSource(buffer, size);
}

void Request::ReadBodyAsync(char* buffer, size_t size, std::function<void(Result<size_t>)> done) {
  // In these cases the answer needs no waiting, so done runs before this function returns; callers
  // must be ready for that.
  if (bodyHeld_ || bodyDone_ || !source_ || (ContentLength >= 0 && uint64_t(ContentLength) > bodyLimit_)) {
    return done(ReadBody(buffer, size));
  }
  uint64_t allowed = bodyLimit_ - std::min(bodyLimit_, bodyRead_) + 1;
  // The callback repeats the accounting of readSource and writes through this and buffer, so the
  // Request must neither be moved nor destroyed, and the buffer must stay valid, until done has
  // run.
  bool started = source_->ReadAsync(buffer, size_t(std::min<uint64_t>(size, allowed)), [this, done](Result<size_t> got) {
    auto [n, err] = got;
    if (err) return done({0, err});
    bodyRead_ += n;
    if (bodyRead_ > bodyLimit_) return done({0, BodyTooLarge()});
    if (n == 0) bodyDone_ = true;
    done({n, {}});
  });
  // false must mean that the source will not call back; otherwise done would run twice.
  if (!started) done(ReadBody(buffer, size));
}

const std::string& Request::Body() {
  if (bodyHeld_) return body_;
  // The flag is set before reading, so a failed read is not tried again. The loop must use
  // readSource, because ReadBody would now replay body_ instead of reading the source. On an error
  // the bytes received so far stay in body_ and bodyError_ tells that they are incomplete.
  bodyHeld_ = true;
  char chunk[16384];
  for (;;) {
    auto [n, err] = readSource(chunk, sizeof chunk);
    if (err) {
      bodyError_ = err;
      break;
    }
    if (n == 0) break;
    body_.append(chunk, n);
  }
  return body_;
}

// The view points into the string held by the Request and is valid only as long as that is. A
// partial body is not handed out: on an error the view is empty.
Result<std::string_view> ReadWholeBody(Request& r) {
  const std::string& body = r.Body();
  if (const Error& err = r.BodyError()) return {std::string_view(), err};
  return {body, Error()};
}

std::optional<uint64_t> Request::BodySize() const {
  // A declared length comes first, even if the body has not been read. Without one, a held body
  // that ended in an error has no known size.
  if (ContentLength >= 0) return uint64_t(ContentLength);
  if (bodyHeld_) return bodyError_ ? std::nullopt : std::optional<uint64_t>(body_.size());
  if (!source_) return 0;
  return source_->Size();
}

bool Request::FormInBody() const {
  if (Method != "POST" && Method != "PUT" && Method != "PATCH") return false;
  std::string type = mediaType(Header.Get("Content-Type"), nullptr);
  return type == "application/x-www-form-urlencoded" || type == "multipart/form-data";
}

Error Request::ParseForm() {
  // postForm_ being set marks the form as parsed, so an error is returned by the first call only.
  if (postForm_) return {};
  postForm_ = std::make_unique<Values>();
  Error first;
  if (FormInBody()) {
    std::string type = mediaType(Header.Get("Content-Type"), nullptr);
    // Only the urlencoded body is read here; a multipart body is left in the stream for
    // ParseMultipartForm.
    if (type == "application/x-www-form-urlencoded") {
      auto [body, bodyErr] = ReadWholeBody(*this);
      if (bodyErr) {
        first = bodyErr;
      } else {
        auto [values, err] = ParseQuery(body);
        *postForm_ = std::move(values);
        first = err;
      }
    }
  }
  form_ = std::make_unique<Values>(*postForm_);
  auto [query, queryErr] = ParseQuery(RawQuery);
  for (const auto& [key, values] : query.Map()) {
    for (const auto& v : values) form_->Add(key, v);
  }
  // An error from the body takes precedence over one from the query.
  if (!first) first = queryErr;
  return first;
}

Error Request::ParseMultipartForm(uint64_t maxMemory) {
  if (multipartParsed_) return multipartError_;
  multipartParsed_ = true;
  // This creates postForm_ and form_ before any of the failing returns below, which is why Form
  // and PostForm can dereference them whatever the outcome.
  Error formErr = ParseForm();
  std::vector<std::pair<std::string, std::string>> params;
  std::string type = mediaType(Header.Get("Content-Type"), &params);
  if (type != "multipart/form-data") {
    multipartError_ = Error("request Content-Type isn't multipart/form-data");
    return multipartError_;
  }
  std::string boundary = param(params, "boundary");
  if (boundary.empty()) {
    multipartError_ = Error("no multipart boundary param in Content-Type");
    return multipartError_;
  }
  const std::string dashBoundary = "--" + boundary;
  // The line break before a boundary belongs to the delimiter, not to the part's data. The first
  // boundary may have none before it and is searched with dashBoundary.
  const std::string delimiter = "\r\n--" + boundary;

  std::string buf;
  bool eof = false;
  std::vector<char> chunk(64 << 10);
  auto fill = [&]() -> Error {
    // The read that finds the end only sets eof, and the caller looks at the buffer once more; the
    // next call fails, so a truncated form cannot loop for ever.
    if (eof) return Error("multipart: unexpected EOF");
    auto [n, err] = ReadBody(chunk.data(), chunk.size());
    if (err) return err;
    if (n == 0) eof = true;
    buf.append(chunk.data(), n);
    return {};
  };
  auto fail = [&](Error err) {
    multipartError_ = std::move(err);
    return multipartError_;
  };

  // Preamble: up to and including the first boundary line.
  size_t start;
  while ((start = buf.find(dashBoundary)) == std::string::npos || buf.find("\r\n", start) == std::string::npos) {
    if (buf.size() > kMaxPartHeader) return fail(Error("multipart: boundary not found"));
    if (auto err = fill()) return fail(err);
  }
  size_t lineEnd = buf.find("\r\n", start);
  // "--" straight after the first boundary marks a form without parts.
  bool finished = buf.compare(start + dashBoundary.size(), 2, "--") == 0;
  buf.erase(0, lineEnd + 2);

  uint64_t memoryLeft = maxMemory;
  uint64_t valueBytes = 0;
  while (!finished) {
    size_t headerEnd;
    // Reads on until the blank line that ends the header is in the buffer, or until the part
    // starts with a line break, which means it has no header fields.
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos && !(buf.rfind("\r\n", 0) == 0)) {
      if (buf.size() > kMaxPartHeader) return fail(Error("multipart: part header too large"));
      if (auto err = fill()) return fail(err);
    }
    Headers partHeader;
    if (buf.rfind("\r\n", 0) == 0) {
      buf.erase(0, 2);  // a part without header fields
    } else {
      std::string_view block(buf.data(), headerEnd);
      while (!block.empty()) {
        size_t nl = block.find("\r\n");
        std::string_view line = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail(Error("multipart: malformed part header"));
        partHeader.Add(trimBlanks(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
      }
      buf.erase(0, headerEnd + 4);
    }
    std::vector<std::pair<std::string, std::string>> disposition;
    mediaType(partHeader.Get("Content-Disposition"), &disposition);
    std::string name = param(disposition, "name");
    // The presence of filename makes a file part, even when its value is empty; param could not
    // tell that from a missing one.
    bool isFile = std::any_of(disposition.begin(), disposition.end(),
                              [](const auto& p) { return p.first == "filename"; });

    FormFile file;
    std::string value;
    // Declared after file, so that on an early return the sink is destroyed first, while the
    // FormFile it refers to still exists.
    std::unique_ptr<partSink> sink;
    if (isFile) {
      file.FieldName = name;
      file.FileName = param(disposition, "filename");
      file.Header = partHeader;
      sink = std::make_unique<partSink>(file, memoryLeft);
    }
    auto emit = [&](std::string_view data) -> Error {
      if (sink) return sink->Write(data);
      valueBytes += data.size();
      if (valueBytes > kMaxValueBytes) return Error("multipart: message too large");
      value.append(data);
      return {};
    };
    for (;;) {
      size_t at = buf.find(delimiter);
      // The two bytes after the delimiter must be present too, as they tell the last boundary,
      // "--", from one that another part follows.
      if (at != std::string::npos && buf.size() >= at + delimiter.size() + 2) {
        if (auto err = emit(std::string_view(buf.data(), at))) return fail(err);
        buf.erase(0, at);
        finished = buf.compare(delimiter.size(), 2, "--") == 0;
        size_t next = buf.find("\r\n", delimiter.size());
        if (!finished && next == std::string::npos) {
          if (auto err = fill()) return fail(err);
          // The buffer now begins with the delimiter, so the next round finds it at 0 and emits an
          // empty piece, adding nothing to the part.
          continue;
        }
        // After the last boundary the rest of the buffer is dropped; otherwise the buffer is left
        // at the next part's header.
        buf.erase(0, finished ? buf.size() : next + 2);
        break;
      }
      // Everything but a tail that might begin a delimiter can go to the part.
      size_t keep = delimiter.size() + 2;
      if (at == std::string::npos && buf.size() > keep) {
        size_t out = buf.size() - keep;
        if (auto err = emit(std::string_view(buf.data(), out))) return fail(err);
        buf.erase(0, out);
      }
      if (auto err = fill()) return fail(err);
    }
    if (isFile) {
      // Keep must come before reset, or the sink's destructor would delete the file it has just
      // completed.
      sink->Keep();
      sink.reset();
      // Files with the same field name are gathered in one entry, in order of arrival; the entries
      // keep the order in which the names first appeared.
      auto it = std::find_if(files_.begin(), files_.end(), [&](const auto& p) { return p.first == name; });
      if (it == files_.end()) {
        files_.emplace_back(name, std::vector<FormFile>{});
        it = std::prev(files_.end());
      }
      it->second.push_back(std::move(file));
    } else {
      postForm_->Add(name, std::move(value));
    }
  }
  // Body values come before query values in the merged form.
  Values merged = *postForm_;
  // form_ was merged in ParseForm before the part values were known, so it is rebuilt here. If
  // parsing fails earlier, form_ keeps that first merge, while postForm_ and files_ may already
  // hold completed parts.
  auto query = ParseQuery(RawQuery).first;
  for (const auto& [key, values] : query.Map()) {
    for (const auto& v : values) merged.Add(key, v);
  }
  *form_ = std::move(merged);
  (void)formErr;
  return {};
}

const Values& Request::Form() {
  // The error is not returned here; a form that is not multipart also ends in one, yet its values
  // are there from ParseForm.
  ParseMultipartForm();
  return *form_;
}

const Values& Request::PostForm() {
  ParseMultipartForm();
  return *postForm_;
}

std::string Request::FormValue(const std::string& key) { return Form().Get(key); }

std::string Request::PostFormValue(const std::string& key) { return PostForm().Get(key); }

const std::vector<FormFile>& Request::FormFiles(const std::string& field) {
  // A static empty list, so that the returned reference stays valid when the field has no files.
  static const std::vector<FormFile> none;
  ParseMultipartForm();
  for (const auto& [name, files] : files_) {
    if (name == field) return files;
  }
  return none;
}

Result<const FormFile*> Request::FormFileFor(const std::string& field) {
  const auto& files = FormFiles(field);
  if (files.empty()) {
    // A failed parse is reported before a missing field. A file completed before the failure is
    // still returned without an error.
    if (multipartError_) return {nullptr, multipartError_};
    return {nullptr, Error("http: no such file")};
  }
  return {&files.front(), {}};
}

std::vector<Cookie> Request::Cookies() const { return ParseCookies(Header.Values("Cookie")); }

Result<Cookie> Request::CookieNamed(std::string_view name) const {
  // The cookie header is parsed anew on each call, so the match can be moved out of the temporary
  // list; with duplicates the first one wins.
  for (auto& c : Cookies()) {
    if (c.Name == name) return {std::move(c), {}};
  }
  return {Cookie{}, Error("http: named cookie not present")};
}

}  // namespace zelvoh::http
