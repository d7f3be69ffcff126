// Whether and how much a device is billed for a month, and its first deadline.
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "com/accounts/account.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/navigation.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/times.h"
#include "com/core/utils.h"

namespace zelvoh::com {

namespace {

using namespace std::chrono;

// year-month-day at 23:59:00 UTC, the month and the day running over into the next
// ones (day 0 is the last day of the month before, month 13 January of the next year).
TimePoint NormalisedAt2359(int64_t year, int64_t month, int64_t day) {
  const int64_t m0 = month - 1;
  const int64_t yearShift = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  const int64_t m = m0 - yearShift * 12 + 1;
  const sys_days first = sys_days{std::chrono::year(static_cast<int>(year + yearShift)) /
                                  std::chrono::month(static_cast<unsigned>(m)) / std::chrono::day(1)};
  // Held at the ends of the range of instants: a far day must not wrap round.
  const int64_t dayNumber = SaturatedSum(first.time_since_epoch().count(), SaturatedSum(day, -1));
  return SaturatedShift(TimePoint{} + hours(23) + minutes(59), SaturatedDays(dayNumber));
}

std::string DateText(TimePoint t) {
  const CivilTime c = CivilAt(t, seconds(0));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day);
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The share of one month (the amount times `times`, divided by `per`) and the offset of
// the first deadline from the end of the grace period, by period name.
struct Period {
  double times;
  double per;
  int64_t deadlineDays;
};
Period PeriodOf(const std::string& name, int graceYear) {
  if (name == "Once") return {0, 1, 0};
  if (name == "Daily") return {31, 1, 1};
  if (name == "Weekly") return {5, 1, 7};
  if (name == "Quarterly") return {1, 3, 93};
  if (name == "Biannually") return {1, 6, 186};
  if (name == "Yearly") return {1, 12, IsLeap(graceYear) ? 366 : 365};
  return {1, 1, 31};  // "Monthly" and any other name
}

double ShareOf(const Billable& b, bool should) {
  if (!should) return 0;
  const Period period = PeriodOf(b.BillingPeriod, 1970);
  return period.times * b.BillingValuePerPeriod / period.per;
}

// The end of the grace period: 23:59:59 UTC of StartOfBilling; a start that is not a
// date ends it just after the Unix epoch (such a device is billed as soon as it has an
// amount).
TimePoint GraceEnd(const Billable& b) {
  auto [end, err] = TimeFromMiniDate(b.StartOfBilling);
  if (err) return TimePoint{} + nanoseconds(1);
  return end;
}

// The external id without its trailing marks.
std::string SiteReference(std::string text) {
  constexpr std::string_view marks = "*![]()%#";
  while (!text.empty() && marks.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

std::string DropTrailingSeparator(std::string text) {
  return text.size() < 3 ? std::string() : text.substr(0, text.size() - 3);
}

}  // namespace

bool Device::HasBeenActiveInTheMonthBefore(int64_t year, int64_t month, int64_t day) const {
  const CivilTime at = CivilAt(NormalisedAt2359(year, month, day), seconds(0));
  auto [folder, err] = JoinPartsUnder(RepositoryPath + "/histories",
                                      {Gid, Did, fmt::format("{:04d}", at.Year), fmt::format("{:02d}", at.Month)});
  if (err) return false;
  auto [names, lerr] = SortedNamesIn(folder);
  if (lerr) return false;
  for (const auto& name : names) {
    auto [entryDay, perr] = ParseInt64(name.substr(0, name.find('-')));
    if (!perr && entryDay <= at.Day) return true;
  }
  return false;
}

bool Device::CouldBeInvoicedAt(TimePoint t) const {
  return BillingValuePerPeriod > 0 && t > GraceEnd(*this);
}

bool Device::CouldBeInvoiced(const Clock& clock) const { return CouldBeInvoicedAt(clock.Now()) && ActiveBilling; }

bool Device::ShouldBeInvoicedAt(TimePoint t) const {
  // The billing flag is not consulted: a device that played in the month is owed for,
  // even when deactivated since.
  const CivilTime c = CivilAt(t, seconds(0));
  return (ForcedBilling || HasBeenActiveInTheMonthBefore(c.Year, c.Month, c.Day)) && CouldBeInvoicedAt(t);
}

bool Device::ShouldBeInvoiced(const Clock& clock) const {
  const CivilTime now = CivilAt(clock.Now(), seconds(0));
  return ShouldBeInvoicedAt(NormalisedAt2359(now.Year, now.Month, SaturatedSum(InvoiceIssueDay, 1)));
}

double Device::PendingMonthBill(const Clock& clock) const { return ShareOf(*this, ShouldBeInvoiced(clock)); }

double Device::AllPossibleMonthBill() const { return ShareOf(*this, ActiveBilling); }

Result<std::string> Device::GetFirstBillingDeadline() const {
  if (FirstBillingDeadline.size() >= 10) return {FirstBillingDeadline, Error()};
  const TimePoint end = GraceEnd(*this);
  const Period period = PeriodOf(BillingPeriod, CivilAt(end, seconds(0)).Year);
  return {DateText(SaturatedShift(end, SaturatedDays(period.deadlineDays))), Error()};
}

std::string Account::BillableTextList(bool mergePossible, const Clock& clock,
                                      const AccountsDataStorage* registry) const {
  const AccountsDataStorage& reader = registry ? *registry : SharedAccountStorage();
  Ensembles ensembles = EnsemblesOf(*this, reader);
  SortEnsembles(ensembles);
  std::string should, could;
  int64_t shouldCounter = 0, couldCounter = 0;
  for (const auto& ensemble : ensembles) {
    int64_t counter = 0;
    for (const auto& device : ensemble.Devices(&reader)) {
      std::string prefix;
      if (ensemble.DevicesIds.size() > 1) prefix = std::to_string(counter) + "# " + device.Label;
      const std::string element =
          prefix + "[" + SiteReference(ensemble.ExternalId) + "] " + ensemble.BillDescription(60) + " / ";
      if (device.ShouldBeInvoiced(clock) || (mergePossible && device.ActiveBilling)) {
        should += element;
        ++counter;
        ++shouldCounter;
      } else if (device.CouldBeInvoiced(clock)) {
        could += element;
        ++couldCounter;
      }
    }
  }
  should = DropTrailingSeparator(should);
  could = DropTrailingSeparator(could);
  if (could.empty() || mergePossible) return should + "\n--(" + std::to_string(shouldCounter) + ")";
  return should + "\n--(" + std::to_string(shouldCounter) + " & " + std::to_string(couldCounter) + ")--\n" + could;
}

}  // namespace zelvoh::com
