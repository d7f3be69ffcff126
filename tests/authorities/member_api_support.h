#pragma once
// The service over the test account for the member routes: mail domains resolved by the
// test ("shop.example" only), a player channel that records the deactivation events it
// is handed, and the handler's background work finished before the repository goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "authorities/session_support.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/contact.h"
#include "com/accounts/dispatcher_monitor.h"

namespace zelvoh::authorities::testing {

class ShopOnlyMx : public com::MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    return host == "shop.example" ? Error() : Error("no such host");
  }
};

// Records the device-deactivation events; answers "not connected" to everything else.
class RecordingMonitor : public com::DispatcherMonitor {
 public:
  void AskForPlayerState(const com::Device&) override {}
  Error AskShellCommandExecution(const com::Device&, const std::string&, const std::vector<std::string>&,
                                 const std::string&) override {
    return Error("no dispatcher");
  }
  void CloseQRWindow(const com::Device&) override {}
  bool DeviceIsConnectedToDispatcher(const com::Device&) override { return false; }
  void SendDeviceDeactivationEvent(bool, const com::Sec& sec, com::Nanoseconds) override {
    std::lock_guard lock(mu_);
    events_.push_back(sec.ReqGid + "-" + sec.ReqDid);
    cv_.notify_all();
  }
  void DeactivateInstance(const com::Eid&) override {}

  // The "gid-did" of each event, once at least `count` arrived (or what arrived within
  // a generous deadline).
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class MemberApiFixture : public SessionsFixture {
 protected:
  void BeforeServing(service::Zelvo& z) override {
    api = NewHandler(clock, *resolver);
    std::shared_ptr<Handler> handler = api;
    z.Authorities = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }
  // Starts the service, then puts the recording channel in the slot the player handler filled.
  void StartRecording() {
    Start();
    com::SetSharedDispatcherMonitor(&monitor);
  }
  void TearDown() override {
    StopServing();
    com::SetSharedDispatcherMonitor(nullptr);
    SessionsFixture::TearDown();
  }

  // A member as the registry holds it now.
  com::Member Stored(const com::Mid& mid, const com::Gid& gid = "") {
    auto [member, err] = com::SharedAccountStorage().GetMember(com::GidMid{gid.empty() ? G : gid, mid});
    EXPECT_FALSE(err) << err.Text();
    return member;
  }
  com::Group StoredGroup(const com::Gid& gid) {
    auto [group, err] = com::SharedAccountStorage().GetGroup(gid);
    EXPECT_FALSE(err) << err.Text();
    return group;
  }
  // The stored member's record with the changes applied, as an editor page sends it.
  template <typename Change>
  std::string Edited(const com::Mid& mid, Change change) {
    com::Member m = Stored(mid);
    change(m);
    return nlohmann::ordered_json(m).dump();
  }

  // Every account folder loads into a fresh registry, as at a restart; the fresh
  // registry, for the records a test checks on disk.
  std::unique_ptr<com::AccountsDataStorage> ExpectEveryAccountLoads() {
    ServiceFixture::ExpectEveryAccountLoads();
    auto fresh = std::make_unique<com::AccountsDataStorage>(com::AccountsDataStorageOptions{Root(), &durable, nullptr});
    EXPECT_FALSE(fresh->LoadAllTheAccounts(false));
    return fresh;
  }

  ShopOnlyMx mx;
  // The mail-exchanger answers the handler is built with; a test may hold its own.
  const com::MxResolver* resolver = &mx;
  RecordingMonitor monitor;
};

}  // namespace zelvoh::authorities::testing
