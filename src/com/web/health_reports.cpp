/*
 * Keeps one process-wide pointer to the health reports in use; while none is installed, callers
 * get a default whose report is an error.
 */
#include "com/web/health_reports.h"

#include <atomic>

namespace zelvoh::com {

namespace {

class NoHealthReports final : public HealthReports {
 public:
  Result<nlohmann::ordered_json> LastHourReport(const std::string&, const std::string&) override {
    return {nlohmann::ordered_json(), Error("no device-health canary runs in this process")};
  }
};

std::atomic<HealthReports*> installedReports{nullptr};

}  // namespace

HealthReports& SharedHealthReports() {
  static NoHealthReports none;
  HealthReports* reports = installedReports.load();
  return reports ? *reports : none;
}

// The pointer is not owned, so the object must outlive its use.
void SetSharedHealthReports(HealthReports* reports) { installedReports.store(reports); }

}  // namespace zelvoh::com
