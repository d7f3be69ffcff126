#pragma once
// Small shared operations: JSON and base64 text forms, target patterns, sizes and
// durations for display, numbered folders, dated paths and character-wise text helpers.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/encoding.h"
#include "com/core/error.h"

namespace re2 {
class RE2;
}

namespace zelvoh::http {
class Request;
class Params;
}  // namespace zelvoh::http

namespace zelvoh::com {

// Where a fatal error arose: the first frame of the caller's caller that is not the
// language run time's own, as "function:line" (the file when the function is unknown),
// or "pc:[addresses]" when nothing is known.
std::string IdentifyPanic();

// A text as a JSON string literal, as the JSON library writes it (UTF-8 kept, control
// characters escaped); false, with nothing appended, when the text is not valid UTF-8.
bool AppendJsonStringLiteral(std::string& out, std::string_view text);

// The value's JSON text; "{}" when it cannot be encoded.
template <typename T>
std::string JSON(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Texts are written directly: queue payloads quote thousands of them.
    std::string out;
    if (AppendJsonStringLiteral(out, std::string_view(value))) return out;
  }
  try {
    if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
      return nlohmann::ordered_json(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
      return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  } catch (const std::exception&) {
    return "{}";
  }
}
template <typename T>
std::string BtoAJson(const T& value) {
  return Btoa(JSON(value));
}

// Lower-cased, then the first letter of each word in title case; U+FFFD removed.
std::string NormalizeString(std::string_view text);

// Compiled regular expressions (RE2 syntax, unanchored search).
class Regexps {
 public:
  // True when there is no expression, or when one matches somewhere in the text.
  bool MatchString(std::string_view text) const;
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  void Add(std::shared_ptr<const re2::RE2> re) { list_.push_back(std::move(re)); }

 private:
  std::vector<std::shared_ptr<const re2::RE2>> list_;
};

// Each ","-separated part compiled ("*" alone stands for ".*"); stops at the first part
// that does not compile, with what was compiled before it.
Result<Regexps> CommaSeparatedTargetToRegexes(std::string_view target);
// Targets of that form built from plain ids, so that nothing in an id acts as a pattern:
// exactly the device "gid-did"; the devices of each ","-separated group id, whole (the
// device's "gid-did" begins with the id and "-", so "acc.g1" never selects "acc.g10-d").
std::string ExactGidDidTarget(std::string_view gidDid);
std::string WholeGroupsTarget(std::string_view gids);

// Minutes and seconds within the hour, "mm:ss"; negative values count back from the hour.
std::string MMSS(int64_t seconds);
// "999 B", "1.5 kB", "1.0 MB"... in powers of 1000.
std::string BytesToHumanReadableExpr(int64_t bytes);

using Int64Slice = std::vector<int64_t>;
void Sort(Int64Slice& list);     // ascending
void Reverse(Int64Slice& list);  // descending

// The plain names of the folder's entries (read through FS), in byte order.
Result<std::vector<std::string>> SortedNamesIn(const std::string& folder);

struct NumberedEntry {
  int64_t Number = 0;
  std::string Head;  // the first n characters of the name
};
// The entries whose first n characters read as a number above 0, largest first; among
// equal numbers the first in name order comes first. Empty when the folder cannot be read.
std::vector<NumberedEntry> NumberedEntriesIn(const std::string& folder, int n);

// The entry of the folder whose first n characters read as the largest number above 0:
// that number and those characters; 0 and "" when there is none or the folder cannot be read.
std::pair<int64_t, std::string> MostRecentFolderOfFileIn(const std::string& folder, int n);

struct PreviousMonth {
  std::string Year, Month, Days, Leading;
};
// For ".../2022/03/15": "2022", "02", "28" and "..."; four empty texts when the path
// does not end with year, month and a last part.
PreviousMonth PreviousMonthIn(std::string_view path);

// The first segment of the request path ("fleets" for "/fleets/subscribe/x").
std::string RootComponent(const http::Request& r);
std::string RootComponentOf(std::string_view path);

// Query values of a request.
std::string StringFrom(const http::Request& r, const std::string& key, std::string_view fallback);
Result<double> FloatFrom(const http::Request& r, const std::string& key, double fallback);
// A decimal number that is the whole text (no blank before it, nothing after it).
Result<double> ParseFloatText(std::string_view text);
Result<int64_t> IntFrom(const http::Request& r, const std::string& key, int64_t fallback);
bool BoolFrom(const http::Request& r, const std::string& key);
// The route parameter, cut before its first "?".
std::string GetParamTruncatingQueryString(const http::Params& params, std::string_view key);

bool StringSliceContains(const std::vector<std::string>& list, std::string_view text);
// Every run of the character shortened to one.
std::string SingularizeConsecutiveRune(std::string_view text, char32_t rune);
// The text before the first occurrence of the character; all of it when there is none.
std::string SubstringBefore(std::string_view text, char32_t rune);
std::string NRune(uint64_t n, char32_t rune);
bool ContainsHttpScheme(std::string_view text);
// Each character of the first alphabet replaced by the one at the same place in the second.
std::string TransposeStringFrom(std::string_view text, std::string_view first, std::string_view second);

}  // namespace zelvoh::com
