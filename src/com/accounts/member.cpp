/*
 * Settles which account a member is billed to, and gives the placeholder member, the order by
 * Index and the JSON mapping of a member.
 */
#include "com/accounts/member.h"

#include <algorithm>

namespace zelvoh::com {

com::AccTid Member::GetInvoicingAccountId() const {
  if (InvoicingAccountId.size() >= 2) return InvoicingAccountId;
  return AccTidOf(Gid);
}

// Compares the resolved account, so an id of one character, or one equal to the member's own
// account, answers false.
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

// Stable, so members that share an Index, such as the default 0, keep their order.
void SortMembers(Members& members) { std::stable_sort(members.begin(), members.end(), MembersLess); }

void JsonFields(JsonIo& io, Member& v) {
  JsonFields(io, static_cast<Contactable&>(v));
  io("pseudo", v.Pseudo);
  io.OmitEmpty("creator", v.Creator);
  // The codec also takes CreationZoneOffset, so one JSON member serves both fields and the offset
  // has no key of its own.
  io("creationTime", v.CreationTime, OffsetTimeCodec{v.CreationZoneOffset});
  io("externalId", v.ExternalId);
  io("universeRelativePath", v.UniverseRelativePath);
  io("index", v.Index);
  io.OmitEmpty("invoicingAccountId", v.InvoicingAccountId);
  io("gid", v.Gid);
  io("mid", v.Mid);
  io("key", v.Key);
  io("Permissions", v.Permissions);
  io("deactivated", v.Deactivated);
  io("hasBeenIdentified", v.HasBeenIdentified);
  io("isInternal", v.IsInternal);
  io("dontResetTheKeyAutomatically", v.DontResetTheKeyAutomatically);
  io("allowAutoReplication", v.AllowAutoReplication);
  io("hasBeenAutoReplicated", v.HasBeenAutoReplicated);
  io("canBeAssociated", v.CanBeAssociated);
  io("hasBeenAssociated", v.HasBeenAssociated);
  io("secondary", v.Secondary);
  io("preferences", v.Preferences);
}

}  // namespace zelvoh::com
