// The price-quote simulation: the three results of the default model, setup fees spread
// over the staggering, and the normalised inputs.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "channel/quote_model.h"

namespace zelvoh::channel {
namespace {

// Runs the quote calculation on default and altered inputs and checks its average, minimum and
// maximum results, then the JSON form. Inputs are set before Compute, which corrects them in place
// and fills the three results.
void ExpectResult(const QuoteResult& r, double studies, double curation, double bill, double setup) {
  EXPECT_DOUBLE_EQ(r.StudiesMonthlyFees, studies);
  EXPECT_DOUBLE_EQ(r.CurationMonthlyFees, curation);
  EXPECT_DOUBLE_EQ(r.MonthlyBillPerDevice, bill);
  EXPECT_DOUBLE_EQ(r.SetupFees, setup);
}

TEST(QuoteModel, DefaultsGiveTheThreeResults) {
  const QuoteModel m = DefaultQuoteModel();
  EXPECT_EQ(m.NbOfDevices, 350);
  EXPECT_EQ(m.NumberOfPaidStudies, 2);
  EXPECT_EQ(m.NumberOfPaidPlaylists, 2);
  // 4800 / 350 devices + 13 of platform = 26.714, plus 15 % = 30.721. The minimum and maximum are
  // 10 % below and above this, platform fee included.
  ExpectResult(m.Average, 0, 4800, 30.721428571428571, 9600);
  ExpectResult(m.Min, 0, 4320, 27.649285714285714, 8640);
  ExpectResult(m.Max, 0, 5280, 33.793571428571429, 10560);
}

TEST(QuoteModel, SetupFeesSpreadOverTheStaggering) {
  QuoteModel m;
  m.IssueSetupFees = false;
  m.Compute();
  // The 9600 of setup fees become 266.67 a month over 36 months, and the bill carries them:
  // (5066.67 / 350 + 13) * 1.15 = 31.598.
  ExpectResult(m.Average, 266.66666666666669, 4800, 31.597619047619048, 0);

  // Nothing spreads over zero months: the fee is infinite, and nothing fails.
  m.StaggeringInMonth = 0;
  m.Compute();
  EXPECT_TRUE(std::isinf(m.Average.StudiesMonthlyFees));
}

TEST(QuoteModel, InputsAreNormalised) {
  for (int64_t devices : {0, -5}) {
    QuoteModel m;
    m.NbOfDevices = devices;
    m.NumberOfPaidStudies = 7;
    m.NumberOfPaidPlaylists = 9;
    // With one tailored playlist, the 7 paid studies and 9 paid playlists both come down to 1.
    m.NumberOfTailoredPlaylists = 1;
    m.Compute();
    EXPECT_EQ(m.NbOfDevices, 1);
    EXPECT_EQ(m.NumberOfPaidStudies, 1);
    EXPECT_EQ(m.NumberOfPaidPlaylists, 1);
    // 2400 of curation for one device, plus 13 of platform, plus 15 %.
    EXPECT_DOUBLE_EQ(m.Average.MonthlyBillPerDevice, (2400.0 + 13) * 1.15);
  }
}

TEST(QuoteModel, JsonKeysInOrder) {
  // The ordered type keeps insertion order; plain json would sort the keys.
  const nlohmann::ordered_json j = DefaultQuoteModel();
  std::string keys;
  for (const auto& [k, v] : j.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "nbOfDevices numberOfTailoredPlaylists numberOfPaidStudies numberOfPaidPlaylists hoursPerStudy "
            "hoursPerPlaylist monthlyPlatformFee otherSubscriptionsPerMonth issueSetupFees staggeringInMonth currency "
            "ratePerHour minRatio averageRatio maxRatio rightsPercentage min average max ");
  EXPECT_EQ(j["average"].dump(),
            R"({"studiesMonthlyFees":0.0,"curationMonthlyFees":4800.0,"monthlyBillPerDevice":30.72142857142857,"setupFees":9600.0})");
  QuoteModel back;
  from_json(nlohmann::ordered_json::parse(R"({"nbOfDevices": 12, "currency": "$"})"), back);
  EXPECT_EQ(back.NbOfDevices, 12);
  EXPECT_EQ(back.Currency, "$");
  // Keys missing from the JSON leave the defaults in place.
  EXPECT_EQ(back.HoursPerStudy, 48);
}

}  // namespace
}  // namespace zelvoh::channel
