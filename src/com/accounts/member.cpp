#include "com/accounts/member.h"

#include <algorithm>

namespace zelvoh::com {

com::AccTid Member::GetInvoicingAccountId() const {
  if (InvoicingAccountId.size() >= 2) return InvoicingAccountId;
  return AccTidOf(Gid);
}

bool Member::HasAnInvoicingAccountId() const { return GetInvoicingAccountId() != AccTidOf(Gid); }

const Member& NoBody() {
  static const Member member = [] {
    Member m;
    m.FirstName = "nobody";
    m.LastName = "ghost";
    m.Email = com::Email{"nobody.ghost@no-account.invalid"};
    m.Index = -1;
    m.Gid = NoGid;
    m.Mid = NoMid;
    m.InvoicingAccountId = NoUID;
    m.Permissions = com::Permissions::Empty();
    return m;
  }();
  return member;
}

bool MembersLess(const Member& a, const Member& b) { return a.Index < b.Index; }

void SortMembers(Members& members) { std::stable_sort(members.begin(), members.end(), MembersLess); }

void to_json(OJson& j, const Member& v) {
  j = OJson::object();
  ContactableToJson(j, v);
  j["pseudo"] = v.Pseudo;
  if (!v.Creator.empty()) j["creator"] = v.Creator;
  j["creationTime"] = TimeJson(v.CreationTime);
  j["externalId"] = v.ExternalId;
  j["universeRelativePath"] = v.UniverseRelativePath;
  j["index"] = v.Index;
  if (!v.InvoicingAccountId.empty()) j["invoicingAccountId"] = v.InvoicingAccountId;
  j["gid"] = v.Gid;
  j["mid"] = v.Mid;
  j["key"] = v.Key;
  j["Permissions"] = v.Permissions;
  j["deactivated"] = v.Deactivated;
  j["hasBeenIdentified"] = v.HasBeenIdentified;
  j["isInternal"] = v.IsInternal;
  j["dontResetTheKeyAutomatically"] = v.DontResetTheKeyAutomatically;
  j["allowAutoReplication"] = v.AllowAutoReplication;
  j["hasBeenAutoReplicated"] = v.HasBeenAutoReplicated;
  j["canBeAssociated"] = v.CanBeAssociated;
  j["hasBeenAssociated"] = v.HasBeenAssociated;
  j["secondary"] = v.Secondary;
  j["preferences"] = v.Preferences;
}

void from_json(const OJson& j, Member& v) {
  if (!ExpectObject(j, "Member")) return;
  ContactableFromJson(j, v);
  ReadKey(j, "pseudo", v.Pseudo);
  ReadKey(j, "creator", v.Creator);
  ReadKey(j, "creationTime", v.CreationTime);
  ReadKey(j, "externalId", v.ExternalId);
  ReadKey(j, "universeRelativePath", v.UniverseRelativePath);
  ReadKey(j, "index", v.Index);
  ReadKey(j, "invoicingAccountId", v.InvoicingAccountId);
  ReadKey(j, "gid", v.Gid);
  ReadKey(j, "mid", v.Mid);
  ReadKey(j, "key", v.Key);
  ReadKey(j, "Permissions", v.Permissions);
  ReadKey(j, "deactivated", v.Deactivated);
  ReadKey(j, "hasBeenIdentified", v.HasBeenIdentified);
  ReadKey(j, "isInternal", v.IsInternal);
  ReadKey(j, "dontResetTheKeyAutomatically", v.DontResetTheKeyAutomatically);
  ReadKey(j, "allowAutoReplication", v.AllowAutoReplication);
  ReadKey(j, "hasBeenAutoReplicated", v.HasBeenAutoReplicated);
  ReadKey(j, "canBeAssociated", v.CanBeAssociated);
  ReadKey(j, "hasBeenAssociated", v.HasBeenAssociated);
  ReadKey(j, "secondary", v.Secondary);
  ReadKey(j, "preferences", v.Preferences);
}

}  // namespace zelvoh::com
