// The dispatch monitor as the lower subsystems reach it through their slot.
#include <gtest/gtest.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/test_support.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

class DispatchMonitor : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    Start();
    // The pair's error is dropped; Start() has just stored the account this device belongs to.
    device = com::SharedAccountStorage().GetDevice(com::GidDid{G, D}).first;
  }
  com::Device device;
};

TEST_F(DispatchMonitor, TheHandlerFillsTheSlotUntilItGoes) {
  EXPECT_EQ(&com::SharedDispatcherMonitor(), handler_.get());
  // The server's callback holds its own copy of the shared pointer. Resetting handler_ alone would
  // keep the handler alive and the slot filled, so the server goes first.
  server_.reset();
  handler_.reset();
  EXPECT_FALSE(com::SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(device));
}

TEST_F(DispatchMonitor, WithoutSubscriberNothingIsSent) {
  auto& monitor = com::SharedDispatcherMonitor();
  EXPECT_FALSE(monitor.DeviceIsConnectedToDispatcher(device));
  Error err = monitor.AskShellCommandExecution(device, "echo hi", {"a"}, T);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dispatcher identified by " + GD() + " does not exist");
  // These two return nothing; the test only requires that they come back without a subscriber.
  // They run before the capture starts, so their logging is not counted.
  monitor.AskForPlayerState(device);
  monitor.CloseQRWindow(device);

  zelvoh::testing::LogCapture logs;
  com::Sec sec;
  sec.ReqGid = G;
  sec.ReqDid = D;
  monitor.SendDeviceDeactivationEvent(false, sec, com::Nanoseconds::zero());
  // Exactly one line, in which the error text follows the device id without a separator.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("[SendDeviceDeactivationEvent] No dispatcher for: " + GD() +
                                 "dispatcher identified by " + GD() + " does not exist"),
            std::string::npos)
      << logs.Lines()[0];
}

}  // namespace
}  // namespace zelvoh::fleets
