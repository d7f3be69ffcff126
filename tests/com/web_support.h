#pragma once
// Fixtures of the web foundation tests: the deployment's origin lists set for one test.
#include <cstdlib>
#include <string>

#include "com/web/request_helpers.h"

namespace zelvoh::testing {

class OriginListsFixture {
 public:
  OriginListsFixture(const std::string& localHosts, const std::string& certifiedDomains) {
    ::setenv("ZELVOH_LOCAL_ORIGINS", localHosts.c_str(), 1);
    ::setenv("ZELVOH_CERTIFIED_DOMAINS", certifiedDomains.c_str(), 1);
    com::ReloadOriginLists();
  }
  ~OriginListsFixture() {
    ::unsetenv("ZELVOH_LOCAL_ORIGINS");
    ::unsetenv("ZELVOH_CERTIFIED_DOMAINS");
    com::ReloadOriginLists();
  }
  OriginListsFixture(const OriginListsFixture&) = delete;
  OriginListsFixture& operator=(const OriginListsFixture&) = delete;
};

}  // namespace zelvoh::testing
