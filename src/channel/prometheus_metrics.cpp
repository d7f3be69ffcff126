/*
 * Creates the two member gauges on the first call that needs them and sets both on every
 * successful call, with creation guarded by the object's mutex.
 */
#include "channel/prometheus_metrics.h"

#include <stdexcept>

namespace zelvoh::channel {

namespace {
// A second registration of the same name is a fault of the program.
std::shared_ptr<Gauge> MustRegister(GaugeRegistry& registry, const char* name, const char* help) {
  auto gauge = std::make_shared<Gauge>(name, help);
  // When this throws, the caller's member stays null, so the next call tries that gauge again.
  if (Error err = registry.Register(gauge)) throw std::logic_error(err.Text());
  return gauge;
}
}  // namespace

void PrometheusMetrics::SetMembers(double active, double total) {
  std::shared_ptr<Gauge> activeGauge, totalGauge;
  {
    std::lock_guard lock(mu_);
    if (!totalMembers) totalMembers = MustRegister(registry_, "total_users", "The total number of users");
    if (!activeMembers) activeMembers = MustRegister(registry_, "active_users", "The number of active users");
    // Copies taken under the lock let the values be set after it is released.
    activeGauge = activeMembers;
    totalGauge = totalMembers;
  }
  activeGauge->Set(active);
  totalGauge->Set(total);
}

}  // namespace zelvoh::channel
