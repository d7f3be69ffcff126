#pragma once
// Translations: texts are written in the code as keys and translated for the locale of
// the request, member or site from ".strings" bundles in the repository's
// "stocks/locales" folder ("main_fr_FR.strings": one "key = text" entry a line). The
// tables are loaded once at start and only read afterwards.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/core/error.h"

namespace zelvoh::com {

// "fr", "fr_FR", or "*" for any locale.
using Locale = std::string;

// "*", any two-byte text, or two "_"-separated parts whose first has two bytes.
bool IsValidLocale(std::string_view locale);
// Language and region (empty without "_"); parts after the second are ignored.
std::pair<std::string, std::string> SplitLocale(std::string_view locale);
std::string LocaleLang(std::string_view locale);
std::string LocaleRegion(std::string_view locale);

using StringTable = std::map<std::string, std::string>;

class Locales {
 public:
  Locale Default = "en_US";

  // The text of the key for the locale, else for Default, else the key itself.
  std::string Localize(std::string_view key, std::string_view locale) const;
  // Loads every bundle of every locale from the folder; failures are logged.
  void LoadFromStringsFiles(const std::vector<std::string>& bundles, const std::vector<Locale>& locales,
                            const std::string& localesFolder);
  // A copy of the locale's table (empty when it has none).
  StringTable Table(const Locale& locale) const;
  bool HasTable(const Locale& locale) const;

  // The lookup and the load of one bundle file; the caller holds mu.
  std::string unsafeLocalize(std::string_view key, std::string_view locale) const;
  Error unsafeLoadFromStringsFile(const std::string& bundle, const Locale& locale, const std::string& localesFolder);

 private:
  mutable std::shared_mutex mu;
  std::map<Locale, StringTable, std::less<>> Values;
};

// The process-wide tables.
Locales& Loc();

std::string Localize(std::string_view key, std::string_view locale);
// Loads the bundles from RepositoryPath + "/stocks/locales"; always succeeds, failures
// are logged.
Error LoadFromStringsFiles(const std::vector<std::string>& bundles, const std::vector<Locale>& locales);
// The entries of one strings file (those read before an error too) and the error. With
// decode set, each text is read through Atob (kept as written when that fails).
Result<StringTable> LoadStringFile(const std::string& path, bool decode);

}  // namespace zelvoh::com
