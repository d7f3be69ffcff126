#pragma once
// One account of the process registry per test (unique ids from a prefix and a
// counter): group G holds ensemble E with device D alone; member M (token T) may use and
// remote-control D; member I (token TI) is internal; member N (token TN) belongs to G
// without any right on D. Add records to the vectors before StoreAccount(), which may be
// called again after a change.
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/token.h"

namespace zelvoh::testing {

struct TestAccount {
  // Draws the ids ("<prefix><n>") and the default records.
  void InitAccount(const std::string& prefix) {
    static std::atomic<int> serial{0};
    accTid = prefix + std::to_string(++serial);
    G = accTid + ".g1";
    E = accTid + ".e1";
    D = accTid + ".d1";
    ensembles.push_back(MakeEnsemble(E, {D}));
    devices.push_back(MakeDevice(D, E));
    members.push_back(MakeMember("M"));
    members.push_back(MakeMember("I"));
    members.back().IsInternal = true;
    members.push_back(MakeMember("N"));
  }

  com::Member MakeMember(const com::Mid& mid) const {
    com::Member m;
    m.Gid = G;
    m.Mid = mid;
    m.Email = com::Email{mid + "@shop.example"};
    m.Key = "0123456789";
    return m;
  }
  com::Ensemble MakeEnsemble(const com::Eid& eid, std::initializer_list<com::Did> dids) const {
    com::Ensemble e;
    e.Eid = eid;
    e.Gid = G;
    e.ExternalId = "EXT-" + eid;
    e.DevicesIds = com::JsonList<com::Did>(dids);
    e.MainDid = *dids.begin();
    return e;
  }
  // A device of G that the members given may use and remote-control.
  com::Device MakeDevice(const com::Did& did, const com::Eid& eid,
                         std::initializer_list<com::Mid> authorized = {"M"}) const {
    com::Device d;
    d.Did = did;
    d.Eid = eid;
    d.Gid = G;
    d.Authorized = com::JsonList<com::Mid>(authorized);
    d.RemoteControllers = com::JsonList<com::Mid>(authorized);
    return d;
  }

  // Stores the account in the process registry and mints the three tokens.
  void StoreAccountRecords() {
    com::Account account;
    account.AccTid = accTid;
    account.Name = "Shop";
    for (const auto& mid : accountAdmins) account.AdminIds.push_back(mid);
    com::Group group;
    group.Gid = G;
    group.AccTid = accTid;
    group.Name = "Group";
    group.ProgramId = programId;
    for (const auto& mid : groupAdmins) group.AdminIds.push_back(mid);
    for (const auto& m : members) {
      if (m.Gid == G) group.MembersIds.push_back(m.Mid);
    }
    for (const auto& e : ensembles) group.EnsemblesIds.push_back(e.Eid);
    std::vector<com::Group> groups{group};
    groups.insert(groups.end(), otherGroups.begin(), otherGroups.end());
    auto [data, err] = com::NewAccountDataFrom(account, groups, ensembles, members, devices);
    EXPECT_FALSE(err) << err.Text();
    com::SharedAccountStorage().StoreAccountData(data);
    T = TokenFor("M");
    TI = TokenFor("I");
    TN = TokenFor("N");
  }
  com::Token TokenFor(const com::Mid& mid) const { return com::NewToken(com::GidMid{G, mid}); }

  std::string GD() const { return G + "-" + D; }
  std::string GDM(const std::string& mid = "M") const { return G + "-" + D + "-" + mid; }

  std::string accTid, G, E, D;
  std::string programId;  // group G's program
  com::Token T, TI, TN;
  std::vector<com::Mid> accountAdmins;  // administrators of the account
  std::vector<com::Mid> groupAdmins;    // administrators of group G
  std::vector<com::Group> otherGroups;
  std::vector<com::Ensemble> ensembles;
  std::vector<com::Member> members;
  std::vector<com::Device> devices;
};

}  // namespace zelvoh::testing
