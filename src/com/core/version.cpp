/*
 * Parses, orders and prints version records, and builds the paths and URL under which release
 * files are found. VersionFromString starts from the zero version and fills in the numbers it can
 * read. Ordering goes by the three numbers first and by the variant last. The path builders insert
 * the OS and architecture texts exactly as held, so CleanUp has to run before them.
 */
#include "com/core/version.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"

namespace zelvoh::com {

// The order of static initialisation across units is not fixed, so another unit's static
// initialiser must not read this.
const Version CurrentVersion{1, 3, 1, "r", "2022-03-21 09:01:09", "Release", "Brisk Heron"};

namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  const char* begin = s.data();
  // from_chars accepts a minus sign but no plus, so a plus is stepped over by hand.
  if (*begin == '+') begin++;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // The end pointer check refuses trailing text such as "12a"; a number too large for int64_t
  // arrives as an error in ec.
  if (ec != std::errc() || ptr != s.data() + s.size() || begin == s.data() + s.size()) return std::nullopt;
  return v;
}

std::string RFC3339Local(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, or both parts would come out negative: -12600 seconds
  // gives 3 and 30, written "-03:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

void JsonFields(JsonIo& io, Version& v) {
  io("major", v.Major);
  io("minor", v.Minor);
  io("revision", v.Revision);
  io("variant", v.Variant);
  io("releaseDate", v.ReleaseDate);
  io("notes", v.Notes);
  io("name", v.Name);
}

const Version& VersionZero() {
  // Built on the first call, so the release date keeps the zone the host had at that moment.
  static const Version zero{0, 0, 0, "", RFC3339Local(TimeBirthOfUnix), "", ""};
  return zero;
}

bool OS::IsSupported() const { return value == "linux" || value == "windows" || value == "darwin"; }

OS OS::CleanUp() const {
  std::string v = ToLowerAscii(value);
  // Runs after lower-casing, so "Win64" also becomes "windows"; an unknown name passes through in
  // lower case and is left for IsSupported to refuse.
  if (v == "win32" || v == "win64") v = "windows";
  return OS{v};
}

bool Arch::IsSupported() const { return value == "x64" || value == "ia32" || value == "arm64" || value == "armv7l"; }

Arch Arch::CleanUp() const {
  std::string v = ToLowerAscii(value);
  if (v == "amd64") v = "x64";
  return Arch{v};
}

std::string Version::String() const { return fmt::format("{}.{}.{}-{}", Major, Minor, Revision, Variant); }

std::string Version::ShortString() const { return fmt::format("{}.{}.{}", Major, Minor, Revision); }

std::string Version::ReleaseDateISO() const {
  // Deliberately the build's own date, whatever the receiver holds.
  std::tm tm{};
  const std::string& d = CurrentVersion.ReleaseDate;
  char* end = strptime(d.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime must consume the whole text; a mismatch or anything left over yields the year 1 text
  // instead of a partly filled date.
  if (end == nullptr || *end != '\0') return "0001-01-01T00:00:00Z";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool Version::Greater(const Version& w) const {
  if (Major != w.Major) return Major > w.Major;
  if (Minor != w.Minor) return Minor > w.Minor;
  if (Revision != w.Revision) return Revision > w.Revision;
  return VariantIsGreaterThan(w);
}

bool Version::VariantIsGreaterThan(const Version& w) const {
  const std::string& a = Variant;
  const std::string& b = w.Variant;
  if (a == "r" && b != "r") return true;
  auto sa = SplitString(a, "rc");
  auto sb = SplitString(b, "rc");
  // A variant that begins with "rc" has nothing before it and counts as number 0, so "rc2" is
  // compared as 0 and then 2.
  if (sa[0].empty()) sa[0] = "0";
  if (sb[0].empty()) sb[0] = "0";
  auto ia = ParseInt(sa[0]);
  auto ib = ParseInt(sb[0]);
  if (!ia || !ib) return a > b;
  // Compared as numbers, since as texts "9rc4" would come after "12rc1".
  if (*ia != *ib) return *ia > *ib;
  if (sa.size() == 1 || sb.size() == 1) return sa.size() > sb.size();
  auto ca = ParseInt(sa[1]);
  auto cb = ParseInt(sb[1]);
  if (!ca || !cb) return sa[1] > sb[1];
  return *ca > *cb;
}

Version Version::ReleaseCandidateSubVersion() const {
  if (Variant.find("rc") == std::string::npos) return *this;
  auto parts = SplitString(Variant, "rc");
  if (parts[0].empty()) parts[0] = "0";
  std::string candidate = parts.size() > 1 ? parts[1] : "";
  const std::string& first = parts[0];
  // The text before "rc" packs a version, one digit each for major and minor and the rest for the
  // revision: "131rc2" becomes 1.3.1-rc2 and "1315rc2" becomes 1.3.15-rc2. With fewer than three
  // characters there is nothing to unpack.
  if (first.size() < 3) return *this;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  Version v;
  v.Major = (digit(first[0]) && digit(first[1])) ? first[0] - '0' : 0;
  v.Minor = digit(first[1]) ? first[1] - '0' : 0;
  v.Revision = ParseInt(first.substr(2)).value_or(0);
  v.Variant = "rc" + candidate;
  v.ReleaseDate = "2001-01-01 00:00:01";
  return v;
}

std::string Version::GetLastVersionUrl(const std::string& host, const OS& os, const Arch& arch) const {
  // The host is joined as given, so it must bring its scheme and no trailing slash.
  return host + "/stocks/app/last/" + os.value + "?arch=" + arch.value;
}

std::string Version::GetLastReleaseRelativePath(const OS& os, const Arch& arch, bool appliance) const {
  std::string channel = appliance ? "appliances" : "bin";
  std::string base = "/assets/" + channel + "/" + ShortString() + "/" + os.value + "/" + arch.value + "/";
  if (os.value == "linux") return base + "Orvanta.deb";
  if (os.value == "windows") return base + "Orvanta-Setup.exe";
  if (os.value == "darwin") return base + "Orvanta.zip";
  // An unknown system has no installer name, and the empty text tells the caller so.
  return "";
}

std::string Version::GetLastRaucRelativePath(const Flavour& flavour) const {
  return "/assets/bin/" + ShortString() + "/" + flavour.value + "/Orvanta.raucb";
}

std::string Version::GetLastReleaseFolderPath(const OS& os, const Arch& arch) const {
  // A folder on disk under RepositoryPath, unlike the relative paths above, which begin at
  // "/assets/".
  return fmt::format("{}/static/assets/bin/{}/{}/{}", RepositoryPath, ShortString(), os.value, arch.value);
}

Version VersionFromString(const std::string& text) {
  // For "1.3.1-r" the dots give "1", "3" and "1-r", and the dash then parts revision 1 from
  // variant "r". A number that cannot be read keeps its zero.
  Version v = VersionZero();
  auto parts = SplitString(text, ".");
  if (parts.size() < 3) return v;
  if (auto n = ParseInt(parts[0])) v.Major = *n;
  if (auto n = ParseInt(parts[1])) v.Minor = *n;
  auto pieces = SplitString(parts[2], "-");
  if (pieces.size() == 2) {
    if (auto n = ParseInt(pieces[0])) v.Revision = *n;
    v.Variant = pieces[1];
  }
  return v;
}

void LogParams() {
  Log("## Parameters");
  Log("CurrentVersion:", CurrentVersion.String());
  if (Params.PersistentAutoConnection) {
    Log("params.PersistentAutoConnection:", "true", "\uFE0F\U0001F525\u203C\uFE0F\uFE0F\uFE0F");
  }
}

}  // namespace zelvoh::com
