/*
 * Holds what writers and streams share unless they override it, and the helpers that build common
 * answers. The defaults work through the virtual Write and Send, or return null to say that an
 * answer cannot outlive its handler. The helpers set their headers before WriteHeader, because
 * changes after the header block went out have no effect.
 */
#include "http/response_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "http/request.h"
#include "http/url.h"

namespace zelvoh::http {

// Copies the range through a buffer of at most 256 KiB: 600 KiB takes at least three reads (256,
// 256 and 88). pread leaves the descriptor's own position alone. On an error, earlier pieces may
// already have been written.
Error ResponseWriter::WriteFile(int fd, uint64_t offset, uint64_t length) {
  std::vector<char> buffer(std::min<uint64_t>(length, 256 << 10));
  while (length > 0) {
    ssize_t n = ::pread(fd, buffer.data(), std::min<uint64_t>(length, buffer.size()), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read: {}", std::strerror(errno));
    // The file is shorter than the caller promised; without this return `length` would never
    // shrink and the loop would not end.
    if (n == 0) return Error("read: unexpected end of file");
    if (auto err = Write(std::string_view(buffer.data(), size_t(n)))) return err;
    offset += uint64_t(n);
    length -= uint64_t(n);
  }
  return {};
}

// Copies even shared pieces, as one Send takes a single run of bytes; `own` is ignored where
// `shared` is set.
bool ResponseStream::SendPieces(std::span<const WritePiece> pieces) {
  std::string joined;
  for (const auto& piece : pieces) joined += piece.shared ? std::string_view(*piece.shared) : piece.own;
  return Send(joined);
}

bool ResponseStream::RunOnWriter(std::function<void()> task) {
  task();
  return true;
}

// Null makes the caller answer within the handler, as ReverseProxy::ServeHTTP does by turning to
// serveWaiting.
std::shared_ptr<ResponseStream> ResponseWriter::Detach(size_t) { return nullptr; }

std::shared_ptr<void> ResponseWriter::Park() { return nullptr; }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not match this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { HttpError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string target(url);
  bool absolute = target.find("://") != std::string::npos || target.rfind("//", 0) == 0;
  if (!absolute && (target.empty() || target.front() != '/')) {
    // Relative to the request's folder.
    std::string dir = r.Path.substr(0, r.Path.rfind('/') + 1);
    std::string query;
    // The query is set aside so that CleanPath works on the path alone. From "/a/b", "c/?x=1"
    // becomes folder "/a/", path "c/" and query "?x=1", and ends as "/a/c/?x=1".
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(dir + target);
    // Puts back a final slash that the cleaning dropped, as "/a/c/" and "/a/c" may be different
    // routes.
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  w.Header().Set("Location", target);
  if (r.Method == "GET" || r.Method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.Method == "GET") {
    // The target goes into a quoted HTML attribute, where a raw quote or angle bracket could end
    // it early; the Location header carries it unescaped.
    std::string escaped;
    for (char c : target) {
      switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
      }
    }
    w.Write("<a href=\"" + escaped + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

bool SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string line = cookie.String();
  if (line.empty()) return false;
  // Add, not Set: each cookie needs its own header line, and Set would replace those added before.
  w.Header().Add("Set-Cookie", line);
  return true;
}

}  // namespace zelvoh::http
