/*
 * Checks how a device's status is derived from its billing flag, its dispatcher connection and the
 * age of its last hello, and how activation and deactivation reach the stored record and the
 * journal. The fixture installs a fake monitor as the shared one and drives a manual clock that
 * serves both the hello storage and the status calls, so hello ages are exact to the nanosecond.
 * Smaller tests pin the identity strings, the appliance rule, the patch lookup and the JSON form
 * of empty collections.
 */
#include "com/accounts/device_states.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/accounts/activities.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {
namespace {

// The tests steer the connection through `connected`; the other calls do nothing or return a
// default Error.
class FakeMonitor : public DispatcherMonitor {
 public:
  bool connected = false;
  void AskForPlayerState(const Device&) override {}
  Error AskShellCommandExecution(const Device&, const std::string&, const std::vector<std::string>&,
                                 const std::string&) override {
    return Error();
  }
  void CloseQRWindow(const Device&) override {}
  bool DeviceIsConnectedToDispatcher(const Device&) override { return connected; }
  void SendDeviceDeactivationEvent(bool, const Sec&, Nanoseconds) override {}
  void DeactivateInstance(const Eid&) override {}
};

class DeviceStates : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    SetSharedDispatcherMonitor(&monitor_);
  }
  void TearDown() override {
    // The shared pointer refers to a member of this fixture, so it is cleared before the fixture
    // is destroyed.
    SetSharedDispatcherMonitor(nullptr);
    AccountsFixture::TearDown();
  }
  FakeMonitor monitor_;
  ManualClock clock_{TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  // Built from clock_, so it must stay declared after it: members are initialised in declaration
  // order. RegisterHello takes no time, so a hello's instant comes from this clock.
  HellosStorage hellos_{clock_};
};

TEST_F(DeviceStates, StatusTable) {
  struct Case {
    const char* name;
    bool active;
    bool connected;
    Nanoseconds helloAge;  // negative: never heard
    const char* userAgent;
    const char* status;
  };
  const Nanoseconds never(-1);
  const Nanoseconds limit = std::chrono::seconds(120);
  // The rows show the precedence: inactive billing beats a connection, and a connection needs no
  // hello. Without one, age decides first, with an inclusive limit: 120 s still counts, 1 ns more
  // gives created. For a recent hello the agent then decides: a plain Mozilla one gives activeWeb,
  // an empty one or one with Electron gives activeNoSSE.
  const Case cases[] = {
      {"blocked even when connected", false, true, Nanoseconds(0), "", "status.blocked"},
      {"connected", true, true, never, "", "status.active"},
      {"hello 120 s old, no agent", true, false, limit, "", "status.activeNoSSE"},
      {"hello 120 s + 1 ns old", true, false, limit + Nanoseconds(1), "Mozilla", "status.created"},
      {"recent desktop player", true, false, Nanoseconds(0), "Mozilla Electron/22", "status.activeNoSSE"},
      {"recent web player", true, false, std::chrono::seconds(5), "Mozilla/5.0", "status.activeWeb"},
      {"never heard", true, false, never, "Mozilla/5.0", "status.created"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per row keeps the hello of an earlier row from counting here, as hellos_ and clock_
    // run on through the loop.
    Device d = NewDevice("0.e", gid, "0.d" + std::to_string(++n), "0.m");
    d.ActiveBilling = c.active;
    d.UserAgent = c.userAgent;
    monitor_.connected = c.connected;
    // The hello is registered first and the clock moved afterwards, so it is exactly helloAge old
    // when Status runs; a row with -1 registers none.
    if (c.helloAge >= Nanoseconds(0)) {
      hellos_.RegisterHello("0.m", d.Did);
      clock_.Advance(c.helloAge);
    }
    EXPECT_EQ(d.Status(clock_, &hellos_), c.status) << c.name;
    EXPECT_EQ(d.StatusImageName(clock_, &hellos_), StatusImageNameFor(c.status)) << c.name;
  }
  EXPECT_EQ(StatusImageNameFor("status.activeWeb"), "/assets/images/status-active-web-player.svg");
  EXPECT_EQ(StatusImageNameFor("status.none"), "/assets/images/status-none.svg");
  EXPECT_EQ(StatusImageNameFor("anything"), "/assets/images/status-none.svg");
}

TEST_F(DeviceStates, FutureHelloIsRecentAndNoDeviceIsBlocked) {
  Device d = NewDevice("0.e", gid, "0.d1", "0.m");
  clock_.Advance(std::chrono::hours(1));
  hellos_.RegisterHello("0.m", d.Did);
  // Registered at +1 h and read at -1 h, the hello lies 2 h ahead of the clock and must still
  // count as recent.
  clock_.Set(clock_.Now() - std::chrono::hours(2));
  EXPECT_TRUE(d.LastHelloIsRecent(clock_, &hellos_));
  EXPECT_EQ(NoDevice().Status(clock_, &hellos_), "status.blocked");
}

TEST_F(DeviceStates, DefaultMonitorIsNotConnected) {
  SetSharedDispatcherMonitor(nullptr);
  EXPECT_FALSE(NewDevice("0.e", gid, "0.d1", "0.m").IsConnected());
}

TEST_F(DeviceStates, IdentityTexts) {
  Device d = NewDevice("0.e", gid, "0.d1", "0.m");
  EXPECT_EQ(d.GidDidString(), gid + "-0.d1");
  EXPECT_EQ(d.GidDidMidString(), gid + "-0.d1-0.m");
  EXPECT_EQ(d.GidMidString(), gid + "-0.m");
  // The Mid part comes from the authorized list; once that is empty, "NoUID" takes its place.
  d.Authorized = JsonList<Mid>::Empty();
  EXPECT_EQ(d.GidDidMidString(), gid + "-0.d1-NoUID");
  EXPECT_EQ(d.GidMidString(), gid + "-NoUID");
  for (const char* did : {"", "NoUID"}) {
    d.Did = did;
    EXPECT_TRUE(d.IsNoDevice()) << did;
  }
  d.Did = "0.x";
  EXPECT_FALSE(d.IsNoDevice());
  EXPECT_EQ(LayerString(Layers.X), "x");
  EXPECT_EQ(LayerString(Layers.Images), "i");
}

TEST_F(DeviceStates, AppliancesAndPatches) {
  // An empty list passes; otherwise one device without the flag, like b below, is enough to fail.
  EXPECT_TRUE(ShouldBeAnAppliance(Devices{}));
  Device a = NewDevice("0.e", gid, "0.d1", "0.m");
  a.ShouldBeAnAppliance = true;
  Device b = NewDevice("0.e", gid, "0.d2", "0.m");
  EXPECT_TRUE(ShouldBeAnAppliance(Devices{a}));
  EXPECT_FALSE(ShouldBeAnAppliance(Devices{a, b}));

  a.Patches = JsonMap<std::string>{{"2024-01-02 10:00:00", "wifi"}};
  EXPECT_TRUE(a.HasAppliedPatch("wifi"));
  // Patches are keyed by time, and the lookup goes by value, so a key is not found.
  EXPECT_FALSE(a.HasAppliedPatch("2024-01-02 10:00:00"));

  OJson j = NewDevice("0.e", gid, "0.d1", "0.m");
  // Empty collections are written as [] and {}, not as null.
  EXPECT_EQ(j["updateAttempts"], OJson::array());
  EXPECT_EQ(j["patches"], OJson::object());
}

TEST_F(DeviceStates, ActivationAndTheDeactivationHandshake) {
  devices = {NewDevice("0.e", gid, "0.d1", "0.m")};
  Store();
  TransactionsStorage journal;
  Sec sec;
  sec.ReqAcctId = accTid;
  sec.ReqGid = gid;
  const Device copy = devices[0];

  copy.AcknowledgeDED(sec, false, nullptr, &journal);
  EXPECT_TRUE(copy.ActiveBilling);  // the caller's copy is unchanged
  EXPECT_FALSE(SharedAccountStorage().GetDevice({gid, "0.d1"}).first.ActiveBilling);
  Transactions list = journal.TransactionsList();
  // The journal lists the newest entry first, so the acknowledgement at index 1 was written before
  // the deactivation at index 0.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Nature, "DidAcknowledgeDED");
  EXPECT_EQ(list[1].GetDetailString("deactivated"), "false");
  EXPECT_EQ(list[1].ObjectUID, "0.d1");
  EXPECT_EQ(list[1].TypeOfObject, "Device");
  EXPECT_EQ(list[0].Nature, "DidDeactivateDevice");

  // The copy still says active, yet the call must switch the stored device back on: the stored
  // state counts, not the copy's flag.
  copy.Activate(sec, nullptr, &journal);
  EXPECT_TRUE(SharedAccountStorage().GetDevice({gid, "0.d1"}).first.ActiveBilling);
  copy.SendDED(sec, &journal);
  copy.DiscardDED(sec, &journal);
  list = journal.TransactionsList();
  // Two entries from before plus one for each of the three calls; sending and discarding leave the
  // billing flag as it was.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].Nature, "DidDiscardDed");
  EXPECT_EQ(list[1].Nature, "DidSendDED");
  EXPECT_EQ(list[2].Nature, "DidActivateDevice");
  EXPECT_TRUE(SharedAccountStorage().GetDevice({gid, "0.d1"}).first.ActiveBilling);
}

}  // namespace
}  // namespace zelvoh::com
