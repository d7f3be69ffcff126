/*
 * Declares the JSON keys of the account record and of its address and contact parts, and supplies
 * the placeholder account; the record's own field list runs those of its two bases first, on the
 * same JsonIo.
 */
#include "com/accounts/account.h"

#include "com/core/settings.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, Addressable& v) {
  io("externalId", v.ExternalId);
  io("name", v.Name);
  io("addressLine1", v.AddressLine1);
  io("addressLine2", v.AddressLine2);
  io("city", v.City);
  io("zipCode", v.ZipCode);
  io("country", v.Country);
}

void JsonFields(JsonIo& io, Contactable& v) {
  io("gender", v.Gender);
  io("firstName", v.FirstName);
  io("lastName", v.LastName);
  io("phone", v.Phone);
  io("email", v.Email);
  io("notes", v.Notes);
}

void JsonFields(JsonIo& io, Account& v) {
  JsonFields(io, static_cast<Addressable&>(v));
  JsonFields(io, static_cast<Contactable&>(v));
  io("mid", v.Creator);
  io("creationTime", v.CreationTime);
  io("brand", v.Brand);
  io("accTid", v.AccTid);
  io("parent", v.Parent);
  io("children", v.Children);
  io("aggregated", v.Aggregated);
  io("groupsIds", v.GroupsIds);
  io("adminIds", v.AdminIds);
}

const Account& NoAccount() {
  // Built once, on the first call: the administrator setting is read then, and a later change to
  // it does not show here.
  static const Account account = [] {
    Account a;
    a.Name = "No-Account";
    a.Creator = DeploymentSettingOr(settings::SuperAdminMid, "");
    a.CreationTime = StartTS;
    return a;
  }();
  return account;
}

}  // namespace zelvoh::com
