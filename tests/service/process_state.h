#pragma once
// What the service tests change in the process, put back when the test ends, so that a
// repeated run (--gtest_repeat) finds the process as the first round did: the file
// system, the repository and its key sets, the accounts and lists loaded into the
// process stores, and the gauges registered meanwhile.
#include <algorithm>
#include <string>
#include <vector>

#include "channel/gauges.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/lists/lists_storage.h"

namespace zelvoh::testing {

class ProcessStateGuard {
 public:
  ProcessStateGuard()
      : repository_(com::RepositoryPath),
        durable_(com::DurableCoder),
        shared_(com::SharedDurableCoder),
        accounts_(com::SharedAccountStorage().AccTidS()),
        lists_(listIds()),
        gauges_(channel::SharedGaugeRegistry().Names()) {}
  ~ProcessStateGuard() {
    com::SetFS(nullptr);
    for (const auto& accTid : com::SharedAccountStorage().AccTidS())
      if (!contains(accounts_, accTid)) com::SharedAccountStorage().purgeAccount(accTid);
    for (const auto& lid : listIds())
      if (!contains(lists_, lid)) com::SharedListsStorage().RemoveList(lid);
    for (const auto& name : channel::SharedGaugeRegistry().Names())
      if (!contains(gauges_, name)) channel::SharedGaugeRegistry().Unregister(name);
    com::SetRepositoryPaths(repository_);
    com::DurableCoder = durable_;
    com::SharedDurableCoder = shared_;
  }
  ProcessStateGuard(const ProcessStateGuard&) = delete;
  ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

 private:
  static std::vector<std::string> listIds() {
    std::vector<std::string> ids;
    for (const auto& list : com::SharedListsStorage().AllLists(com::NoVariantIdStringList)) ids.push_back(list.Lid);
    return ids;
  }
  static bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  std::string repository_;
  com::Coder durable_, shared_;
  std::vector<std::string> accounts_, lists_, gauges_;
};

}  // namespace zelvoh::testing
