#pragma once
// The home page's records the member-page benchmarks share: an account, a group whose
// member N (contact data complete) holds 20 devices, the first used to validate content,
// and a program of 10 lists that a stand-in dependencies manager answers for the group.
// The page "/e/u" of N then shows its 20 devices and 10 lists.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/lists/dependencies_manager.h"

namespace zelvoh::bench {

inline constexpr int kHomeDevices = 20, kHomeLists = 10;

// The lists of every group's program, made once.
class HomeLists final : public com::DependenciesManager {
 public:
  HomeLists() {
    for (int i = 0; i < kHomeLists; ++i) {
      com::List list;
      list.Lid = fmt::format("0.bench.l{}", i);
      list.Access = fmt::format("/pop/list-{}.json", i);
      list.Name = i % 4 == 0 ? fmt::format("Next week {}", i) : fmt::format("Morning & evening <{}>", i);
      lists_.push_back(list);
    }
  }
  Result<com::Lists> ListsForGid(const com::Gid&) override { return {lists_, Error()}; }

 private:
  com::Lists lists_;
};

struct HomeRecords {
  com::Account account;
  com::Group group;
  std::vector<com::Member> members;
  std::vector<com::Ensemble> ensembles;
  std::vector<com::Device> devices;
};

// The records with the group "0.bench.g1" of the account "0.bench"; more members are the
// caller's to add before storing.
inline HomeRecords NewHomeRecords() {
  HomeRecords h;
  h.account.AccTid = "0.bench";
  h.account.Brand = "Bench";
  h.account.Country = "France";
  h.group.Gid = "0.bench.g1";
  h.group.AccTid = h.account.AccTid;
  h.group.ProgramId = "0.bench.p1";
  com::Member viewer;
  viewer.Gid = h.group.Gid;
  viewer.Mid = "N";
  viewer.FirstName = "Nina";
  viewer.LastName = "Lef\u00e8vre";
  viewer.Phone.value = "+33102030405";
  viewer.Email.value = "nina@shop.example";
  h.members.push_back(viewer);
  h.group.MembersIds.push_back(viewer.Mid);
  com::Ensemble ensemble;
  ensemble.Eid = "0.bench.e1";
  ensemble.Gid = h.group.Gid;
  ensemble.ExternalId = "E1";
  h.group.EnsemblesIds.push_back(ensemble.Eid);
  for (int i = 0; i < kHomeDevices; ++i) {
    com::Device d;
    d.Did = fmt::format("0.bench.d{}", i);
    d.Eid = ensemble.Eid;
    d.Gid = h.group.Gid;
    d.Label = fmt::format("Till {} \"front\" & back", i);
    d.UsedToValidateContent = i == 0;
    d.Authorized.push_back(viewer.Mid);
    ensemble.DevicesIds.push_back(d.Did);
    h.devices.push_back(d);
  }
  ensemble.MainDid = h.devices.front().Did;
  h.ensembles.push_back(ensemble);
  return h;
}

// Stores the records in the process's registry and installs the lists; an error text
// when the account does not build.
inline std::string StoreHomeRecords(const HomeRecords& h) {
  auto [data, err] = com::NewAccountDataFrom(h.account, {h.group}, h.ensembles, h.members, h.devices);
  if (err) return err.Text();
  com::SharedAccountStorage().StoreAccountData(data);
  static HomeLists lists;
  com::SetSharedDependenciesManager(&lists);
  return "";
}

}  // namespace zelvoh::bench
