// The member gauges and the registry's text.
#include "channel/prometheus_metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zelvoh::channel {
namespace {

// Eight threads race to make the first SetMembers calls on one registry. Building
// PrometheusMetrics registers nothing, so the text stays empty until such a call.
TEST(PrometheusMetrics, RacingFirstCallsRegisterEachGaugeOnce) {
  GaugeRegistry registry;
  PrometheusMetrics metrics(registry);
  EXPECT_EQ(registry.Text(), "");
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++)
    workers.emplace_back([&, t] {
      for (int k = 0; k < 20; k++) metrics.SetMembers(t, 100 + t);
    });
  for (auto& w : workers) w.join();
  // The threads finish in no fixed order, so this call after the joins settles both values: 3
  // active, 1234567 in total.
  metrics.SetMembers(3, 1234567);
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"active_users", "total_users"}));
  EXPECT_EQ(registry.Text(),
            "# HELP active_users The number of active users\n"
            "# TYPE active_users gauge\n"
            "active_users 3\n"
            "# HELP total_users The total number of users\n"
            "# TYPE total_users gauge\n"
            "total_users 1.234567e+06\n");
}

TEST(PrometheusMetrics, RegistryRefusesASecondGaugeOfTheSameName) {
  GaugeRegistry registry;
  EXPECT_FALSE(registry.Register(std::make_shared<Gauge>("g", "a\\b\nc")));
  // True reports a clash. The first gauge stays, as its escaped help text below shows.
  EXPECT_TRUE(registry.Register(std::make_shared<Gauge>("g", "other")));
  EXPECT_EQ(registry.Text(), "# HELP g a\\\\b\\nc\n# TYPE g gauge\ng 0\n");
}

}  // namespace
}  // namespace zelvoh::channel
