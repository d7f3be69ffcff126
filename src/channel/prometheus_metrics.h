#pragma once
// The two member gauges the service sets from the member activities.
#include <memory>
#include <mutex>

#include "channel/gauges.h"

namespace zelvoh::channel {

class PrometheusMetrics {
 public:
  explicit PrometheusMetrics(GaugeRegistry& registry = SharedGaugeRegistry()) : registry_(registry) {}

  // Registers the gauges on first use (once, however many calls race), then sets
  // "active_users" and "total_users".
  void SetMembers(double activeMembers, double totalMembers);

 private:
  GaugeRegistry& registry_;
  std::mutex mu_;
  std::shared_ptr<Gauge> activeMembers;
  std::shared_ptr<Gauge> totalMembers;
};

}  // namespace zelvoh::channel
