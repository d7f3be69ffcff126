// The table of virtual instances of the program test service: each instance comes with
// one channel per device, and idle or surplus instances go with their channels.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "channel/player_dispatcher.h"
#include "channel/timer_service.h"
#include "com/core/clock.h"
#include "programs/runtime.h"
#include "programs/test_service.h"
#include "support/temp_dir.h"

namespace zelvoh::programs {
namespace {

using namespace std::chrono_literals;

// Checks that a stored virtual instance gains a channel for each of its devices and loses them
// when the service drops it. The tests build instances through the parser with Made(), store them
// in a TestService that shares this fixture's dispatchers and manual clock, and look the channels
// up in the dispatcher storage. Time moves through clock.Advance, so ages are exact.
class VirtualInstances : public ::testing::Test {
 protected:
  // A virtual instance of a valid program with two actors.
  virtualInstance Made() {
    VirtualFiles files;
    files.MainPath = "/t/main.grid";
    files.References[files.MainPath].Bytes =
        "#actors:\na1 = audio\nb1 = audio\n#channel: main\n$all = * * * * {\na1 -> pause()\nb1 -> pause()\n}\n";
    std::string body = com::OJson(files).dump();
    auto [parser, err] = parseVirtualProgram(body);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(parser && parser->ProgramIsValid());
    auto [instance, made] = virtualInstanceFrom(parser->Program, *parser->VirtualFiles);
    EXPECT_FALSE(made) << made.Text();
    return instance;
  }
  bool HasChannels(const virtualInstance& instance) {
    bool all = true;
    for (const auto& did : instance.Ensemble.DevicesIds) {
      // A channel is looked up as group id, dash, device id. The second value is the error, so
      // false means found. With no devices both helpers return true, so the size assertion in the
      // first test matters.
      all = all && !dispatchers.GetDispatcher(instance.Ensemble.Gid + "-" + did).second;
    }
    return all;
  }
  bool HasNoChannel(const virtualInstance& instance) {
    for (const auto& did : instance.Ensemble.DevicesIds) {
      if (!dispatchers.GetDispatcher(instance.Ensemble.Gid + "-" + did).second) return false;
    }
    return true;
  }

  com::ManualClock clock{com::TimePoint{} + std::chrono::hours(24 * 20000)};
  // Declared before the storage and the runtime that receive its address: members are destroyed in
  // reverse order, so the timers outlive both.
  channel::TimerService timers;
  channel::DispatcherStorage dispatchers{[this] {
    channel::DispatcherStorageOptions options;
    options.timers = &timers;
    return options;
  }()};
  Runtime runtime{[this] {
    RuntimeOptions options;
    options.clock = &clock;
    options.timers = &timers;
    return options;
  }()};
};

TEST_F(VirtualInstances, AnInstanceUnusedForAnHourIsGoneWithItsChannels) {
  TestService service(runtime, dispatchers, {.clock = &clock});
  const auto kept = Made(), idle = Made();
  service.StoreVirtualInstance(kept);
  service.StoreVirtualInstance(idle);
  ASSERT_EQ(kept.Ensemble.DevicesIds.size(), 2u);
  EXPECT_TRUE(HasChannels(kept));
  EXPECT_TRUE(HasChannels(idle));

  clock.Advance(59min);
  EXPECT_TRUE(service.VirtualInstanceWith(kept.Vid));  // a use
  // The idle instance is now 60 minutes old and goes, so the limit includes the full hour; the
  // other was used one minute ago.
  clock.Advance(1min);
  EXPECT_TRUE(service.VirtualInstanceWith(kept.Vid));
  EXPECT_FALSE(service.VirtualInstanceWith(idle.Vid));
  EXPECT_EQ(service.Count(), 1u);
  EXPECT_TRUE(HasNoChannel(idle));
  EXPECT_TRUE(HasChannels(kept));
}

TEST_F(VirtualInstances, TheTableKeepsTheMostRecentlyUsed) {
  TestService service(runtime, dispatchers, {.clock = &clock, .maxInstances = 2});
  const auto first = Made(), second = Made(), third = Made();
  service.StoreVirtualInstance(first);
  clock.Advance(1s);
  service.StoreVirtualInstance(second);
  clock.Advance(1s);
  // This lookup makes the first instance the more recent one: used at 2 s against 1 s for the
  // second, so storing the third at 3 s evicts the second.
  EXPECT_TRUE(service.VirtualInstanceWith(first.Vid));
  clock.Advance(1s);
  service.StoreVirtualInstance(third);
  EXPECT_EQ(service.Count(), 2u);
  EXPECT_TRUE(service.VirtualInstanceWith(first.Vid));
  EXPECT_FALSE(service.VirtualInstanceWith(second.Vid));
  EXPECT_TRUE(HasNoChannel(second));
  EXPECT_TRUE(HasChannels(third));
}

}  // namespace
}  // namespace zelvoh::programs
