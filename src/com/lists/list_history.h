#pragma once
// Earlier states of a list: at every update the store seals the state the list had
// before into the "h" folder of the list's folder, under the instant in nanoseconds,
// "-" and the base name of its Access (List::History reads them back).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/json_fields.h"
#include "com/core/times.h"
#include "com/lists/list.h"

namespace zelvoh::com {

// One revision of a list.
struct ArchivedList {
  std::string AbsolutePath;
  ZonedTime Time;  // the revision's instant, shown in "Europe/Paris"
  com::List List;
};
ZELVOH_JSON_RECORD(ArchivedList)

class ArchivedLists : public std::vector<ArchivedList> {
 public:
  using std::vector<ArchivedList>::vector;

  // Earlier first.
  static bool Less(const ArchivedList& a, const ArchivedList& b);
  void Sort();
};

}  // namespace zelvoh::com
