/*
 * Makes ids from the clock, turns numbers into compact texts and back, and splits, checks,
 * compares and orders ids. NewUID draws a value under a lock and writes it with encodeUint64;
 * Uint64 reads such a value back from an id's last part, which is what SortDidS orders by. Code
 * pins take the same digit loop, fed with a CRC-32 instead of the time. The generator's last value
 * is the one piece of mutable state shared between calls.
 */
#include "com/core/ids.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <zlib.h>

#include "com/core/json_fields.h"
#include "com/core/strings.h"
#include "com/core/utf8.h"

namespace zelvoh::com {

namespace {

// The mutex guards last, the highest value issued so far. It starts at zero in each process, so
// the strict ordering holds within one process and not between two.
struct generator {
  std::mutex mu;
  uint64_t last = 0;
};

generator gen;

// The view points into parts or at the global NoUID, so callers copy it into a string before parts
// goes away. An empty part is returned as it is, not as NoUID.
std::string_view Part(const std::vector<std::string>& parts, size_t i) {
  return i < parts.size() ? std::string_view(parts[i]) : std::string_view(NoUID);
}

}  // namespace

uint64_t NowUnixNanos() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

uint64_t Uint64(std::string_view id) {
  // An id without a dot is decoded whole, so prefixed and bare ids compare by the same number.
  size_t dot = id.rfind('.');
  std::string_view last = dot == std::string_view::npos ? id : id.substr(dot + 1);
  return decodeUint64(last, Alphabet54);
}

AccTid AccTidOf(std::string_view gid) {
  auto parts = SplitString(gid, ".");
  if (parts.size() < 3) return NoAccTid;
  return parts[0] + "." + parts[1];
}

std::string AccTidPrefix(std::string_view accTid) {
  return std::string(accTid.substr(0, accTid.find('.')));
}

std::string UpperString(std::string_view externalId) { return ToUpperUnicode(externalId); }

std::string FilteredString(std::string_view externalId) {
  std::string out = ToUpperUnicode(externalId);
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

bool ExternalIdEquals(std::string_view a, std::string_view b) { return ToUpperUnicode(a) == ToUpperUnicode(b); }

UID NewUID(std::string_view idPrefix) {
  uint64_t value;
  {
    std::lock_guard lock(gen.mu);
    uint64_t now = NowUnixNanos();
    // When the clock stands still or steps back, the id runs ahead of it: with last 100 and now 90
    // the value is 101.
    value = now > gen.last ? now : gen.last + 1;
    gen.last = value;
  }
  std::string code = EncodeUint64(value);
  if (idPrefix.empty()) return code;
  std::string out;
  out.reserve(idPrefix.size() + 1 + code.size());
  out.append(idPrefix).append(".").append(code);
  return out;
}

std::string EncodeUint64(uint64_t number) { return encodeUint64(number, Alphabet54); }
std::string Encode32Uint64(uint64_t number) { return encodeUint64(number, Alphabet31); }

std::string encodeUint64(uint64_t nb, std::string_view base) {
  const uint64_t radix = base.size();
  // Radix 0 would divide by zero and radix 1 would never bring nb down to 0.
  if (radix < 2) return "";
  // Radix 2 needs the most digits, 64 for a 64-bit number, so the buffer fits every radix allowed
  // here.
  char buffer[64];
  size_t at = sizeof(buffer);
  // Digits come out lowest first and fill the buffer from its end. In base 54, 54 gives "2" and
  // then "3" before it, so "32"; the loop runs once even for 0, which gives "2".
  do {
    buffer[--at] = base[nb % radix];
    nb /= radix;
  } while (nb > 0);
  return std::string(buffer + at, sizeof(buffer) - at);
}

uint64_t decodeUint64(std::string_view enc, std::string_view base) {
  const uint64_t radix = base.size();
  uint64_t sum = 0;
  uint64_t place = 1;
  // Walks from the last character, the lowest place: "32" in base 54 is 0 * 1 + 1 * 54 = 54. An
  // empty text gives 0.
  for (size_t i = enc.size(); i-- > 0;) {
    size_t pos = base.find(enc[i]);
    // A foreign character is not reported and can collide with a proper code: "3i" gives 54 - 1 =
    // 53, the value of "z".
    uint64_t digit = pos == std::string_view::npos ? ~uint64_t{0} : pos;  // -1 wraps
    sum += digit * place;
    place *= radix;
  }
  return sum;
}

uint32_t ChecksumIEEE(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed very long texts in pieces.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    // The running crc is passed back in, so the pieces give the same checksum as one call over the
    // whole text.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

std::string HashCRC32Alphabet32UP(std::string_view str) {
  std::string out = Encode32Uint64(ChecksumIEEE(str));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string HashCRC32Alphabet32UPShort(std::string_view prefix, std::string_view str) {
  std::string joined;
  joined.append(prefix).append("-").append(str);
  std::string h = HashCRC32Alphabet32UP(joined);
  // Six or more digits yield the third to fifth: "ABCDEF" gives "CDE". A checksum below 31 * 31 =
  // 961 has fewer than three digits and ends in "Error".
  if (h.size() > 5) return h.substr(2, 3);
  if (h.size() >= 3) return h.substr(0, 3);
  return "Error";
}

bool IsValidGidDidString(std::string_view s) {
  auto parts = SplitString(s, "-");
  return parts.size() == 2 && !parts[0].empty() && !parts[1].empty();
}

bool IsValidGidMidString(std::string_view s) {
  auto parts = SplitString(s, "-");
  // Stricter than the device form above, which lets "NoUID" through as a part.
  return parts.size() == 2 && !parts[0].empty() && !parts[1].empty() && !IsNoUID(parts[0]) && !IsNoUID(parts[1]);
}

GidDid NewGidDidFromString(std::string_view s) {
  auto parts = SplitString(s, "-");
  return {std::string(Part(parts, 0)), std::string(Part(parts, 1))};
}

GidMid NewGidMidFromString(std::string_view s) {
  auto parts = SplitString(s, "-");
  return {std::string(Part(parts, 0)), std::string(Part(parts, 1))};
}

bool HasExactIdParts(std::string_view s, size_t count) {
  auto parts = SplitString(s, "-");
  return parts.size() == count &&
         std::none_of(parts.begin(), parts.end(), [](const std::string& part) { return part.empty(); });
}

size_t IdPartsOfParam(std::string_view name) {
  // Only a member's "Gid-Mid" is held to its shape before the gates: the device forms have
  // their own answers to a malformed id.
  return name == "Gid-Mid" ? 2 : 0;
}

GidDidMid NewGidDidMidFromString(std::string_view s) {
  auto parts = SplitString(s, "-");
  return {std::string(Part(parts, 0)), std::string(Part(parts, 1)), std::string(Part(parts, 2))};
}

void JsonFields(JsonIo& io, GidDid& v) {
  io("Gid", v.Gid);
  io("Did", v.Did);
}

void JsonFields(JsonIo& io, GidMid& v) {
  // These keys are lower case, unlike those of the two device records. Reading ignores case, but
  // writing uses exactly this spelling.
  io("gid", v.Gid);
  io("mid", v.Mid);
}

void JsonFields(JsonIo& io, GidDidMid& v) {
  io("Gid", v.Gid);
  io("Did", v.Did);
  io("Mid", v.Mid);
}

bool Contains(const IdList& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

int IndexOf(const IdList& list, std::string_view id) {
  auto it = std::find(list.begin(), list.end(), id);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

std::string CommaSeparated(const IdList& list) { return JoinStrings(list, ","); }

IdList Exclude(const IdList& list, std::string_view id) {
  IdList out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (e != id) out.push_back(e);
  }
  return out;
}

bool LidSEquals(const LidS& list, const LidS& other) {
  if (list.size() != other.size()) return false;
  // The views borrow from list, which outlives the set. Swapping the arguments can change the
  // answer: {a, b} against {a, a} is true, {a, a} against {a, b} is false.
  std::unordered_set<std::string_view> held(list.begin(), list.end());
  for (const auto& e : other) {
    if (!held.count(e)) return false;
  }
  return true;
}

void SortByText(IdList& list) { std::sort(list.begin(), list.end()); }

void SortDidS(DidS& list) {
  // Stable, so ids with different prefixes but the same decoded value keep their relative order.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return DidLess(a, b); });
}

}  // namespace zelvoh::com
