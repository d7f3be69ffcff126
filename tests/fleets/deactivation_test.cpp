// Switching a device off and on through its player, and the deactivation gate in front
// of the player routes, over a real server.
#include <string>

#include <gtest/gtest.h>

#include "com/accounts/account_storage.h"
#include "com/lists/transactions_storage.h"
#include "com/web/sec_context.h"
#include "com/web/responders.h"
#include "fleets/deactivation.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

class Deactivation : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    devices[0].ActiveBilling = true;
  }

  bool billingOn() const { return com::SharedAccountStorage().GetDevice({G, D}).first.ActiveBilling; }
  // The natures journalled on the device, oldest first.
  std::vector<std::string> natures() const {
    std::vector<std::string> out;
    for (const auto& t : com::TransactionsOn(D)) out.push_back(t.Nature);
    return out;
  }
  static std::string message(const http::Response& response) {
    return nlohmann::json::parse(response.Body, nullptr, false).value("message", "<" + response.Body + ">");
  }
};

TEST_F(Deactivation, AcknowledgementTurnsTheBillingOffOnceAndActivationBack) {
  Start();
  const std::string ack = "/fleets/acknowledge/deactivation/" + GDM() + "/";

  // Anything but the exact "true" withdraws the deactivation.
  for (const char* answer : {"True", "false", "1"}) {
    auto withdrawn = Call("POST", ack + answer, T);
    EXPECT_EQ(withdrawn.Status, 201) << answer;
    EXPECT_EQ(message(withdrawn), "done");
    EXPECT_TRUE(billingOn()) << answer;
  }

  auto accepted = Call("POST", ack + "true", T);
  EXPECT_EQ(accepted.Status, 201);
  EXPECT_EQ(message(accepted), "done");
  EXPECT_FALSE(billingOn());

  auto again = Call("POST", ack + "true", T);
  EXPECT_EQ(again.Status, 412);
  EXPECT_EQ(message(again), "Attempt to acknowledge the deactivation of a device that was already deactivated" + GD());

  auto activated = Call("POST", "/fleets/device/activate/" + GDM(), T);
  EXPECT_EQ(activated.Status, 201);
  EXPECT_EQ(message(activated), "ok");
  EXPECT_TRUE(billingOn());

  EXPECT_EQ(natures(), (std::vector<std::string>{"DidDiscardDed", "DidDiscardDed", "DidDiscardDed",
                                                 "DidAcknowledgeDED", "DidDeactivateDevice", "DidActivateDevice"}));
}

TEST_F(Deactivation, LookupFailuresAndRefusals) {
  Start();
  // A device of the group that the registry does not hold: 400 with the log line.
  auto unknown = Call("POST", "/fleets/acknowledge/deactivation/" + G + "-" + accTid + ".d9-M/true", T);
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_EQ(message(unknown).rfind("Attempt the acknowledge did fail-error:", 0), 0u) << unknown.Body;

  // Only a member who may edit the route's member acknowledges for it.
  EXPECT_EQ(Call("POST", "/fleets/acknowledge/deactivation/" + GDM("I") + "/true", TN).Status, 401);
  // Only a member who remote-controls the device switches it.
  EXPECT_EQ(Call("POST", "/fleets/device/activate/" + GDM(), TN).Status, 403);
  EXPECT_EQ(Call("POST", "/fleets/device/send/deactivation/" + GDM() + "/true", TN).Status, 403);
  EXPECT_TRUE(billingOn());
  EXPECT_TRUE(natures().empty());
}

TEST_F(Deactivation, ARequestIsJournalledAndLeavesTheBillingOn) {
  Start();
  for (const char* cancelable : {"true", "TRUE"}) {
    auto sent = Call("POST", "/fleets/device/send/deactivation/" + GDM() + "/" + cancelable, T);
    EXPECT_EQ(sent.Status, 201) << cancelable;
    EXPECT_EQ(message(sent), "ok");
  }
  EXPECT_TRUE(billingOn());
  EXPECT_EQ(natures(), (std::vector<std::string>{"DidSendDED", "DidSendDED"}));
}

// The gate in front of a body that says it ran. The access gates refuse a deactivated
// member while they build the context, so this route builds it and sets only that
// refusal aside, to reach the gate's own answers to such a member.
class DeactivationGate : public Deactivation {
 protected:
  void StartGate() {
    Start();
    router_.POST("/gated/:Gid-Did", [](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      auto [sec, err] = com::ExtractSec(r, p, nullptr);
      if (err && err != com::ErrDeactivated) {
        com::RespondMessage(w, r, err.Text(), 403);
        return;
      }
      if (blockAndHandleRequestOnDeactivation(w, r, p, sec)) return;
      com::RespondMessage(w, r, "body ran", 201);
    });
    gate_ = std::make_unique<http::testing::RunningServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
  }
  http::Response CallGate(std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = gate_->Url("/gated/" + GD());
    request.Header.Set("Authorization", T);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  void TearDown() override {
    gate_.reset();
    Deactivation::TearDown();
  }

  http::Router router_;
  std::unique_ptr<http::testing::RunningServer> gate_;
};

TEST_F(DeactivationGate, AnActiveMemberOnAnActiveDevicePasses) {
  StartGate();
  auto response = CallGate({{"Respond", "true"}});
  EXPECT_EQ(response.Status, 201);
  EXPECT_EQ(message(response), "body ran");
}

TEST_F(DeactivationGate, ADeviceSwitchedOffIsRefused) {
  devices[0].ActiveBilling = false;
  StartGate();
  auto response = CallGate();
  EXPECT_EQ(response.Status, 403);
  EXPECT_EQ(message(response), "This device is deactivated");
}

TEST_F(DeactivationGate, ADeactivatedMemberIsStoppedAndGetsNothingMore) {
  members[0].Deactivated = true;
  StartGate();
  auto refused = CallGate();
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(message(refused), "This Member is deactivated");

  // Asking for the events as text, the player is told to reset and pause; the route's
  // own answer does not follow.
  auto stopped = CallGate({{"Respond", "TRUE"}});
  EXPECT_EQ(stopped.Status, 200);
  EXPECT_EQ(stopped.Header.Get("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(stopped.Body, "0 x rsq\xC2\xA1|!0 x pse");
}

}  // namespace
}  // namespace zelvoh::fleets
