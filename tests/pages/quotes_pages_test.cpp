// The quote simulation and the suggestion page, through the whole service router.
#include <string>

#include <gtest/gtest.h>

#include "support/page_fixture.h"

namespace zelvoh::testing {
namespace {

// Requests the quote and suggestion pages through the router and checks the returned HTML. Results
// cuts the results table out of a page, and Row reduces one of its rows to its amounts joined by
// spaces, so a test can compare a whole row with one string. Both give an empty string when their
// opening tag is absent, so a missing row fails a comparison instead of throwing. Start comes
// before the first Visit in each test.
class QuotePages : public PageFixture {
 protected:
  // The results table of a quote page.
  static std::string Results(const http::Response& page) {
    size_t at = page.Body.find("<table id=\"results\">");
    if (at == std::string::npos) return "";
    return page.Body.substr(at, page.Body.find("</table>", at) - at);
  }
  // The monthly bills, studies fees and setup fees, each as "min average max".
  static std::string Row(const std::string& results, const std::string& kind) {
    size_t at = results.find("<tr class=\"" + kind + "\">");
    if (at == std::string::npos) return "";
    std::string row = results.substr(at, results.find("</tr>", at) - at);
    std::string amounts;
    // Searching again from cell + 1 moves past the cell just read; searching from cell would find
    // the same one forever.
    for (size_t cell = row.find("<td class=\"amount\">"); cell != std::string::npos;
         cell = row.find("<td class=\"amount\">", cell + 1)) {
      size_t from = cell + std::string("<td class=\"amount\">").size();
      if (!amounts.empty()) amounts += " ";
      amounts += row.substr(from, row.find("</td>", from) - from);
    }
    return amounts;
  }
};

TEST_F(QuotePages, QuoteIsComputedFromTheQueryWithItsDefaults) {
  Start();
  auto bare = Visit("GET", "/e/a/simulate/quote", T);
  ASSERT_EQ(bare.Status, 200) << bare.Body;
  std::string results = Results(bare);
  // The average is ((4800 + 266.67) / 350 + 13) * 1.15 = 31.5976, and the minimum and maximum lie
  // 10 % below and above it.
  EXPECT_EQ(Row(results, "bill"), "28.4379 31.5976 34.7574") << results;
  EXPECT_EQ(Row(results, "studies"), "240.00 266.67 293.33");
  EXPECT_EQ(Row(results, "setup"), "0.00 0.00 0.00");
  EXPECT_NE(bare.Body.find("name=\"nbOfDevices\" value=\"350\""), std::string::npos);
  EXPECT_NE(bare.Body.find("Those fields cannot be edited"), std::string::npos);

  struct Case {
    std::string query, bills, studies, setup;
  };
  const std::string noSetup = "0.00 0.00 0.00";
  // Setup fees take the place of the monthly studies fees: 9600 at once instead of 9600 / 36 =
  // 266.67 a month, which lowers the average bill to (4800 / 350 + 13) * 1.15 = 30.7214. "on" and
  // "YeS" switch them on, "1" does not. Over 12 months the studies fees become 9600 / 12 = 800.
  const std::vector<Case> cases{
      {"issueSetupFees=on", "27.6493 30.7214 33.7936", noSetup, "8640.00 9600.00 10560.00"},
      {"issueSetupFees=YeS", "27.6493 30.7214 33.7936", noSetup, "8640.00 9600.00 10560.00"},
      {"issueSetupFees=1", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"nbOfDevices=ten", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"numberOfPaidStudies=9", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      // Fees spread over no month keep the default staggering.
      {"staggeringInMonth=0", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"staggeringInMonth=-3", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"staggeringInMonth=12", "", "720.00 800.00 880.00", noSetup},
      // Numbers that are not finite take their default, whatever the parameter.
      {"ratePerHour=inf", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"ratePerHour=nan", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"hoursPerStudy=-inf", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"staggeringInMonth=inf", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
      {"monthlyPlatformFee=NaN&maxRatio=infinity", "28.4379 31.5976 34.7574", "240.00 266.67 293.33", noSetup},
  };
  for (const auto& c : cases) {
    auto page = Visit("GET", "/e/a/simulate/quote?" + c.query, T);
    ASSERT_EQ(page.Status, 200) << c.query;
    results = Results(page);
    // An empty bills text means the case leaves the bill unchecked.
    if (!c.bills.empty()) { EXPECT_EQ(Row(results, "bill"), c.bills) << c.query; }
    EXPECT_EQ(Row(results, "studies"), c.studies) << c.query;
    EXPECT_EQ(Row(results, "setup"), c.setup) << c.query;
    // Only the results table is searched, because ordinary words elsewhere on the page may contain
    // these letters.
    EXPECT_EQ(results.find("inf"), std::string::npos) << c.query;
    EXPECT_EQ(results.find("nan"), std::string::npos) << c.query;
  }
  // No player, or fewer, is one player.
  for (const char* devices : {"0", "-4"}) {
    auto one = Visit("GET", std::string("/e/a/simulate/quote?nbOfDevices=") + devices, T);
    EXPECT_NE(one.Body.find("name=\"nbOfDevices\" value=\"1\""), std::string::npos) << devices;
    // (4800 + 266.67) / 1 player + 13, and 15 % on top.
    EXPECT_NE(Row(Results(one), "bill").find(" 5841.6167 "), std::string::npos) << Row(Results(one), "bill");
  }
}

TEST_F(QuotePages, PostReadsTheUrlQueryOnly) {
  Start();
  auto bare = Visit("GET", "/e/a/simulate/quote", T);
  auto posted = Visit("POST", "/e/a/simulate/quote", T, "issueSetupFees=on&nbOfDevices=10");
  ASSERT_EQ(posted.Status, 200) << posted.Body;
  // The body asks for setup fees and 10 devices, yet the results must equal those of the bare
  // page.
  EXPECT_EQ(Results(posted), Results(bare));
  auto query = Visit("POST", "/e/a/simulate/quote?issueSetupFees=on", T, "issueSetupFees=off");
  // With the two in conflict, "on" in the URL wins over "off" in the body.
  EXPECT_EQ(Row(Results(query), "setup"), "8640.00 9600.00 10560.00");
}

TEST_F(QuotePages, SuggestionPageIsForWhoMayReachTheDeviceOrItsMember) {
  Start();
  const std::string path = "/e/suggestion/" + GDM();
  // Either token alone must open the same path.
  for (const auto& token : {T, TI}) {
    auto page = Visit("GET", path, token);
    ASSERT_EQ(page.Status, 200) << page.Body;
    EXPECT_NE(page.Body.find("data-did=\"" + D + "\""), std::string::npos) << page.Body;
  }
  // N may neither use the device nor edit M: refused with a page.
  auto refused = Visit("GET", path, TN);
  EXPECT_TRUE(IsRefusalPage(refused, 403));
  // The refusal must not carry the device's id attribute either.
  EXPECT_EQ(refused.Body.find("data-did"), std::string::npos);
}

}  // namespace
}  // namespace zelvoh::testing
