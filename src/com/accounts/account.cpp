#include "com/accounts/account.h"

#include "com/core/settings.h"

namespace zelvoh::com {

void AddressableToJson(OJson& j, const Addressable& v) {
  j["externalId"] = v.ExternalId;
  j["name"] = v.Name;
  j["addressLine1"] = v.AddressLine1;
  j["addressLine2"] = v.AddressLine2;
  j["city"] = v.City;
  j["zipCode"] = v.ZipCode;
  j["country"] = v.Country;
}

void AddressableFromJson(const OJson& j, Addressable& v) {
  ReadKey(j, "externalId", v.ExternalId);
  ReadKey(j, "name", v.Name);
  ReadKey(j, "addressLine1", v.AddressLine1);
  ReadKey(j, "addressLine2", v.AddressLine2);
  ReadKey(j, "city", v.City);
  ReadKey(j, "zipCode", v.ZipCode);
  ReadKey(j, "country", v.Country);
}

void ContactableToJson(OJson& j, const Contactable& v) {
  j["gender"] = v.Gender;
  j["firstName"] = v.FirstName;
  j["lastName"] = v.LastName;
  j["phone"] = v.Phone;
  j["email"] = v.Email;
  j["notes"] = v.Notes;
}

void ContactableFromJson(const OJson& j, Contactable& v) {
  ReadKey(j, "gender", v.Gender);
  ReadKey(j, "firstName", v.FirstName);
  ReadKey(j, "lastName", v.LastName);
  ReadKey(j, "phone", v.Phone);
  ReadKey(j, "email", v.Email);
  ReadKey(j, "notes", v.Notes);
}

void to_json(OJson& j, const Account& v) {
  j = OJson::object();
  AddressableToJson(j, v);
  ContactableToJson(j, v);
  j["mid"] = v.Creator;
  j["creationTime"] = TimeJson(v.CreationTime);
  j["brand"] = v.Brand;
  j["accTid"] = v.AccTid;
  j["parent"] = v.Parent;
  j["children"] = v.Children;
  j["aggregated"] = v.Aggregated;
  j["groupsIds"] = v.GroupsIds;
  j["adminIds"] = v.AdminIds;
}

void from_json(const OJson& j, Account& v) {
  if (!ExpectObject(j, "Account")) return;
  AddressableFromJson(j, v);
  ContactableFromJson(j, v);
  ReadKey(j, "mid", v.Creator);
  ReadKey(j, "creationTime", v.CreationTime);
  ReadKey(j, "brand", v.Brand);
  ReadKey(j, "accTid", v.AccTid);
  ReadKey(j, "parent", v.Parent);
  ReadKey(j, "children", v.Children);
  ReadKey(j, "aggregated", v.Aggregated);
  ReadKey(j, "groupsIds", v.GroupsIds);
  ReadKey(j, "adminIds", v.AdminIds);
}

const Account& NoAccount() {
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
