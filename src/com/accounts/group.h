#pragma once
// A group: ensembles and members playing one schedule program.
#include <string>
#include <vector>

#include "com/core/ids.h"
#include "com/core/json_fields.h"

namespace zelvoh::com {

struct Group {
  std::string Name;
  com::Gid Gid;
  com::AccTid AccTid;  // written "accountId"
  JsonList<com::Eid> EnsemblesIds;
  JsonList<com::Mid> MembersIds;
  com::Pid ProgramId;
  JsonList<com::Mid> AdminIds;

  // The first five bytes of Gid (the whole Gid when shorter).
  std::string DefaultHashPrefix() const;
};

// "No Name", ids "NoUID", empty (not absent) id lists, no program.
const Group& NoGroup();

// Ascending by Gid, byte by byte.
using Groups = std::vector<Group>;
bool GroupsLess(const Group& a, const Group& b);
void SortGroups(Groups& groups);
// The Gid of every group, in list order.
std::vector<com::Gid> GidSOf(const Groups& groups);

ZELVOH_JSON_RECORD(Group)

}  // namespace zelvoh::com
