/*
 * Turns URL, path and query text into parts and back. One escape and one unescape routine serve
 * both the query and the path form, and a flag picks how blanks, "+" and some punctuation are
 * treated. ParseUrl cuts pieces off in a fixed order (fragment, scheme, query, authority) and
 * decodes what is left as the path, so a delimiter inside a piece already cut off is not taken for
 * another. Url then rebuilds text from those parts, and CheckHttpAddress adds its stricter rules
 * on top of ParseUrl. Malformed input comes back as an Error beside the result.
 */
#include "http/url.h"

#include <cctype>

#include "http/host_port.h"

namespace zelvoh::http {
namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Gives -1 for any other character, which unescape tests before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "/" and "%" are escaped in both forms: "a/b" becomes "a%2Fb", so a path of several segments goes
// through EscapePath, and text escaped twice changes again ("%20" to "%2520").
std::string escape(std::string_view text, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned because isalnum is undefined for a negative char, and because c >>
  // 4 must stay an index from 0 to 15.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(char(c));
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == '!' ||
                          c == '\'' || c == '(' || c == ')' || c == '*' || c == ',' || c == ';')) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: in "%4" i + 2 equals the size and the escape is refused, while
      // "%41" passes and gives "A". The substr below stops at the end of the text by itself.
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        std::string bad(text.substr(i, 3));
        return {"", Errorf("invalid URL escape \"{}\"", bad)};
      }
      out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {out, {}};
}

}  // namespace

std::string QueryEscape(std::string_view text) { return escape(text, true); }
std::string PathEscape(std::string_view text) { return escape(text, false); }
std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  // "/a b/" is taken as "", "a b" and "", which gives "/a%20b/": the empty segments keep the
  // leading and trailing slashes.
  for (;;) {
    size_t slash = path.find('/', start);
    out += PathEscape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }
Result<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

std::string Values::Get(const std::string& key) const {
  auto it = map_.find(key);
  // A missing key and an empty value both read as ""; All tells them apart with its nullptr.
  return it == map_.end() || it->second.empty() ? "" : it->second.front();
}

const std::vector<std::string>* Values::All(const std::string& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void Values::Set(const std::string& key, std::string value) { map_[key] = {std::move(value)}; }
void Values::Add(const std::string& key, std::string value) { map_[key].push_back(std::move(value)); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    for (const auto& value : values) {
      // Once a pair is in, out holds at least its "=", so this test works even after an empty key
      // with an empty value.
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Pairs are cut before they are decoded, so an escaped "&" stays inside its value: "a=1%262"
    // is one pair with the value "1&2".
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    // Only the first "=" splits: "a=b=c" gives "b=c" for "a". Without one, npos makes the whole
    // pair the key, and its value is empty.
    auto [key, keyErr] = QueryUnescape(pair.substr(0, eq));
    auto [value, valueErr] =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (keyErr || valueErr) {
      if (!first) first = keyErr ? keyErr : valueErr;
      continue;
    }
    values.Add(key, std::move(value));
  }
  return {std::move(values), first};
}

std::string Url::Hostname() const { return HostOf(Host); }

std::string Url::Port() const { return SplitHostPort(Host).first.Port; }

std::string Url::RequestUri() const {
  std::string out = RawPath.empty() ? (Path.empty() ? "/" : Path) : RawPath;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Host.empty() || !Scheme.empty()) {
    out += "//";
    if (!User.empty()) out += User + "@";
    out += Host;
  }
  out += RawPath.empty() ? Path : RawPath;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Error CheckHttpAddress(std::string_view text, UserInfo user) {
  auto [url, err] = ParseUrl(text);
  if (err) return err;
  if ((url.Scheme != "http" && url.Scheme != "https") || url.Hostname().empty() ||
      (user == UserInfo::Refused && !url.User.empty()) ||
      text.find_first_of(" \"") != std::string_view::npos) {
    return Errorf("not an http or https address: {:?}", std::string(text));
  }
  return Error();
}

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  for (unsigned char c : text) {
    // RawPath and RawQuery go into the request line as written, where a line break would end it
    // early. An escaped one ("%0A") passes here and is decoded into Path alone.
    if (c < 0x20 || c == 0x7f) return {Url{}, Errorf("parse \"{}\": invalid control character in URL", text)};
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, digits, "+-." before ":", beginning with a letter.
  size_t colon = rest.find(':');
  // "/p:q" and "a/b:c" have no scheme and stay paths, but "h:80/p" reads as scheme "h" with path
  // "80/p": a host needs "//" before it.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool isScheme = true;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = rest[i];
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') isScheme = false;
    }
    if (isScheme) {
      for (size_t i = 0; i < colon; ++i) url.Scheme.push_back(char(std::tolower(static_cast<unsigned char>(rest[i]))));
      rest = rest.substr(colon + 1);
    }
  } else if (colon == 0) {
    return {Url{}, Errorf("parse \"{}\": missing protocol scheme", text)};
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user part, so "a@b@h" gives user "a@b" and host "h". The character
    // check below then covers the host and port only.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    for (unsigned char c : authority) {
      if (c == ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\') {
        return {Url{}, Errorf("parse \"{}\": invalid character in host name", text)};
      }
    }
    url.Host = std::string(authority);
    // A URL may end its host with an empty port ("h:"); any other bad port is refused.
    if (auto [hostPort, hostErr] = SplitHostPort(url.Host); hostErr && !url.Host.ends_with(':')) {
      return {Url{}, Errorf("parse \"{}\": {}", text, hostErr)};
    }
  }
  auto [path, err] = PathUnescape(rest);
  if (err) return {Url{}, Errorf("parse \"{}\": {}", text, err)};
  url.Path = std::move(path);
  // RawPath is kept only where decoding changed something: "/a%20b" gives Path "/a b" and RawPath
  // "/a%20b", while "/a" leaves RawPath empty.
  if (url.Path != rest) url.RawPath = std::string(rest);
  return {std::move(url), {}};
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    // ".." drops the segment before it and does nothing at the root: "/a/./b/../c" gives "/a/c",
    // and "/../x" gives "/x".
    if (segment == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    i = slash + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  // A final "." or ".." names a folder, so it leaves a slash as well: "/a/b/.." gives "/a/".
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  if (trailing && out != "/") out.push_back('/');
  return out;
}

// Only a whole segment counts: "a..b" and "..." do not. Escapes are not undone here, so the answer
// is about the text exactly as passed.
bool HasDotDotSegment(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t sep = path.find_first_of("/\\", start);
    std::string_view segment = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (segment == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

}  // namespace zelvoh::http
