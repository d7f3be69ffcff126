#pragma once
// A fixture for the account rules: a temporary repository and configuration folder,
// fresh key sets, and one account of the process registry per test (its ids are unique,
// so tests do not see each other's records).
#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/core/times.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/synthesis.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "test_support.h"

namespace zelvoh::com {

// The instant a date text stands for.
inline TimePoint At(const char* text) { return ParseDateTimeText(text).first; }

// Syntheses the test sets per device id: a whole one (played), or a fresh one with the
// last change and readings given; each question is recorded.
class FakeFacts final : public FactsStorage {
 public:
  Synthesis SynthesisFor(const Gid& gid, const Did& did, Nanoseconds depth, int64_t size, bool forced) override {
    asked.push_back({did, depth, size, forced});
    Synthesis s = NewSynthesis(size, {gid, did});
    if (auto it = played.find(did); it != played.end()) s = it->second;
    if (auto it = lastChange.find(did); it != lastChange.end()) s.LastChange = it->second;
    if (auto it = readings.find(did); it != readings.end()) s.LastReadings = it->second;
    return s;
  }
  Synthesis LoadHistoryFrom(const Gid& gid, const Did& did, TimePoint start, Nanoseconds depth, bool forced,
                            int64_t size) override {
    loaded.push_back({did, start});
    return SynthesisFor(gid, did, depth, size, forced);
  }
  struct Asked {
    Did did;
    Nanoseconds depth;
    int64_t size;
    bool forced = false;
  };
  std::vector<Asked> asked;
  std::vector<std::pair<Did, TimePoint>> loaded;
  std::map<Did, Synthesis> played;
  std::map<Did, TimePoint> lastChange;
  std::map<Did, Occurrences> readings;
};

class AccountsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDurable_ = DurableCoder;
    savedShared_ = SharedDurableCoder;
    savedRepository_ = RepositoryPath;
    savedConf_ = ConfPath;
    savedMainHost_ = SharedMainHost;
    SetRepositoryPaths(repo_.Path());
    ConfPath = conf_.Path();
    DurableCoder = NewRandomCoder().first;
    SharedDurableCoder = NewRandomCoder().first;
    static std::atomic<int> serial{0};
    accTid = "0.acc" + std::to_string(++serial);
    gid = accTid + ".g1";
  }
  void TearDown() override {
    DurableCoder = savedDurable_;
    SharedDurableCoder = savedShared_;
    SetRepositoryPaths(savedRepository_);
    ConfPath = savedConf_;
    SharedMainHost = savedMainHost_;
  }

  Member MakeMember(const Mid& mid, const std::string& email = "") const {
    Member m;
    m.Gid = gid;
    m.Mid = mid;
    m.Email = Email{email.empty() ? mid + "@shop.example" : email};
    m.ExternalId = "X-" + mid;
    m.Key = "0123456789";
    return m;
  }
  Ensemble MakeEnsemble(const Eid& eid) const {
    Ensemble e;
    e.Eid = eid;
    e.Gid = gid;
    e.ExternalId = "E-" + eid;
    e.MainDid = NoDid;
    return e;
  }

  // Stores the account in the process registry (memory only).
  void Store() {
    Account account;
    account.AccTid = accTid;
    account.Name = "Shop " + accTid;
    account.AdminIds = accountAdmins;
    group.Gid = gid;
    group.AccTid = accTid;
    group.Name = "Group";
    for (const auto& m : members) group.MembersIds.push_back(m.Mid);
    for (const auto& e : ensembles) group.EnsemblesIds.push_back(e.Eid);
    std::vector<Group> groups{group};
    groups.insert(groups.end(), otherGroups.begin(), otherGroups.end());
    auto [data, err] = NewAccountDataFrom(account, groups, ensembles, members, devices);
    ASSERT_FALSE(err) << err.Text();
    SharedAccountStorage().StoreAccountData(data);
  }

  testing::TempDir repo_, conf_;
  std::string accTid, gid;
  JsonList<Mid> accountAdmins = JsonList<Mid>::Empty();
  Group group;
  std::vector<Group> otherGroups;
  std::vector<Ensemble> ensembles;
  std::vector<Member> members;
  std::vector<Device> devices;

 private:
  Coder savedDurable_, savedShared_;
  std::string savedRepository_, savedConf_, savedMainHost_;
};

}  // namespace zelvoh::com
