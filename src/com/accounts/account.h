#pragma once
// The customer account record and the address and contact parts that several
// account-tree records embed (their keys sit at the top level of the record).
#include <string>

#include "com/accounts/contact.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

class AccountsDataStorage;

struct Addressable {
  com::ExternalId ExternalId;
  std::string Name;
  std::string AddressLine1;
  std::string AddressLine2;
  std::string City;
  std::string ZipCode;
  std::string Country;
};

struct Contactable {
  std::string Gender;
  std::string FirstName;
  std::string LastName;
  com::Phone Phone;
  com::Email Email;
  std::string Notes;
};

// The embedded keys, declared inside an enclosing record's fields.
void JsonFields(JsonIo& io, Addressable& v);
void JsonFields(JsonIo& io, Contactable& v);

struct Account : Addressable, Contactable {
  com::Mid Creator;
  TimePoint CreationTime = ZeroTime;
  std::string Brand;
  com::AccTid AccTid;
  com::AccTid Parent;
  JsonList<com::AccTid> Children;
  bool Aggregated = false;
  JsonList<com::Gid> GroupsIds;
  JsonList<com::Mid> AdminIds;

  // The billing lines of the account's devices, site by site (device_billing.cpp): those
  // to bill (every device billed when mergePossible), "\n--(count)", and, unless merged,
  // those that could be billed after " & count)--\n".
  std::string BillableTextList(bool mergePossible, const Clock& clock = RealClock(),
                               const AccountsDataStorage* registry = nullptr) const;
};

// "No-Account", created by the super-administrator at process start; its AccTid is
// the empty text and its lists are absent.
const Account& NoAccount();

ZELVOH_JSON_RECORD(Account)

}  // namespace zelvoh::com
