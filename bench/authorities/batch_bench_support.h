#pragma once
// What the batch benchmarks share: a fresh repository and configuration folder under a
// temporary folder, with a mail domain and a random durable key set, and the staff
// member a run is made by.
#include <cstdlib>
#include <string>

#include "com/core/coder.h"
#include "com/core/sec.h"
#include "com/core/settings.h"
#include "com/core/storage.h"

namespace zelvoh::bench {

// The temporary folder made (to remove afterwards); the repository is its "repository".
inline std::string MakeBatchRepository(const std::string& name) {
  std::string pattern = "/tmp/zelvoh-bench-" + name + "-XXXXXX";
  const std::string root = mkdtemp(pattern.data());
  com::SetRepositoryPaths(root + "/repository");
  com::ConfPath = root + "/conf";
  (void)com::WriteBytesAndCreateFileTree(R"(["Europe/Paris"])", com::ConfPath + "/timezones.json");
  setenv("ZELVOH_MAIL_DOMAIN", "mail.example", 1);
  com::ResetDeploymentSettings();
  com::DurableCoder = com::NewRandomCoder().first;
  return root;
}

inline com::Sec BatchStaff() {
  com::Sec sec;
  sec.Payload.Gid = "0.staff.g";
  sec.Payload.Mid = "0.staffer";
  sec.ReqAcctId = "0.staff";
  return sec;
}

}  // namespace zelvoh::bench
