#pragma once
// The device-health report as the template functions see it. The player channel fills
// this slot with its canary when the fleets handler is built; until then there is no
// report to give and templates asking for one fail with that reason.
#include <string>

#include <nlohmann/json.hpp>

#include "com/core/error.h"

namespace zelvoh::com {

class HealthReports {
 public:
  virtual ~HealthReports() = default;
  // The report of the devices matched by the comma-separated target patterns, over the
  // last hour, histories reloaded; as the record's JSON so templates can walk it.
  virtual Result<nlohmann::ordered_json> LastHourReport(const std::string& locale, const std::string& target) = 0;
};

HealthReports& SharedHealthReports();
// Installs the reports (nullptr restores the default); done once while handlers are built.
void SetSharedHealthReports(HealthReports* reports);

}  // namespace zelvoh::com
