#include "com/accounts/group.h"

#include <algorithm>

namespace zelvoh::com {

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

void SortGroups(Groups& groups) { std::sort(groups.begin(), groups.end(), GroupsLess); }

std::vector<com::Gid> GidSOf(const Groups& groups) {
  std::vector<com::Gid> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(g.Gid);
  return out;
}

void to_json(OJson& j, const Group& v) {
  j = OJson::object();
  j["name"] = v.Name;
  j["gid"] = v.Gid;
  j["accountId"] = v.AccTid;
  j["ensemblesIds"] = v.EnsemblesIds;
  j["membersIds"] = v.MembersIds;
  j["programId"] = v.ProgramId;
  j["adminIds"] = v.AdminIds;
}

void from_json(const OJson& j, Group& v) {
  if (!ExpectObject(j, "Group")) return;
  ReadKey(j, "name", v.Name);
  ReadKey(j, "gid", v.Gid);
  ReadKey(j, "accountId", v.AccTid);
  ReadKey(j, "ensemblesIds", v.EnsemblesIds);
  ReadKey(j, "membersIds", v.MembersIds);
  ReadKey(j, "programId", v.ProgramId);
  ReadKey(j, "adminIds", v.AdminIds);
}

}  // namespace zelvoh::com
