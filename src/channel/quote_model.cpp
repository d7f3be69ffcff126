/*
 * Prices a quote at three ratios and maps its records to JSON. Compute settles the device count
 * and the paid counts, then runs one formula per ratio. _resultWith only reads the model, so those
 * values must be settled before it runs. A changed input shows in the results only after another
 * Compute.
 */
#include "channel/quote_model.h"

namespace zelvoh::channel {

void JsonFields(com::JsonIo& io, QuoteResult& v) {
  io("studiesMonthlyFees", v.StudiesMonthlyFees);
  io("curationMonthlyFees", v.CurationMonthlyFees);
  io("monthlyBillPerDevice", v.MonthlyBillPerDevice);
  io("setupFees", v.SetupFees);
}

void JsonFields(com::JsonIo& io, QuoteModel& v) {
  io("nbOfDevices", v.NbOfDevices);
  io("numberOfTailoredPlaylists", v.NumberOfTailoredPlaylists);
  io("numberOfPaidStudies", v.NumberOfPaidStudies);
  io("numberOfPaidPlaylists", v.NumberOfPaidPlaylists);
  io("hoursPerStudy", v.HoursPerStudy);
  io("hoursPerPlaylist", v.HoursPerPlaylist);
  io("monthlyPlatformFee", v.MonthlyPlatformFee);
  io("otherSubscriptionsPerMonth", v.OtherSubscriptionsPerMonth);
  io("issueSetupFees", v.IssueSetupFees);
  io("staggeringInMonth", v.StaggeringInMonth);
  io("currency", v.Currency);
  io("ratePerHour", v.RatePerHour);
  io("minRatio", v.MinRatio);
  io("averageRatio", v.AverageRatio);
  io("maxRatio", v.MaxRatio);
  io("rightsPercentage", v.RightsPercentage);
  io("min", v.Min);
  io("average", v.Average);
  io("max", v.Max);
}

void QuoteModel::Compute() {
  // The count divides the monthly fees in _resultWith, so zero or less becomes 1, and the model
  // keeps that 1.
  if (NbOfDevices <= 0) NbOfDevices = 1;
  // Paid counts that came in are overwritten here, before the three results multiply by them.
  NumberOfPaidPlaylists = NumberOfTailoredPlaylists;
  NumberOfPaidStudies = NumberOfTailoredPlaylists;
  Min = _resultWith(MinRatio);
  Average = _resultWith(AverageRatio);
  Max = _resultWith(MaxRatio);
}

// The order of the operations is the quote page's own: changing it changes the last
// digits of what the customer sees.
QuoteResult QuoteModel::_resultWith(double ratio) const {
  QuoteResult result;
  const double studies = HoursPerStudy * NumberOfPaidStudies * RatePerHour * ratio;
  if (IssueSetupFees) {
    result.SetupFees = studies;
    result.StudiesMonthlyFees = 0;
  } else {
    result.StudiesMonthlyFees = studies / StaggeringInMonth;
    result.SetupFees = 0;
  }
  result.CurationMonthlyFees = RatePerHour * (HoursPerPlaylist * NumberOfPaidPlaylists) * ratio;
  const double devices = static_cast<double>(NbOfDevices);
  // With the defaults and ratio 1, 4800 / 350 + 0 + 13 + 0 is about 26.71, and 15 percent for
  // rights makes it about 30.72; the 9600 of setup fees stays out.
  const double base = result.CurationMonthlyFees / devices + result.StudiesMonthlyFees / devices +
                      MonthlyPlatformFee * ratio + OtherSubscriptionsPerMonth;
  result.MonthlyBillPerDevice = base + (RightsPercentage / 100) * base;
  return result;
}

QuoteModel DefaultQuoteModel() {
  QuoteModel model;
  model.Compute();
  return model;
}

}  // namespace zelvoh::channel
