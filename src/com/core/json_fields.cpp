#include "com/core/json_fields.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace zelvoh::com {

namespace {

constexpr std::string_view ZeroTimeText = "0001-01-01T00:00:00Z";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Reads exactly n decimal digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

}  // namespace

std::string TimeToJsonText(TimePoint t) {
  if (t == TimePoint{}) return std::string(ZeroTimeText);
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto day = floor<days>(ns);
  year_month_day ymd{sys_days{day}};
  auto rest = ns - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (rest.count() != 0) {
    std::string frac = fmt::format("{:09}", rest.count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

bool TimeFromJsonText(std::string_view text, TimePoint& out) {
  using namespace std::chrono;
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!Digits(text, pos, 4, y) || !Expect(text, pos, '-') || !Digits(text, pos, 2, mo) || !Expect(text, pos, '-') ||
      !Digits(text, pos, 2, d))
    return false;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return false;
  pos++;
  if (!Digits(text, pos, 2, h) || !Expect(text, pos, ':') || !Digits(text, pos, 2, mi) || !Expect(text, pos, ':') ||
      !Digits(text, pos, 2, se))
    return false;
  int64_t fracNs = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) fracNs += (text[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return false;
  }
  int offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    pos++;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om)) return false;
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return false;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  // The clock holds nanoseconds in 64 bits: about the years 1678 to 2261.
  if (y < 1678 || y > 2261) {
    out = TimePoint{};
    return true;
  }
  auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{se} - seconds{offsetSeconds};
  out = TimePoint{duration_cast<TimePoint::duration>(secs) +
                  duration_cast<TimePoint::duration>(nanoseconds{fracNs})};
  return true;
}

const OJson* FindKey(const OJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  return nullptr;
}

bool ExpectObject(const OJson& j, const char* what) {
  if (j.is_null()) return false;
  if (!j.is_object()) throw OJson::type_error::create(302, std::string("expected an object for ") + what, &j);
  return true;
}

}  // namespace zelvoh::com
