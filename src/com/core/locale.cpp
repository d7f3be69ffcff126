/*
 * Reads translation files into one table per locale and answers lookups from them. Loading parses
 * each file line by line, then merges its entries into the locale's table; a lookup tries the
 * asked locale, then the default one, then gives back the key. One shared mutex guards the tables:
 * loading holds it exclusively, reads share it, and the unsafe methods rely on their caller's
 * lock.
 */
#include "com/core/locale.h"

#include <mutex>

#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"

namespace zelvoh::com {

namespace {

// Counts the line feed: 65535 bytes and a feed pass, while 65536 bytes pass only on a last line
// without one.
constexpr size_t kMaxLineWithFeed = 65536;

bool IsBlank(std::string_view line) {
  for (char32_t r : DecodeRunes(line)) {
    if (!IsSpaceRune(r)) return false;
  }
  return true;
}

bool IsComment(std::string_view line) {
  return line.size() >= 2 && (HasPrefix(line, "//") || HasPrefix(line, "/*") || HasSuffix(line, "*/"));
}

}  // namespace

bool IsValidLocale(std::string_view locale) {
  if (locale == "*" || locale.size() == 2) return true;
  auto parts = SplitString(locale, "_");
  return parts.size() == 2 && parts[0].size() == 2;
}

std::pair<std::string, std::string> SplitLocale(std::string_view locale) {
  auto parts = SplitString(locale, "_");
  return {parts[0], parts.size() > 1 ? parts[1] : std::string()};
}

std::string LocaleLang(std::string_view locale) { return SplitLocale(locale).first; }
std::string LocaleRegion(std::string_view locale) { return SplitLocale(locale).second; }

Result<StringTable> LoadStringFile(const std::string& path, bool decode) {
  StringTable table;
  auto [content, err] = FS().ReadFile(path);
  if (err) return {table, err};
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t feed = rest.find('\n');
    bool hasFeed = feed != std::string_view::npos;
    std::string_view line = hasFeed ? rest.substr(0, feed) : rest;
    rest = hasFeed ? rest.substr(feed + 1) : std::string_view();
    // An over-long line ends the reading: say so rather than return half a file as whole.
    if (line.size() + (hasFeed ? 1 : 0) > kMaxLineWithFeed) {
      return {table, Errorf("string entry longer than {} bytes in {}", kMaxLineWithFeed, BaseName(path))};
    }
    // Dropped before the split, so that CRLF line ends don't leave a '\r' on each text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IsBlank(line) || IsComment(line)) continue;
    auto pieces = SplitString(line, " = ");
    // Just one " = " may stand in a line: "a = b = c" gives three pieces and ends the reading,
    // with the entries before it still returned.
    if (pieces.size() != 2) return {table, Error("invalid string entry:\"" + std::string(line) + "\"")};
    std::string& key = pieces[0];
    std::string text = std::move(pieces[1]);
    if (table.count(key)) LogLine(fmt::format("❓ Duplicated key \"{}\" in the same bundle: {}", key, BaseName(path)));
    if (decode) {
      auto [decoded, decodeErr] = Atob(text);
      if (!decodeErr) text = std::move(decoded);
    }
    // Within one file, the last of repeated keys wins.
    table[key] = std::move(text);
  }
  return {table, Error()};
}

std::string Locales::unsafeLocalize(std::string_view key, std::string_view locale) const {
  auto table = Values.find(locale);
  if (table != Values.end()) {
    auto it = table->second.find(std::string(key));
    if (it != table->second.end()) return it->second;
  }
  // The recursion goes one level at most: the second call has locale equal to Default and stops
  // here.
  if (locale == Default) return std::string(key);
  return unsafeLocalize(key, Default);
}

std::string Locales::Localize(std::string_view key, std::string_view locale) const {
  std::shared_lock lock(mu);
  return unsafeLocalize(key, locale);
}

Error Locales::unsafeLoadFromStringsFile(const std::string& bundle, const Locale& locale,
                                         const std::string& localesFolder) {
  // Made before the file is read, so HasTable is true for the locale even when the load fails.
  StringTable& table = Values[locale];
  auto [entries, err] = LoadStringFile(localesFolder + "/" + bundle + "_" + locale + ".strings", false);
  for (auto& [key, text] : entries) {
    // Across bundles the first one loaded wins, unlike within a single file, so the order of
    // bundles matters.
    if (table.count(key)) {
      LogLine(fmt::format("❓ Duplicated key \"{}\", last occurence in bundle: {}_{}.strings", key, bundle, locale));
      continue;
    }
    table.emplace(key, std::move(text));
  }
  return err;
}

void Locales::LoadFromStringsFiles(const std::vector<std::string>& bundles, const std::vector<Locale>& locales,
                                   const std::string& localesFolder) {
  // Held while all the files are read, so lookups wait until the whole load is over.
  std::unique_lock lock(mu);
  for (const auto& locale : locales) {
    for (const auto& bundle : bundles) {
      if (Error err = unsafeLoadFromStringsFile(bundle, locale, localesFolder)) {
        Log("⛔ Error while loading", bundle, locale, "Error:", err.Text());
      }
    }
  }
}

StringTable Locales::Table(const Locale& locale) const {
  // The copy is made under the lock, so the caller can read it without one.
  std::shared_lock lock(mu);
  auto it = Values.find(locale);
  return it == Values.end() ? StringTable() : it->second;
}

bool Locales::HasTable(const Locale& locale) const {
  std::shared_lock lock(mu);
  return Values.count(locale) != 0;
}

// Built once, on the first call, even when threads race to make it.
Locales& Loc() {
  static Locales loc;
  return loc;
}

std::string Localize(std::string_view key, std::string_view locale) { return Loc().Localize(key, locale); }

Error LoadFromStringsFiles(const std::vector<std::string>& bundles, const std::vector<Locale>& locales) {
  Loc().LoadFromStringsFiles(bundles, locales, RepositoryPath + "/stocks/locales");
  return Error();
}

}  // namespace zelvoh::com
