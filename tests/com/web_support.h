#pragma once
// Fixtures of the web foundation tests: the deployment's origin lists set for one test.
#include <cstdlib>
#include <string>

#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/token.h"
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

// Fresh key sets and one account in the process registry:
//   account "0.shop", group "0.shop.g1", ensemble "0.shop.e1" ("Shop", external id "E12")
//   with device "0.shop.d1", ensemble "0.shop.e2" (no name, "E13") with device "0.shop.d2";
//   members "m1" (ann@shop.example, external id "X1"), "m2" (deactivated),
//   "m3" (multi-account admin whose key is not reset automatically).
class WebRegistryFixture {
 public:
  WebRegistryFixture() {
    com::SharedDurableCoder = com::NewRandomCoder().first;
    com::DurableCoder = com::NewRandomCoder().first;
    com::CurrentCoder = com::NewRandomCoder().first;
    com::PreviousCoder = com::NewRandomCoder().first;
    com::Account account;
    account.AccTid = "0.shop";
    com::Group group;
    group.Gid = "0.shop.g1";
    group.AccTid = "0.shop";
    com::Ensemble ensemble;
    ensemble.Eid = "0.shop.e1";
    ensemble.Gid = "0.shop.g1";
    ensemble.Name = "Shop";
    ensemble.ExternalId = "E12";
    com::Ensemble unnamed;
    unnamed.Eid = "0.shop.e2";
    unnamed.Gid = "0.shop.g1";
    unnamed.ExternalId = "E13";
    com::Device device;
    device.Did = "0.shop.d1";
    device.Eid = "0.shop.e1";
    device.Gid = "0.shop.g1";
    com::Device second = device;
    second.Did = "0.shop.d2";
    second.Eid = "0.shop.e2";
    std::vector<com::Member> members(3);
    for (size_t i = 0; i < members.size(); i++) {
      members[i].Gid = "0.shop.g1";
      members[i].Mid = "m" + std::to_string(i + 1);
      members[i].Email = com::Email{"member" + std::to_string(i + 1) + "@shop.example"};
    }
    members[0].Email = com::Email{"ann@shop.example"};
    members[0].ExternalId = "X1";
    members[1].Deactivated = true;
    members[2].Permissions = com::Permissions{"multiAccountAdmin"};
    members[2].DontResetTheKeyAutomatically = true;
    auto [data, err] = com::NewAccountDataFrom(account, {group}, {ensemble, unnamed}, members, {device, second});
    com::SharedAccountStorage().StoreAccountData(data);
  }

  static com::Token TokenFor(const std::string& gid, const std::string& mid) {
    return com::NewToken(com::GidMid{gid, mid});
  }
};

}  // namespace zelvoh::testing
