// Switching a device off and on through its player, and the deactivation gate in front
// of the player routes, over a real server.
#include <string>

#include <gtest/gtest.h>

#include "com/accounts/account_storage.h"
#include "com/lists/transactions_storage.h"
#include "com/lists/universe.h"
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

// Requests that name records beyond the caller's rights switch nothing, whatever ids
// they combine: a device of another group, a member id of another account, a virtual
// device of another account, an id that is no record name, the caller's own member id.
TEST_F(Deactivation, HostileSwitchesChangeNothing) {
  const std::string G2 = accTid + ".g2", D2 = accTid + ".d2", E2 = accTid + ".e2";
  com::Group second;
  second.Gid = G2;
  second.AccTid = accTid;
  otherGroups.push_back(second);
  com::Ensemble site = MakeEnsemble(E2, {D2});
  site.Gid = G2;
  ensembles.push_back(site);
  com::Device off = MakeDevice(D2, E2);
  off.Gid = G2;
  off.ActiveBilling = false;
  devices.push_back(off);
  // A multi-account administrator whose universe holds G only.
  members.push_back(MakeMember("MA"));
  members.back().Permissions = com::Permissions{"multiAccountAdmin", "canUseVirtualInstances"};
  members.back().UniverseRelativePath = "/fleets/" + accTid + ".json";
  ASSERT_FALSE(com::SharedUniversesStorage().Commit(
      com::Universe{"North", "/fleets/" + accTid + ".json", com::JsonList<com::Gid>{G}}));
  Start();
  // Another account whose members reuse the ids M and I.
  const std::string twinAcc = "0.twin" + accTid.substr(2), twinG = twinAcc + ".g1";
  com::Account twin;
  twin.AccTid = twinAcc;
  com::Group twinGroup;
  twinGroup.Gid = twinG;
  twinGroup.AccTid = twinAcc;
  com::Member twinM = MakeMember("M"), twinV = MakeMember("V");
  twinM.Gid = twinV.Gid = twinG;
  twinV.Permissions = com::Permissions{"canUseVirtualInstances"};
  auto [twinData, twinErr] = com::NewAccountDataFrom(twin, {twinGroup}, {}, {twinM, twinV}, {});
  ASSERT_FALSE(twinErr) << twinErr.Text();
  com::SharedAccountStorage().StoreAccountData(twinData);
  const std::string TMA = com::NewToken(com::GidMid{G, "MA"});
  const std::string twinT = com::NewToken(com::GidMid{twinG, "M"});
  const std::string twinTV = com::NewToken(com::GidMid{twinG, "V"});

  auto none = [](const std::string& gid, const std::string& did) {
    return "unexisting device (GidDid:{" + gid + " " + did + "})";
  };
  auto notOfGroup = [](const std::string& gid, const std::string& did) {
    return "unexisting device (GidDid: {" + gid + " " + did + "})";
  };
  struct Case {
    std::string path, token;
    int status;
    std::string message;
  } cases[] = {
      {"/fleets/device/activate/" + G + "-" + D2 + "-MA", TMA, 403, none(G, D2)},
      {"/fleets/device/activate/" + G2 + "-" + D2 + "-MA", TMA, 403,
       "Multi admin is not allowed to control device (GidDid:" + G2 + "-" + D2 + ")"},
      {"/fleets/device/activate/" + G + "-" + D2 + "-M", T, 403, none(G, D2)},
      // An internal member passes the gate; the body finds no such device of the group.
      {"/fleets/device/activate/" + G + "-" + D2 + "-I", TI, 417, notOfGroup(G, D2)},
      {"/fleets/device/send/deactivation/" + G + "-" + D2 + "-I/true", TI, 417, notOfGroup(G, D2)},
      {"/fleets/device/send/deactivation/" + GDM() + "/true", twinT, 403,
       "member Mis not allowed to remote control the device " + D},
      {"/fleets/device/activate/" + G + "-" + accTid + ".d9-V", twinTV, 403, none(G, accTid + ".d9")},
      {"/fleets/device/activate/" + G + "-.x-M", T, 403, none(G, ".x")},
      {"/fleets/device/activate/" + G + "-..-MA", TMA, 403, none(G, "..")},
      // The acknowledgement: naming oneself gives no say over a device one does not use.
      {"/fleets/acknowledge/deactivation/" + GDM("N") + "/true", TN, 403,
       "member Nis not allowed to remote control or use the device " + D},
      {"/fleets/acknowledge/deactivation/" + GDM() + "/true", twinT, 401, "editor can't edit this member"},
      {"/fleets/acknowledge/deactivation/" + G + "-" + D2 + "-M/false", T, 400,
       "Attempt the acknowledge did fail-error:" + notOfGroup(G, D2)},
  };
  for (const auto& c : cases) {
    auto response = Call("POST", c.path, c.token);
    EXPECT_EQ(response.Status, c.status) << c.path << " " << response.Body;
    EXPECT_EQ(message(response), c.message) << c.path;
  }
  EXPECT_TRUE(billingOn());
  EXPECT_FALSE(com::SharedAccountStorage().GetDevice({G2, D2}).first.ActiveBilling);
  EXPECT_TRUE(natures().empty());
  EXPECT_TRUE(com::TransactionsOn(D2).empty());

  // The members the device lists still answer for it; so does who may edit the device.
  EXPECT_EQ(Call("POST", "/fleets/acknowledge/deactivation/" + GDM("N") + "/false", TI).Status, 201);
  EXPECT_EQ(Call("POST", "/fleets/acknowledge/deactivation/" + GDM("MA") + "/false", TMA).Status, 201);
  EXPECT_EQ(Call("POST", "/fleets/acknowledge/deactivation/" + GDM() + "/false", T).Status, 201);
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
