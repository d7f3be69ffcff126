/*
 * Gathers helpers that name the place of a failure from the call stack, write JSON strings,
 * reshape text, build and compile target patterns, and read numbered folders, dated paths and
 * query values. The character-wise text helpers decode to runes and write them back, so a
 * malformed byte is replaced or dropped, not copied. Folder lookups build on one another: names
 * are read and sorted, then filtered by their leading number, then the largest is taken. Failures
 * come back as an error in the Result, or as an empty or fallback value where the signature has no
 * room for one.
 */
#include "com/core/utils.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "com/core/file_system.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utf8.h"
#include "http/request.h"
#include "http/router.h"

namespace zelvoh::com {

// ---- IdentifyPanic

namespace {

// One resolved stack frame; an empty function or file means that it is not known.
struct Frame {
  std::string function, file;
  int line = 0;
};

// libbacktrace reports trouble through a callback. Missing debug data is not fatal here: the
// frames stay empty and IdentifyPanic falls back to less precise answers.
void IgnoreError(void*, const char*, int) {}

backtrace_state* BacktraceState() {
  // Created once, since libbacktrace offers no way to free a state. The 1 allows use from several
  // threads. It may be null, so callers test it.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // The demangler returns a malloc'ed buffer, copied before it is freed. Names that are not
  // mangled C++, such as "main", fail here and are returned unchanged.
  if (status == 0 && out != nullptr) {
    std::string s(out);
    std::free(out);
    return s;
  }
  return name;
}

// Frames of the C++ run time and of the C library: what a failure passes through
// before it reaches the code that failed.
bool IsRunTimeFrame(const std::string& function) {
  // Compared with the start of the demangled name, so a short entry such as "abort" covers every
  // function whose name begins with it.
  static const char* const prefixes[] = {"__cxa", "__gxx", "_Unwind", "std::terminate", "__cxxabiv1", "__libc",
                                         "__sanitizer", "__asan", "__ubsan", "abort", "raise", "__pthread",
                                         "pthread_kill", "__GI_"};
  for (const char* p : prefixes) {
    if (HasPrefix(function, p)) return true;
  }
  return false;
}

}  // namespace

bool AppendJsonStringLiteral(std::string& out, std::string_view text) {
  // The length on entry, to which out is cut back if a bad sequence turns up after part of the
  // text was written.
  const size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // Plain characters are copied a run at a time.
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') run++;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      // The text ended with a plain run; going on would read p[n], past its end.
      if (i == n) break;
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // A valid multi-byte character is copied whole and unescaped; its length also carries i past
      // the continuation bytes.
      const size_t length = DecodeRuneAt(text, i).Length;
      if (length == 0) {
        out.resize(start);
        return false;
      }
      out.append(text.data() + i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return true;
}

// Must not be inlined: the return address taken below would then belong to an outer function and
// the search would start at the wrong frame.
__attribute__((noinline)) std::string IdentifyPanic() {
  void* pcs[24];
  int n = ::backtrace(pcs, 24);
  // Start at the caller's caller: just after the frame that returns into our caller
  // (instrumented builds may add frames of their own in front).
  void* intoCaller = __builtin_return_address(0);
  // Used when the return address is not among the captured ones: entry 0 is this function and
  // entry 1 its caller.
  int start = 2;
  for (int i = 0; i < n; i++) {
    if (pcs[i] == intoCaller) {
      start = i + 1;
      break;
    }
  }
  std::vector<uintptr_t> addresses;
  for (int i = start; i < n && addresses.size() < 16; i++) addresses.push_back(reinterpret_cast<uintptr_t>(pcs[i]));
  Frame noted;
  bool haveFunction = false, haveFile = false;
  for (uintptr_t pc : addresses) {
    std::vector<Frame> frames;  // inlined frames first
    auto onFrame = [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
      static_cast<std::vector<Frame>*>(data)->push_back(
          Frame{Demangle(function), file ? file : "", line});
      return 0;
    };
    // A captured address is where execution resumes after a call, which may already belong to the
    // next line or function; one less falls inside the call itself. The callback returns 0 so that
    // all inlined frames of the address are collected.
    if (BacktraceState()) backtrace_pcinfo(BacktraceState(), pc - 1, onFrame, IgnoreError, &frames);
    // Without line tables for the address, the symbol table still names the function.
    if (BacktraceState() && (frames.empty() || frames.back().function.empty())) {
      std::string symbol;
      auto onSymbol = [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
        if (name != nullptr) *static_cast<std::string*>(data) = Demangle(name);
      };
      backtrace_syminfo(BacktraceState(), pc - 1, onSymbol, IgnoreError, &symbol);
      if (!symbol.empty()) {
        if (frames.empty()) frames.push_back(Frame{});
        frames.back().function = symbol;
      }
    }
    bool stop = false;
    for (const auto& f : frames) {
      if (!f.function.empty()) {
        // Run-time frames are noted too but do not stop the search, so when nothing else has a
        // name the outermost of them is reported.
        noted = f;
        haveFunction = true;
        if (!IsRunTimeFrame(f.function)) {
          stop = true;
          break;
        }
      } else if (!f.file.empty() && !haveFunction) {
        // A file is only a stopgap: a function found later replaces it, and once a function is
        // noted no file can take its place.
        noted = f;
        haveFile = true;
      }
    }
    if (stop) break;
  }
  if (haveFunction) return fmt::format("{}:{}", noted.function, noted.line);
  if (haveFile) return fmt::format("{}:{}", noted.file, noted.line);
  std::vector<std::string> hex;
  for (uintptr_t pc : addresses) hex.push_back(fmt::format("{:x}", pc));
  return "pc:[" + JoinStrings(hex, " ") + "]";
}

// ---- Texts

std::string NormalizeString(std::string_view text) {
  std::vector<char32_t> runes;
  for (char32_t r : DecodeRunes(text)) {
    // Dropped before words are looked for, so a bad byte does not split a word: "a", 0xFF, "b"
    // becomes "Ab".
    if (r != ReplacementRune) runes.push_back(ToLowerRune(r));
  }
  // A letter starts a word at the beginning, after an ASCII character that is not a
  // letter, digit or "_", or after non-ASCII white space.
  char32_t prev = U' ';
  std::string out;
  out.reserve(text.size());
  for (char32_t r : runes) {
    bool boundary;
    if (prev < 0x80) {
      // "it's o_k 3d" becomes "It'S O_k 3d": the apostrophe starts a word, while "_" and a digit
      // do not.
      boundary = !((prev >= 'a' && prev <= 'z') || (prev >= 'A' && prev <= 'Z') || (prev >= '0' && prev <= '9') ||
                   prev == '_');
    } else {
      // Non-ASCII punctuation is not white space, so "a—b" becomes "A—b".
      boundary = IsSpaceRune(prev);
    }
    AppendRune(out, boundary ? ToTitleRune(r) : r);
    prev = r;
  }
  return out;
}

bool StringSliceContains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string SingularizeConsecutiveRune(std::string_view text, char32_t rune) {
  std::string out;
  out.reserve(text.size());
  bool lastWasRune = false;
  for (char32_t r : DecodeRunes(text)) {
    // Only the given rune is shortened: with "/", "aa//b" becomes "aa/b".
    if (r == rune && lastWasRune) continue;
    lastWasRune = r == rune;
    AppendRune(out, r);
  }
  return out;
}

std::string SubstringBefore(std::string_view text, char32_t rune) {
  std::string out;
  for (char32_t r : DecodeRunes(text)) {
    if (r == rune) break;
    AppendRune(out, r);
  }
  return out;
}

std::string NRune(uint64_t n, char32_t rune) {
  std::string one;
  AppendRune(one, rune);
  std::string out;
  out.reserve(one.size() * n);
  for (uint64_t i = 0; i < n; i++) out += one;
  return out;
}

bool ContainsHttpScheme(std::string_view text) {
  return text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos;
}

std::string TransposeStringFrom(std::string_view text, std::string_view first, std::string_view second) {
  // Byte position at which each character of the second alphabet begins.
  std::vector<std::pair<size_t, char32_t>> secondAt;
  {
    size_t pos = 0;
    for (char32_t r : DecodeRunes(second)) {
      secondAt.emplace_back(pos, r);
      std::string enc;
      AppendRune(enc, r);
      pos += enc.size();
    }
  }
  std::string out;
  out.reserve(text.size());
  for (char32_t r : DecodeRunes(text)) {
    std::string enc;
    AppendRune(enc, r);
    // Places are compared as UTF-8 byte offsets: with "abc" and "xyz", "b" is found at 1 and
    // becomes "y". A character absent from the first alphabet, or whose offset begins no character
    // of the second, is kept. If the first alphabet repeats a character, its first place counts.
    size_t at = first.find(enc);
    char32_t written = r;
    if (at != std::string_view::npos) {
      for (const auto& [pos, sr] : secondAt) {
        if (pos == at) {
          written = sr;
          break;
        }
      }
    }
    AppendRune(out, written);
  }
  return out;
}

// ---- Regular expressions

bool Regexps::MatchString(std::string_view text) const {
  // No expressions means no restriction, so an empty list accepts every text.
  if (list_.empty()) return true;
  for (const auto& re : list_) {
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return true;
  }
  return false;
}

Result<Regexps> CommaSeparatedTargetToRegexes(std::string_view target) {
  Regexps out;
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& part : SplitString(target, ",")) {
    // "*" by itself is not a valid RE2 expression, as it has nothing to repeat.
    std::string pattern = part == "*" ? ".*" : part;
    // RE2 objects cannot be copied; shared ownership lets copies of Regexps use the same compiled
    // expressions.
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) {
      // Check the error before using the list: if the first part fails the list is empty, and an
      // empty list matches everything.
      return {out, Error("Invalid regular expression: `" + part + "` error:" + re->error())};
    }
    out.Add(std::move(re));
  }
  return {out, Error()};
}

// g++ 12 warns -Wrestrict on the plain form here (a known false positive).
std::string ExactGidDidTarget(std::string_view gidDid) {
  // Quoting makes the dot literal and the anchors exclude longer ids: "acc.g1-d1" becomes
  // "^acc\.g1\-d1$".
  return std::string("^").append(RE2::QuoteMeta(gidDid)).append("$");
}

std::string WholeGroupsTarget(std::string_view gids) {
  std::string target;
  for (const auto& gid : SplitString(gids, ",")) {
    // The comma separates the patterns again for CommaSeparatedTargetToRegexes: "g1,g2" becomes
    // "^g1-,^g2-".
    if (!target.empty()) target += ",";
    // An empty id gives "^-", which no device matches. Appended piece by piece: g++ 12
    // takes a literal put before a temporary string for an overlapping copy (-Wrestrict).
    target.append("^").append(RE2::QuoteMeta(gid)).append("-");
  }
  return target;
}

// ---- Numbers for display

std::string MMSS(int64_t seconds) {
  int64_t inHour = seconds % 3600;
  // The remainder takes the sign of the dividend in C++, so -1 is moved to 3599 and shows as
  // "59:59". Whole hours are dropped: 3725 leaves 125, shown as "02:05".
  if (inHour < 0) inHour += 3600;
  return fmt::format("{:02d}:{:02d}", inHour / 60, inHour % 60);
}

std::string BytesToHumanReadableExpr(int64_t b) {
  // Negative values also end here and are shown in plain bytes, whatever their size.
  if (b < 1000) return fmt::format("{} B", b);
  static const char units[] = "kMGTPE";
  int64_t divisor = 1000;
  int unit = 0;
  // For 1500000 the first quotient is 1500, so the divisor grows to 1000000 and the result is "1.5
  // MB". The limit of 5 keeps unit inside the six letters and the divisor at 10^18, which fits
  // int64_t.
  while (b / divisor >= 1000 && unit < 5) {
    divisor *= 1000;
    unit++;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(b) / static_cast<double>(divisor), units[unit]);
}

void Sort(Int64Slice& list) { std::sort(list.begin(), list.end()); }
// Sorts from the largest down whatever the order before; it does not merely turn the list round.
void Reverse(Int64Slice& list) { std::sort(list.begin(), list.end(), std::greater<int64_t>()); }

// ---- Folders and dated paths

Result<std::vector<std::string>> SortedNamesIn(const std::string& folder) {
  auto [dir, err] = FS().Open(folder);
  if (err) return {{}, err};
  auto [entries, readErr] = dir.ReadDir();
  if (readErr) return {{}, readErr};
  std::vector<std::string> names;
  names.reserve(entries.size());
  // Names are converted before the sort, so the order is that of the plain names, not of the
  // stored ones.
  for (const auto& e : entries) names.push_back(FS().DeAdaptFileName(e.Name));
  std::sort(names.begin(), names.end());
  return {names, Error()};
}

std::vector<NumberedEntry> NumberedEntriesIn(const std::string& folder, int n) {
  auto [names, err] = SortedNamesIn(folder);
  std::vector<NumberedEntry> found;
  if (err) return found;
  for (const auto& name : names) {
    // A negative n turned into size_t would take the whole name, so it counts as 0. A name shorter
    // than n is used whole.
    std::string head = name.substr(0, static_cast<size_t>(std::max(n, 0)));
    auto [value, parseErr] = ParseInt64(head);
    // Names that do not start with a usable number are skipped silently: with n 4, "2023-a",
    // "2024-b" and "misc" leave 2024 and 2023.
    if (!parseErr && value > 0) found.push_back({value, head});
  }
  // Names came in byte order: the stable sort keeps the first of equal numbers first.
  std::stable_sort(found.begin(), found.end(),
                   [](const NumberedEntry& a, const NumberedEntry& b) { return a.Number > b.Number; });
  return found;
}

std::pair<int64_t, std::string> MostRecentFolderOfFileIn(const std::string& folder, int n) {
  auto found = NumberedEntriesIn(folder, n);
  // A 0 cannot be mistaken for an entry, because only numbers above 0 are kept.
  if (found.empty()) return {0, ""};
  return {found.front().Number, found.front().Head};
}

namespace {

const char* DaysInMonth(int64_t year, int64_t month) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return "31";
    case 4: case 6: case 9: case 11:
      return "30";
    case 2:
      // Gregorian leap years: 2024 and 2000 give "29", 1900 gives "28".
      return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? "29" : "28";
    default:
      return "";
  }
}

}  // namespace

PreviousMonth PreviousMonthIn(std::string_view path) {
  auto segments = SplitString(path, "/");
  // Year and month are counted from the end of the path, with one last part after them, so at
  // least three segments are needed.
  if (segments.size() < 3) return {};
  const std::string& yearSeg = segments[segments.size() - 3];
  const std::string& monthSeg = segments[segments.size() - 2];
  // Only the first four characters of the year segment and two of the month's are read, so "03-x"
  // still counts as month 3.
  auto [year, yErr] = ParseInt64(yearSeg.substr(0, 4));
  auto [month, mErr] = ParseInt64(monthSeg.substr(0, 2));
  if (yErr || mErr) return {};
  // January goes back to December of the year before: 2022 and 01 give "2021" and "12". A month of
  // 0 or less is handled the same way.
  if (month < 2) {
    month = 12;
    year--;
  } else {
    month--;
  }
  const char* days = DaysInMonth(year, month);
  std::vector<std::string> leading(segments.begin(), segments.end() - 3);
  return {fmt::format("{:02d}", year), fmt::format("{:02d}", month), days, JoinStrings(leading, "/")};
}

// ---- Requests

std::string RootComponentOf(std::string_view path) {
  // The second of the "/"-separated parts.
  size_t first = path.find('/');
  if (first == std::string_view::npos) return std::string();
  // What stands before the first "/" is passed over, so "fleets/x" without a leading slash gives
  // "x". If no further "/" follows, the rest is taken whole.
  std::string_view rest = path.substr(first + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string RootComponent(const http::Request& r) { return RootComponentOf(r.Path); }

std::string StringFrom(const http::Request& r, const std::string& key, std::string_view fallback) {
  std::string v = r.Query().Get(key);
  // An empty value counts as no value and gives the fallback.
  return v.empty() ? std::string(fallback) : v;
}

Result<double> ParseFloatText(std::string_view text) {
  const std::string v(text);
  // strtod would skip leading blanks, so they are refused first. The cast matters: isspace is
  // undefined for negative char values.
  if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return {0, Errorf("invalid number {:?}", v)};
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // taken for its own.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // strtod stops at the first character it cannot use: "1.5x" leaves end on the "x" and is
  // refused.
  if (end != v.c_str() + v.size()) return {0, Errorf("invalid number {:?}", v)};
  if (errno == ERANGE) return {0, Errorf("number out of range {:?}", v)};
  return {d, Error()};
}

Result<double> FloatFrom(const http::Request& r, const std::string& key, double fallback) {
  auto [d, err] = ParseFloatText(r.Query().Get(key));
  // Fallback and error come back together, so the caller can use the one or report the other. An
  // empty value lands here too, as ParseFloatText refuses empty text.
  if (err) return {fallback, err};
  return {d, Error()};
}

Result<int64_t> IntFrom(const http::Request& r, const std::string& key, int64_t fallback) {
  auto [v, err] = ParseInt64(r.Query().Get(key));
  if (err) return {fallback, err};
  return {v, Error()};
}

bool BoolFrom(const http::Request& r, const std::string& key) {
  std::string v = ToLowerUnicode(r.Query().Get(key));
  // Any other value means false, "1" included; case does not matter.
  return v == "on" || v == "yes" || v == "true";
}

std::string GetParamTruncatingQueryString(const http::Params& params, std::string_view key) {
  return SubstringBefore(params.ByName(key), U'?');
}

}  // namespace zelvoh::com
