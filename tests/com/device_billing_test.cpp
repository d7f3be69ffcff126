// Billing rules of devices and the billing lines of an account.
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "com/core/times.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

class DeviceBilling : public AccountsFixture {
 protected:
  Device Billed(const Did& did, const Eid& eid = "0.e1") const {
    Device d = NewDevice(eid, gid, did, "0.m");
    d.BillingValuePerPeriod = 10;
    d.StartOfBilling = "2024-01-15";
    return d;
  }
  // A history file of the device for that day.
  void Played(const Device& d, const std::string& year, const std::string& month, const std::string& name) const {
    const std::string folder = RepositoryPath + "/histories/" + d.Gid + "/" + d.Did + "/" + year + "/" + month;
    fs::create_directories(folder);
    std::ofstream(folder + "/" + name) << "x";
  }
};

TEST_F(DeviceBilling, ActivityOfTheMonthUpToTheIssueDay) {
  Device d = Billed("0.d1");
  Played(d, "2024", "03", "03-sun.txt");
  Played(d, "2024", "03", "notes.txt");
  Played(d, "2024", "02", "x-thu.txt");
  ManualClock march(At("2024-03-20 08:00:00"));
  d.InvoiceIssueDay = 4;  // days up to 5
  EXPECT_TRUE(d.ShouldBeInvoiced(march));
  EXPECT_DOUBLE_EQ(d.PendingMonthBill(march), 10);
  d.InvoiceIssueDay = 1;  // days up to 2: the 3rd does not count
  EXPECT_FALSE(d.ShouldBeInvoiced(march));
  EXPECT_DOUBLE_EQ(d.PendingMonthBill(march), 0);

  // -1: the whole month before, up to its last day (29 in 2024).
  d.InvoiceIssueDay = -1;
  EXPECT_FALSE(d.ShouldBeInvoiced(march));
  Played(d, "2024", "02", "29-thu.txt");
  EXPECT_TRUE(d.ShouldBeInvoiced(march));
  EXPECT_TRUE(d.HasBeenActiveInTheMonthBefore(2024, 3, 0));
  EXPECT_FALSE(d.HasBeenActiveInTheMonthBefore(2024, 4, 1));     // no April folder
  EXPECT_TRUE(d.HasBeenActiveInTheMonthBefore(2023, 15, 3));     // March 2024
}

TEST_F(DeviceBilling, IssueDaysAtTheEndsOfTheirRange) {
  Device d = Billed("0.d1");
  d.ForcedBilling = true;
  ManualClock march(At("2024-03-20 08:00:00"));
  // The far end of the month is after the grace period, the near end before it.
  d.InvoiceIssueDay = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(d.ShouldBeInvoiced(march));
  d.InvoiceIssueDay = std::numeric_limits<int64_t>::max() - 1;
  EXPECT_TRUE(d.ShouldBeInvoiced(march));
  d.InvoiceIssueDay = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(d.ShouldBeInvoiced(march));
}

TEST_F(DeviceBilling, GracePeriodAmountAndDeactivation) {
  Device d = Billed("0.d1");
  d.ForcedBilling = true;
  // The grace period ends at 23:59:59 UTC of the start: 23:59:00 that day is inside.
  EXPECT_FALSE(d.CouldBeInvoicedAt(At("2024-01-15 23:59:00")));
  EXPECT_TRUE(d.CouldBeInvoicedAt(At("2024-01-16 00:00:00")));
  // Forced, without any history: exactly when it could be invoiced.
  for (const char* t : {"2024-01-15 23:59:00", "2024-01-16 00:00:00"})
    EXPECT_EQ(d.ShouldBeInvoicedAt(At(t)), d.CouldBeInvoicedAt(At(t))) << t;

  ManualClock clock(At("2024-03-20 08:00:00"));
  d.BillingValuePerPeriod = 0;
  EXPECT_FALSE(d.CouldBeInvoiced(clock));
  EXPECT_FALSE(d.ShouldBeInvoiced(clock));
  EXPECT_DOUBLE_EQ(d.PendingMonthBill(clock), 0);
  EXPECT_DOUBLE_EQ(d.AllPossibleMonthBill(), 0);

  // A deactivated device that played and is past its grace period is still owed its
  // month share; it could not be invoiced any more.
  d.BillingValuePerPeriod = 10;
  d.ForcedBilling = false;
  Played(d, "2024", "03", "01-fri.txt");  // the issue day 0 reads up to the 1st
  EXPECT_TRUE(d.ShouldBeInvoiced(clock));
  d.ActiveBilling = false;
  EXPECT_TRUE(d.ShouldBeInvoiced(clock));
  EXPECT_FALSE(d.CouldBeInvoiced(clock));
  EXPECT_DOUBLE_EQ(d.PendingMonthBill(clock), 10);
  EXPECT_DOUBLE_EQ(d.AllPossibleMonthBill(), 0);

  // A start of billing that is not a date ends the grace period at the Unix epoch: the
  // device can be invoiced at once, its first deadline counted from 1 January 1970.
  d.ActiveBilling = true;
  d.ForcedBilling = true;
  d.BillingPeriod = "Monthly";
  for (const char* start : {"", "someday", "2024-02-30"}) {
    d.StartOfBilling = start;
    EXPECT_TRUE(d.CouldBeInvoiced(clock)) << start;
    EXPECT_TRUE(d.ShouldBeInvoiced(clock)) << start;
    auto [deadline, err] = d.GetFirstBillingDeadline();
    EXPECT_FALSE(err) << start;
    EXPECT_EQ(deadline, "1970-02-01") << start;
  }
}

TEST_F(DeviceBilling, MonthSharesByPeriod) {
  struct Case {
    const char* period;
    double amount;
    double share;
  } cases[] = {{"Daily", 2, 62},       {"Weekly", 10, 50},  {"Monthly", 7, 7},  {"Quarterly", 30, 10},
               {"Biannually", 60, 10}, {"Yearly", 120, 10}, {"Once", 100, 0},   {"monthly", 9, 9},
               {"Fortnightly", 4, 4}};
  for (const auto& c : cases) {
    Device d = Billed("0.d1");
    d.BillingPeriod = c.period;
    d.BillingValuePerPeriod = c.amount;
    EXPECT_DOUBLE_EQ(d.AllPossibleMonthBill(), c.share) << c.period;
  }
}

TEST_F(DeviceBilling, FirstDeadlines) {
  struct Case {
    const char* period;
    const char* start;
    const char* stored;
    const char* deadline;
  } cases[] = {
      {"Monthly", "2023-01-31", "", "2023-03-03"},     {"Yearly", "2024-03-01", "", "2025-03-02"},
      {"Yearly", "2023-03-01", "", "2024-02-29"},      {"Once", "2023-01-31", "", "2023-01-31"},
      {"Daily", "2023-12-31", "", "2024-01-01"},       {"Weekly", "2023-01-31", "", "2023-02-07"},
      {"Quarterly", "2023-01-31", "", "2023-05-04"},   {"Other", "2023-01-31", "", "2023-03-03"},
      {"Monthly", "", "2030-12-24", "2030-12-24"},     {"Yearly", "2023-01-31", "2023-02-0", "2024-01-31"},
      // Deadlines past the last instant stay at its day instead of wrapping to 1678.
      {"Yearly", "2262-04-10", "", "2262-04-11"},      {"Monthly", "2262-03-20", "", "2262-04-11"},
  };
  for (const auto& c : cases) {
    Device d = Billed("0.d1");
    d.BillingPeriod = c.period;
    d.StartOfBilling = c.start;
    d.FirstBillingDeadline = c.stored;
    auto [deadline, err] = d.GetFirstBillingDeadline();
    EXPECT_FALSE(err) << c.period << " " << c.start << ": " << err.Text();
    EXPECT_EQ(deadline, c.deadline) << c.period << " " << c.start;
  }
}

TEST_F(DeviceBilling, AccountBillingLines) {
  // Site "E-0.e1**" with two devices, site "A#1" with one.
  Ensemble big = MakeEnsemble("0.e1");
  big.ExternalId = "Z#9**";
  big.Name = "Grand Magasin";
  big.DevicesIds = {"0.d1", "0.d2", "0.d3"};
  Ensemble small = MakeEnsemble("0.e2");
  small.ExternalId = "A1";
  small.Name = "Kiosque";
  small.DevicesIds = {"0.d4"};
  ensembles = {big, small};
  Device d1 = Billed("0.d1"), d2 = Billed("0.d2"), d3 = Billed("0.d3"), d4 = Billed("0.d4", "0.e2");
  d1.Label = "one";
  d2.Label = "two";
  d3.Label = "three";
  d1.ForcedBilling = d3.ForcedBilling = d4.ForcedBilling = true;  // d2 could be billed only
  devices = {d1, d2, d3, d4};
  Store();
  ManualClock clock(At("2024-03-20 08:00:00"));
  Account account = SharedAccountStorage().GetAccount(accTid).first;

  EXPECT_EQ(account.BillableTextList(false, clock),
            "[A1] Kiosque / 0# one[Z#9] Grand Magasin / 1# three[Z#9] Grand Magasin"
            "\n--(3 & 1)--\n1# two[Z#9] Grand Magasin");
  EXPECT_EQ(account.BillableTextList(true, clock),
            "[A1] Kiosque / 0# one[Z#9] Grand Magasin / 1# two[Z#9] Grand Magasin / 2# three[Z#9] Grand Magasin"
            "\n--(4)");

  // Nothing to bill at all.
  ManualClock early(At("2024-01-01 08:00:00"));
  EXPECT_EQ(account.BillableTextList(false, early), "\n--(0)");
}

}  // namespace
}  // namespace zelvoh::com
