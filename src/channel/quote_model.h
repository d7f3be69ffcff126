#pragma once
// The price-quote simulation of the member pages: the inputs of a quote and three
// results, for a low, an average and a high ratio applied to the work and the
// platform fee. Exchanged as JSON with the quote page.
#include <cstdint>
#include <string>

#include "com/core/json_fields.h"

namespace zelvoh::channel {

struct QuoteResult {
  double StudiesMonthlyFees = 0;
  double CurationMonthlyFees = 0;
  double MonthlyBillPerDevice = 0;
  double SetupFees = 0;
};
ZELVOH_JSON_RECORD(QuoteResult)

struct QuoteModel {
  int64_t NbOfDevices = 350;
  double NumberOfTailoredPlaylists = 2;
  double NumberOfPaidStudies = 0;
  double NumberOfPaidPlaylists = 0;
  double HoursPerStudy = 48;
  double HoursPerPlaylist = 24;
  double MonthlyPlatformFee = 13;
  double OtherSubscriptionsPerMonth = 0;
  bool IssueSetupFees = true;
  double StaggeringInMonth = 36;
  std::string Currency = "€";
  double RatePerHour = 100;
  double MinRatio = 0.9;
  double AverageRatio = 1;
  double MaxRatio = 1.1;
  double RightsPercentage = 15;
  QuoteResult Min;
  QuoteResult Average;
  QuoteResult Max;

  // At least one device; the paid studies and programmes are the tailored ones; then
  // the three results.
  void Compute();
  QuoteResult _resultWith(double ratio) const;
};
ZELVOH_JSON_RECORD(QuoteModel)

// The defaults, computed.
QuoteModel DefaultQuoteModel();

}  // namespace zelvoh::channel
