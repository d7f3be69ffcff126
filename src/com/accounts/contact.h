#pragma once
// Contact values (e-mail addresses and phone numbers), rights names and currency
// names as the account records carry them.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

// The fixed errors of the contact checks.
extern const Error ErrBadFormat;         // "invalid format"
extern const Error ErrUnresolvableHost;  // "unresolvable host"

// An e-mail address. Held as given; compared by Equals in cleaned form.
struct Email {
  std::string value;

  const std::string& String() const { return value; }
  bool Empty() const { return value.empty(); }
  // Both sides cleaned with EmailFromString, then compared byte for byte.
  bool Equals(const Email& other) const;
  // None when the whole (uncleaned) text matches the e-mail pattern.
  Error ValidateFormat() const;
  // The format holds, then the host has mail exchangers.
  bool IsValid() const;

  bool operator==(const Email& o) const { return value == o.value; }
  bool operator<(const Email& o) const { return value < o.value; }
};

// The text with every " ", "?" and "!" removed (no trimming, no case change).
Email EmailFromString(const std::string& text);

// A list of e-mail addresses; Contains compares byte for byte, without cleaning.
using Emails = JsonList<Email>;

// A phone number. Held as given; compared by Equals in cleaned form.
struct Phone {
  std::string value;

  const std::string& String() const { return value; }
  bool Empty() const { return value.empty(); }
  bool Equals(const Phone& other) const;
  bool IsValid() const { return true; }

  bool operator==(const Phone& o) const { return value == o.value; }
  bool operator<(const Phone& o) const { return value < o.value; }
};

// The text with every " ", ".", "-", "+", "(", ")", "?" and "!" removed.
Phone PhoneFromString(const std::string& text);

// Whether the value names a contact at all: an address that keeps a character once
// cleaned (EmailFromString), a phone number with a decimal digit of any script. A value
// that names none (" ", "-", "+ ()", "?!") is no contact: the account registry holds and
// stores it as empty, and neither the start-up load nor a member commit compares it with
// another.
bool NamesAnAddress(const Email& email);
bool NamesANumber(const Phone& phone);

// The forms in which the contacts of the members of one account must all differ: the
// cleaned address in lower case; the decimal digits of the phone number, whatever their
// script, as "0" to "9". Empty exactly for a value that names no contact.
std::string EmailUniquenessKey(const Email& email);
std::string PhoneUniquenessKey(const Phone& phone);

// Looks up the mail exchangers of a host. The production one asks the C library's
// resolver; tests give their own.
class MxResolver {
 public:
  virtual ~MxResolver() = default;
  // None when the host has at least one MX record.
  virtual Error LookupMX(const std::string& host) const = 0;
};
// The C library's resolver, one short attempt per look-up (an unanswered domain costs a
// couple of seconds, not the resolver's default rounds of retries).
const MxResolver& SystemMxResolver();

// Remembers the answers of another resolver: found hosts for an hour, the others briefly
// (a domain that starts answering is soon accepted). Look-ups of different hosts never
// wait on each other; the memory is bounded (forgotten whole when full).
class CachingMxResolver : public MxResolver {
 public:
  CachingMxResolver(const MxResolver& inner, const Clock& clock) : inner_(inner), clock_(clock) {}
  Error LookupMX(const std::string& host) const override;

 private:
  struct Answer {
    bool found = false;
    TimePoint until;
  };
  const MxResolver& inner_;
  const Clock& clock_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Answer> answers_;
};

// The mail exchangers of the host part of an e-mail text (after the last "@", or the
// whole text without "@"): ErrUnresolvableHost on any failure, none when found.
Error ValidateHost(const std::string& email, const MxResolver& resolver = SystemMxResolver());
bool IsValidEmail(const Email& email, const MxResolver& resolver);

// The name of one right; compared byte for byte, case included.
using Permission = std::string;
// A member's rights, written under "Permissions" (null when absent, [] when empty).
using Permissions = JsonList<Permission>;

// The name of a currency, written as a text.
struct CurrencyName {
  std::string value;
  const std::string& String() const { return value; }
  bool operator==(const CurrencyName& o) const { return value == o.value; }
};

void to_json(nlohmann::ordered_json& j, const Email& v);
void from_json(const nlohmann::ordered_json& j, Email& v);
void to_json(nlohmann::ordered_json& j, const Phone& v);
void from_json(const nlohmann::ordered_json& j, Phone& v);
void to_json(nlohmann::ordered_json& j, const CurrencyName& v);
void from_json(const nlohmann::ordered_json& j, CurrencyName& v);
void to_json(nlohmann::json& j, const Email& v);
void from_json(const nlohmann::json& j, Email& v);
void to_json(nlohmann::json& j, const Phone& v);
void from_json(const nlohmann::json& j, Phone& v);
void to_json(nlohmann::json& j, const CurrencyName& v);
void from_json(const nlohmann::json& j, CurrencyName& v);

}  // namespace zelvoh::com
