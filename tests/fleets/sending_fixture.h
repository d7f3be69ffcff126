#pragma once
// The bodies that send to a target, behind their real gates on a router of the test,
// with a sender that records each batch and its target instead of delivering it.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "com/web/access_gates.h"
#include "fleets/route_bodies.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets::testing {

class SendingFixture : public FleetsFixture {
 protected:
  using Body = void (*)(http::ResponseWriter&, http::Request&, const http::Params&, const com::Sec&,
                        const TargetSender&);

  // Starts the handler, and the body behind the gate on the test's own server.
  void StartSending(const std::string& path, com::Gate gate, Body body) {
    Start();
    TargetSender record = [this](const std::string& target, const com::Events& events) {
      std::lock_guard lock(mu_);
      sent_.emplace_back(target, events);
    };
    router_.POST(path, com::GuardedRoute(std::move(gate), [body, record](http::ResponseWriter& w, http::Request& r,
                                                                          const http::Params& p, const com::Sec& sec) {
                   body(w, r, p, sec, record);
                 }));
    sending_ = std::make_unique<http::testing::RunningServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
  }
  void TearDown() override {
    sending_.reset();
    FleetsFixture::TearDown();
  }

  http::Response Send(const std::string& path, const std::string& token, const std::string& body) {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = sending_->Url(path);
    request.Body = body;
    request.Header.Set("Authorization", token);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  std::vector<std::pair<std::string, com::Events>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The devices a recorded target selects among those of the registry.
  static com::GidDidStrings Reached(const std::string& target) {
    return com::SharedAccountStorage().GetGidDidStrings(target);
  }
  static std::string Message(const http::Response& response) {
    return nlohmann::json::parse(response.Body, nullptr, false).value("message", "<" + response.Body + ">");
  }

  std::string Url(const std::string& path) const { return sending_->Url(path); }

 private:
  http::Router router_;
  std::unique_ptr<http::testing::RunningServer> sending_;
  std::mutex mu_;
  std::vector<std::pair<std::string, com::Events>> sent_;
};

}  // namespace zelvoh::fleets::testing
