/*
 * Cleans, checks and joins paths so that a name from outside cannot lead out of its folder. The
 * lexical side rests on CleanPath: IsInside compares two cleaned paths, and the two Join functions
 * check their input, join, clean and then ask IsInside about the result. ResolvesInside goes to
 * the disk instead, follows links, and hands the real path to the same IsInside. Failures come
 * back as Error values whose texts show the refused name through QuoteText.
 */
#include "com/core/safe_path.h"

#include "com/core/file_system.h"
#include "com/core/utf8.h"

#include <filesystem>

#include <vector>

namespace zelvoh::com {

namespace {

// Whether CleanPath would give the path back unchanged: no empty, "." or ".." element
// and no trailing "/" ("/" itself is clean). Saves building the path again on the
// common case, repository paths checked by the thousand.
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  // The leading "/" is stepped over, or it would count as an empty element; in "//a" the second
  // one still does.
  size_t i = path.front() == '/' ? 1 : 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // A trailing "/" is caught here too: after the "a" of "/a/" the next part is empty.
    if (part.empty() || part == "." || part == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

// For a clean path the view points into the caller's own text, so that text must outlive the view
// as well.
std::string_view CleanPathView(std::string_view path, std::string& buffer) {
  if (isClean(path)) return path;
  buffer = CleanPath(path);
  return buffer;
}

// Keeps a stack of elements that ".." pops. "/a/./b/../../../c" pushes a and b, pops both, drops
// the third ".." at the root and gives "/c"; the relative "a/../../c" has nothing left to pop and
// gives "../c".
std::string CleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept is no folder name to cancel, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached by relative paths that cancel out, such as "a/.."; a rooted one still holds its "/".
  if (out.empty()) return ".";
  return out;
}

Error CheckPathPart(std::string_view part) {
  if (part.empty()) return Error("invalid path part: empty");
  // The length 3 is given because the view would otherwise end at the NUL byte and not search for
  // it.
  if (part == "." || part == ".." || part.find_first_of(std::string_view("/\\\0", 3)) !=
                                         std::string_view::npos) {
    return Error("invalid path part: " + QuoteText(part));
  }
  return {};
}

// Changes single bytes and leaves those from 0x80 up alone, so UTF-8 names survive. "a/b" becomes
// "a_b" and "..." becomes "._.", since the third dot follows a "_".
std::string SafePathPart(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unsafe = c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
    // A second dot right after a first one would form "..".
    if (c == '.' && !out.empty() && out.back() == '.') {
      out += '_';
      continue;
    }
    out += unsafe ? '_' : ch;
  }
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  if (out.empty()) out.assign(1, '_');
  return out;
}

Error CheckIdName(std::string_view id) {
  if (auto err = CheckPathPart(id)) return err;
  // CheckPathPart has refused the empty id, so front() is valid here.
  if (id.front() == '.') return Error("invalid id: " + QuoteText(id) + " begins with \".\"");
  return {};
}

Error CheckNewIdName(std::string_view id) {
  if (auto err = CheckIdName(id)) return err;
  if (id.find('-') != std::string_view::npos) return Error("invalid id: " + QuoteText(id) + " holds \"-\"");
  return {};
}

Error CheckRelativePath(std::string_view relative) {
  if (relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return Error("invalid relative path: " + QuoteText(relative));
  }
  size_t i = 0;
  // Parts are compared whole: "a..b" passes, while "a/../b" is refused although it would stay
  // inside. With "<=" the empty part after a final "/" is visited too, and the loop ends once i is
  // size + 1.
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    if (relative.substr(i, j - i) == "..") {
      return Error("invalid relative path: " + QuoteText(relative));
    }
    i = j + 1;
  }
  return {};
}

bool IsInside(std::string_view path, std::string_view root) {
  // Two buffers, because both views are in use at the same time.
  std::string pBuffer, rBuffer;
  const std::string_view p = CleanPathView(path, pBuffer);
  const std::string_view r = CleanPathView(root, rBuffer);
  if (p == r) return true;
  // The root "/" already ends in the separator, so the general test below would look for a second
  // one and refuse "/a".
  if (r == "/") return p.front() == '/';
  // A relative root "." holds each relative path that does not climb out through a leading "..".
  if (r == ".") return p.front() != '/' && p != ".." && p.rfind("../", 0) != 0;
  // For the root "/repo" the byte at index 5 decides: it is "/" in "/repo/x" but "X" in "/repoX".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Climbs from the path to the nearest entry that resolves, collecting the names passed in rest.
// For "/repo/new/f" with only "/repo" on disk, rest becomes "new/f" and is put back behind the
// real path of "/repo" before the comparison. A root that cannot be resolved gives false.
bool ResolvesInside(std::string_view path, std::string_view root) {
  std::error_code ec;
  std::filesystem::path realRoot = std::filesystem::canonical(std::filesystem::path(root), ec);
  if (ec) return false;
  std::filesystem::path existing = std::filesystem::absolute(std::filesystem::path(path), ec);
  std::filesystem::path rest;
  for (;;) {
    auto real = std::filesystem::canonical(existing, ec);
    // Joining with an empty rest leaves a trailing "/", which CleanPath removes.
    if (!ec) return IsInside(CleanPath((real / rest).string()), realRoot.string());
    // An entry that is there but does not resolve (a dangling link, a loop) leads
    // nowhere we can check: a file written through it would land anywhere.
    if (std::filesystem::symlink_status(existing, ec).type() != std::filesystem::file_type::not_found && !ec) {
      return false;
    }
    // The top of the tree is reached and there is no parent left to try.
    if (!existing.has_relative_path()) return false;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
}

bool StoredPathResolvesInside(const std::string& path, const std::string& root) {
  return ResolvesInside(FS().AdaptPath(path), FS().AdaptPath(root));
}

// The added "/" may double a leading one: "/a/b" under "/repo" is joined as "/repo//a/b" and
// cleaned to "/repo/a/b".
Result<std::string> JoinUnder(std::string_view root, std::string_view relative) {
  if (auto err = CheckRelativePath(relative)) return {std::string(), err};
  std::string joined(root);
  joined.push_back('/');
  joined.append(relative);
  std::string cleaned = CleanPath(joined);
  if (!IsInside(cleaned, root)) {
    return {std::string(), Error("path leaves its folder: " + QuoteText(relative))};
  }
  return {cleaned, {}};
}

Result<std::string> JoinPartsUnder(std::string_view root,
                                   std::initializer_list<std::string_view> parts) {
  std::string joined(root);
  for (std::string_view part : parts) {
    // Each part is checked before it is joined; as it can hold no separator, it adds exactly one
    // component.
    if (auto err = CheckPathPart(part)) return {std::string(), err};
    joined.push_back('/');
    joined.append(part);
  }
  std::string cleaned = CleanPath(joined);
  if (!IsInside(cleaned, root)) {
    return {std::string(), Error("path leaves its folder: " + QuoteText(joined))};
  }
  return {cleaned, {}};
}

std::string QuoteText(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      default: break;
    }
    // Control bytes without a short form are written as two hex digits, high half first: 0x1B
    // gives \x1b.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    const size_t n = DecodeRuneAt(text, i).Length;
    // Length 0 marks a byte that starts no valid character. Only that byte is escaped and passed,
    // so the loop always moves on and decoding resumes at the next one.
    if (n == 0) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace zelvoh::com
