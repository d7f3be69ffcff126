/*
 * Provides the placeholder group, the order of groups by Gid, the list of their Gids and the JSON
 * mapping of a group.
 */
#include "com/accounts/group.h"

#include <algorithm>

namespace zelvoh::com {

// A Gid of "ab.cd.ef" gives "ab.cd"; an empty one gives an empty prefix.
std::string Group::DefaultHashPrefix() const { return Gid.substr(0, std::min<size_t>(5, Gid.size())); }

const Group& NoGroup() {
  static const Group group = [] {
    Group g;
    g.Name = "No Name";
    g.Gid = NoGid;
    g.AccTid = NoUID;
    g.EnsemblesIds = JsonList<com::Eid>::Empty();
    g.MembersIds = JsonList<com::Mid>::Empty();
    g.AdminIds = JsonList<com::Mid>::Empty();
    return g;
  }();
  return group;
}

bool GroupsLess(const Group& a, const Group& b) { return a.Gid < b.Gid; }

// Not a stable sort: groups with equal Gids may change places.
void SortGroups(Groups& groups) { std::sort(groups.begin(), groups.end(), GroupsLess); }

std::vector<com::Gid> GidSOf(const Groups& groups) {
  std::vector<com::Gid> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(g.Gid);
  return out;
}

void JsonFields(JsonIo& io, Group& v) {
  io("name", v.Name);
  io("gid", v.Gid);
  io("accountId", v.AccTid);
  io("ensemblesIds", v.EnsemblesIds);
  io("membersIds", v.MembersIds);
  io("programId", v.ProgramId);
  io("adminIds", v.AdminIds);
}

}  // namespace zelvoh::com
