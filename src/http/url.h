#pragma once
// Percent-encoding, query values and URL parsing.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvoh::http {

// Query component form: blank as "+", everything but unreserved characters escaped.
std::string QueryEscape(std::string_view text);
// Path segment form: blank as "%20".
std::string PathEscape(std::string_view text);
// A whole path with each segment escaped and the slashes kept.
std::string EscapePath(std::string_view path);
// Reverses QueryEscape ("+" becomes a blank); malformed escapes are an error.
Result<std::string> QueryUnescape(std::string_view text);
// Reverses PathEscape ("+" stays).
Result<std::string> PathUnescape(std::string_view text);

// Query or form values: keys kept sorted, each with its values in arrival order.
class Values {
 public:
  std::string Get(const std::string& key) const;  // first value or ""
  const std::vector<std::string>* All(const std::string& key) const;
  bool Has(const std::string& key) const { return map_.count(key) != 0; }
  void Set(const std::string& key, std::string value);
  void Add(const std::string& key, std::string value);
  void Del(const std::string& key) { map_.erase(key); }
  bool Empty() const { return map_.empty(); }
  // "a=1&b=x+y", keys sorted.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& Map() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

// Parses "a=1&b=2". Pairs that do not decode are skipped; the first such failure is returned.
Result<Values> ParseQuery(std::string_view query);

struct Url {
  std::string Scheme;    // "http"
  std::string User;      // user info as written, without "@"
  std::string Host;      // "example.com:8080"
  std::string Path;      // decoded
  std::string RawPath;   // as written
  std::string RawQuery;  // without "?"
  std::string Fragment;

  std::string Hostname() const;  // host without port or brackets
  std::string Port() const;      // "" when absent
  // scheme://host + escaped path + ?query
  std::string String() const;
  // Path and query as sent in a request line.
  std::string RequestUri() const;
};

// Accepts absolute URLs ("http://h:1/p?q") and references ("/p?q").
Result<Url> ParseUrl(std::string_view text);

enum class UserInfo { Refused, Allowed };
// An absolute "http" or "https" address with a host, no blank or double quote anywhere
// (it is written into texts that other programs cut up), and no user part unless
// allowed (a proxy's credentials).
Error CheckHttpAddress(std::string_view text, UserInfo user = UserInfo::Refused);

// Removes "." and ".." segments and repeated slashes; keeps a trailing slash; always rooted.
std::string CleanPath(std::string_view path);

// Whether a request path holds a ".." segment (between "/" or "\"): one that would climb
// out of the folder it names.
bool HasDotDotSegment(std::string_view path);

}  // namespace zelvoh::http
