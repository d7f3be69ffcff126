#pragma once
// The player handler behind a real server on a loopback port, over a temporary
// repository and fresh key sets. One account per test (unique ids): group G holds
// ensemble E with device D alone; member M (token T) may use and remote-control D;
// member I (token TI) is internal; member N belongs to G without any right on D.
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/token.h"
#include "fleets/handler.h"
#include "http/client.h"
#include "http/support.h"
#include "support/temp_dir.h"

namespace zelvoh::fleets::testing {

// A channel that keeps what it is handed.
class RecordingChannel : public com::Dispatcher {
 public:
  void Dispatch(const com::Events& events) override {
    std::lock_guard lock(mu);
    batches.push_back(events);
  }
  std::vector<com::Events> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }

 private:
  std::mutex mu;
  std::vector<com::Events> batches;
};

class FleetsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDurable_ = com::DurableCoder;
    savedShared_ = com::SharedDurableCoder;
    savedCurrent_ = com::CurrentCoder;
    savedRepository_ = com::RepositoryPath;
    com::SetRepositoryPaths(repo_.Path());
    com::DurableCoder = com::NewRandomCoder().first;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    com::CurrentCoder = com::NewRandomCoder().first;
    static std::atomic<int> serial{0};
    accTid = "0.fl" + std::to_string(++serial);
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
  void TearDown() override {
    server_.reset();
    handler_.reset();
    com::DurableCoder = savedDurable_;
    com::SharedDurableCoder = savedShared_;
    com::CurrentCoder = savedCurrent_;
    com::SetRepositoryPaths(savedRepository_);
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
  com::Device MakeDevice(const com::Did& did, const com::Eid& eid) const {
    com::Device d;
    d.Did = did;
    d.Eid = eid;
    d.Gid = G;
    d.Authorized = com::JsonList<com::Mid>{"M"};
    d.RemoteControllers = com::JsonList<com::Mid>{"M"};
    return d;
  }

  // Stores the account in the process registry.
  void StoreAccount() {
    com::Account account;
    account.AccTid = accTid;
    account.Name = "Shop";
    com::Group group;
    group.Gid = G;
    group.AccTid = accTid;
    group.Name = "Group";
    group.ProgramId = programId;
    for (const auto& m : members) {
      if (m.Gid == G) group.MembersIds.push_back(m.Mid);
    }
    for (const auto& e : ensembles) group.EnsemblesIds.push_back(e.Eid);
    std::vector<com::Group> groups{group};
    groups.insert(groups.end(), otherGroups.begin(), otherGroups.end());
    auto [data, err] = com::NewAccountDataFrom(account, groups, ensembles, members, devices);
    ASSERT_FALSE(err) << err.Text();
    com::SharedAccountStorage().StoreAccountData(data);
    T = com::NewToken(com::GidMid{G, "M"});
    TI = com::NewToken(com::GidMid{G, "I"});
    TN = com::NewToken(com::GidMid{G, "N"});
  }

  // Stores the account and starts the handler behind a server.
  void Start() {
    StoreAccount();
    handler_ = NewHandler();
    auto handler = handler_;
    server_ = std::make_unique<http::testing::RunningServer>(
        [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); });
  }

  http::Response Call(const std::string& method, const std::string& path, const std::string& token = "",
                      const std::string& body = "",
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    return CallAt(*server_, method, path, token, body, headers);
  }
  // The same request to another server of the test.
  http::Response CallAt(const http::testing::RunningServer& server, const std::string& method,
                        const std::string& path, const std::string& token = "", const std::string& body = "",
                        std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.Method = method;
    request.Url = server.Url(path);
    request.Body = body;
    if (!token.empty()) request.Header.Set("Authorization", token);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  std::string GD() const { return G + "-" + D; }
  std::string GDM(const std::string& mid = "M") const { return G + "-" + D + "-" + mid; }

  zelvoh::testing::TempDir repo_;
  std::string accTid, G, E, D;
  std::string programId;  // group G's program
  std::string T, TI, TN;
  std::vector<com::Group> otherGroups;
  std::vector<com::Ensemble> ensembles;
  std::vector<com::Member> members;
  std::vector<com::Device> devices;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<http::testing::RunningServer> server_;

 private:
  com::Coder savedDurable_, savedShared_, savedCurrent_;
  std::string savedRepository_;
};

}  // namespace zelvoh::fleets::testing
