/*
 * Strips, compares and checks e-mail addresses and phone numbers, and converts them to and from
 * JSON. IsValidEmail tests the form of an address, then ValidateHost asks a resolver whether its
 * domain has an MX record. The system resolver remembers nothing between calls, while
 * CachingMxResolver wraps another resolver and keeps its answers for a time. The uniqueness keys
 * are looser than Equals, to recognise one contact written in different ways.
 */
#include "com/accounts/contact.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "com/core/utf8.h"

namespace zelvoh::com {

const Error ErrBadFormat("invalid format");
const Error ErrUnresolvableHost("unresolvable host");

namespace {

// Works byte by byte, which suits UTF-8 as long as removed is ASCII: such bytes never occur inside
// a longer character.
std::string Without(const std::string& text, std::string_view removed) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (removed.find(c) == std::string_view::npos) out.push_back(c);
  return out;
}

// Each host label has 1 to 63 characters (1 + 61 + 1) and neither starts nor ends with a hyphen. A
// dot is not required, so "joe@localhost" matches.
const RE2& EmailRegexp() {
  static const RE2 pattern(
      "^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
      "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$");
  return pattern;
}

class ResQueryMxResolver final : public MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    if (host.empty()) return ErrUnresolvableHost;
    // A state of this look-up's own, so concurrent look-ups are safe: one attempt per
    // name server, two seconds each, instead of the defaults' rounds of retries.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return ErrUnresolvableHost;
    state.retrans = 2;
    state.retry = 1;
    std::vector<unsigned char> answer(NS_PACKETSZ * 4);
    int len = res_nquery(&state, host.c_str(), ns_c_in, ns_t_mx, answer.data(), static_cast<int>(answer.size()));
    res_nclose(&state);
    if (len <= 0) return ErrUnresolvableHost;
    // The resolver may report the full length of an answer that was cut to fit the buffer; the
    // parser must not read past the end.
    if (len > static_cast<int>(answer.size())) len = static_cast<int>(answer.size());
    ns_msg msg;
    if (ns_initparse(answer.data(), len, &msg) < 0) return ErrUnresolvableHost;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
      // The answer section can also hold other records, such as CNAME, so each type is checked;
      // one MX is enough.
      if (ns_rr_type(rr) == ns_t_mx) return Error();
    }
    return ErrUnresolvableHost;
  }
};

}  // namespace

Email EmailFromString(const std::string& text) { return Email{Without(text, " ?!")}; }

bool Email::Equals(const Email& other) const {
  return EmailFromString(value).value == EmailFromString(other.value).value;
}

Error Email::ValidateFormat() const {
  if (RE2::FullMatch(value, EmailRegexp())) return Error();
  return ErrBadFormat;
}

bool Email::IsValid() const { return IsValidEmail(*this, SystemMxResolver()); }

bool IsValidEmail(const Email& email, const MxResolver& resolver) {
  // The form is tested first, so a malformed address never costs a DNS query.
  if (email.ValidateFormat()) return false;
  return !ValidateHost(email.value, resolver);
}

// "+33 (0)1.23" becomes "330123".
Phone PhoneFromString(const std::string& text) { return Phone{Without(text, " .-+()?!")}; }

bool Phone::Equals(const Phone& other) const {
  return PhoneFromString(value).value == PhoneFromString(other.value).value;
}

std::string EmailUniquenessKey(const Email& email) { return ToLowerUnicode(EmailFromString(email.value).value); }

// Everything but digits is dropped, so a text without digits gives the empty key. Prefixes are not
// converted: "+33 1" gives "331" and "0033 1" gives "00331".
std::string PhoneUniquenessKey(const Phone& phone) {
  // The same number typed in another script's digits (full-width, Arabic-Indic...) is the
  // same number.
  std::string digits;
  const std::string_view text = phone.value;
  for (size_t at = 0; at < text.size();) {
    const RuneAt rune = DecodeRuneAt(text, at);
    // A zero length would leave the position unchanged and the loop endless, so one byte is
    // skipped.
    if (rune.Length == 0) {
      at++;
      continue;
    }
    if (int value = DecimalDigitValue(rune.Rune); value >= 0) digits.push_back(static_cast<char>('0' + value));
    at += rune.Length;
  }
  return digits;
}

bool NamesAnAddress(const Email& email) { return !EmailUniquenessKey(email).empty(); }

bool NamesANumber(const Phone& phone) { return !PhoneUniquenessKey(phone).empty(); }

const MxResolver& SystemMxResolver() {
  static const ResQueryMxResolver resolver;
  return resolver;
}

Error CachingMxResolver::LookupMX(const std::string& host) const {
  constexpr auto foundFor = std::chrono::hours(1);
  constexpr auto missedFor = std::chrono::minutes(1);
  constexpr size_t maxAnswers = 10000;
  const std::string key = ToLowerAscii(host);
  {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(key); it != answers_.end() && clock_.Now() < it->second.until)
      return it->second.found ? Error() : ErrUnresolvableHost;
  }
  // Asked without the lock: a slow domain holds only its own askers. Host names are
  // the same whatever the case of their letters.
  Error err = inner_.LookupMX(key);
  std::lock_guard lock(mu_);
  // A full cache is emptied whole before the insertion, which bounds its size at the price of
  // asking again for the hosts it held.
  if (answers_.size() >= maxAnswers) answers_.clear();
  answers_[key] = Answer{!err, clock_.Now() + (err ? Nanoseconds(missedFor) : Nanoseconds(foundFor))};
  return err;
}

Error ValidateHost(const std::string& email, const MxResolver& resolver) {
  // The host follows the last '@'; without one the whole text is taken as the host. "joe@" gives
  // an empty host, which the system resolver refuses without a query.
  auto at = email.rfind('@');
  std::string host = at == std::string::npos ? email : email.substr(at + 1);
  if (resolver.LookupMX(host)) return ErrUnresolvableHost;
  return Error();
}

namespace {
template <typename J, typename T>
void TextToJson(J& j, const T& v) {
  j = v.value;
}
template <typename J, typename T>
void TextFromJson(const J& j, T& v) {
  // A JSON null leaves the value as it was; another type that is not a string makes get throw.
  if (j.is_null()) return;
  v.value = j.template get<std::string>();
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const Email& v) { TextToJson(j, v); }
void from_json(const nlohmann::ordered_json& j, Email& v) { TextFromJson(j, v); }
void to_json(nlohmann::ordered_json& j, const Phone& v) { TextToJson(j, v); }
void from_json(const nlohmann::ordered_json& j, Phone& v) { TextFromJson(j, v); }
void to_json(nlohmann::ordered_json& j, const CurrencyName& v) { TextToJson(j, v); }
void from_json(const nlohmann::ordered_json& j, CurrencyName& v) { TextFromJson(j, v); }
void to_json(nlohmann::json& j, const Email& v) { TextToJson(j, v); }
void from_json(const nlohmann::json& j, Email& v) { TextFromJson(j, v); }
void to_json(nlohmann::json& j, const Phone& v) { TextToJson(j, v); }
void from_json(const nlohmann::json& j, Phone& v) { TextFromJson(j, v); }
void to_json(nlohmann::json& j, const CurrencyName& v) { TextToJson(j, v); }
void from_json(const nlohmann::json& j, CurrencyName& v) { TextFromJson(j, v); }

}  // namespace zelvoh::com
