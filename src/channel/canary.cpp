/*
 * Scans the devices a target selects, gathers player failures and scarce disk space into a sorted
 * list of anomalies with a signature, and mails or displays it when that signature differs from
 * the last notification's. Sniff only builds a report; reportAnomalies calls it, compares
 * signatures, renders the text and HTML bodies, then stores the result as the last notification.
 * One mutex guards that notification and is held through each scan as well, so scans and
 * notifications wait for one another. SharedCanary ties the scan to play facts, and
 * FillHealthReportsSlot lets templates ask for a scan of the last hour.
 */
#include "channel/canary.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "channel/facts.h"
#include "channel/proof_figures.h"
#include "com/core/encoding.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utils.h"
#include "com/web/browser.h"
#include "com/web/health_reports.h"
#include "com/web/mail.h"
#include "com/web/templates.h"

namespace zelvoh::channel {

using namespace zelvoh::com;

namespace {

// A proof this old or older says nothing of the disk as it is now, so the disk check passes it
// over.
constexpr std::chrono::hours kProofRecency{24 * 7};

// A scan only reads: a part of the target that is not a valid pattern ends the target
// there, so with no valid part before it every device is scanned.
std::string ScannedTarget(const std::string& target) {
  std::string kept;
  for (const auto& part : SplitString(target, ",")) {
    // With parts A,B,C where B is refused, the scan covers A alone: C is dropped even if it is
    // valid. When A itself is refused, nothing was kept and "*" is used.
    if (CommaSeparatedTargetToRegexes(part).second) return kept.empty() ? "*" : kept;
    kept += (kept.empty() ? "" : ",") + part;
  }
  return target;
}

// The counts in place of the "%d"s of a translated text, in order.
std::string withCounts(std::string text, std::initializer_list<int> counts) {
  size_t at = 0;
  for (int count : counts) {
    // With counts {2, 1}, "%d warning(s) %d major issue(s)" becomes "2 warning(s) 1 major
    // issue(s)". A translation with fewer "%d" drops the remaining counts, and one with more keeps
    // the extra marks as text.
    at = text.find("%d", at);
    if (at == std::string::npos) break;
    const std::string number = std::to_string(count);
    text.replace(at, 2, number);
    // Continues after the inserted digits, so the next count goes to the next mark.
    at += number.size();
  }
  return text;
}

// The first member authorised on the device, or the empty member.
Member memberOf(const Device& device, const AccountsDataStorage& registry) {
  if (!device.Authorized.empty()) {
    // Only the first authorised id is tried; if its lookup fails, the device is reported with the
    // empty member, not with the next one.
    auto [member, err] = registry.GetMember(GidMid{device.Gid, device.Authorized.front()});
    if (!err) return member;
  }
  Member none;
  none.Gid = NoUID;
  none.Mid = NoUID;
  none.InvoicingAccountId = NoUID;
  return none;
}

Result<std::string> render(bool html, const CanaryReport& report) {
  tmpl::Template t = html ? HTMLTemplate() : TextTemplate();
  const std::vector<std::string> files =
      html ? std::vector<std::string>{"/emails/canary.html", "/admin/anomalies_table.html"}
           : std::vector<std::string>{"/emails/canary.txt"};
  if (Error err = t.ParseFiles(TemplatePaths(files), RepositoryTemplateFiles())) return {"", err};
  std::string out;
  // A failure while running is returned as the text with no error, so reportAnomalies goes on and
  // uses that text as the body. Output written before the failure is dropped.
  if (Error err = t.ExecuteTemplate(out, html ? "canary.html" : "canary.txt", ModelOf(report))) return {err.Text(), {}};
  return {std::move(out), {}};
}

}  // namespace

std::string Anomaly::Signature() const {
  // Details and Order stay out of the signature: free space falling from 3.2 to 3.1 is the same
  // anomaly, while falling from 0.6 to 0.4 makes it important and so changes the signature.
  const std::string text = Nature + GidMidString + Comment + (Important ? "true" : "false");
  return std::to_string(ChecksumIEEE(text));
}

std::string Anomalies::Signature() const {
  if (empty()) return "0";
  std::string joined;
  // The joined text depends on the order, so the list has to be sorted first for two scans with
  // the same anomalies to agree.
  for (const auto& a : *this) joined += a.Signature();
  return std::to_string(ChecksumIEEE(joined));
}

bool Anomalies::Less(const Anomaly& a, const Anomaly& b) {
  if (a.GidMidString != b.GidMidString) return a.GidMidString < b.GidMidString;
  return a.Nature < b.Nature;
}

// Stable, so anomalies equal in both keys keep the order in which the scan found them.
void Anomalies::Sort() { std::stable_sort(begin(), end(), Less); }

bool CanaryReport::ContainsImportantAnomalies() const {
  return std::any_of(Anomalies.begin(), Anomalies.end(), [](const Anomaly& a) { return a.Important; });
}

std::pair<int, int> CanaryReport::Counts() const {
  int warnings = 0, major = 0;
  // Each anomaly falls in exactly one count: three anomalies, one of them important, give {2, 1}.
  for (const auto& a : Anomalies) (a.Important ? major : warnings)++;
  return {warnings, major};
}

Result<std::string> CanaryReport::ToText() const { return render(false, *this); }
Result<std::string> CanaryReport::ToHtml() const { return render(true, *this); }

// The last notification starts without a signature, while a computed one is "0" or a checksum. The
// first report therefore counts as changed, even when it found nothing.
Canary::Canary(Options options) : options_(std::move(options)) {
  lastNotification_.Locale = "fr_FR";
  lastNotification_.Report.Locale = "fr_FR";
  lastNotification_.Sent = TimeBirthOfUnix;
  lastNotification_.Report.LastAnalysis = TimeBirthOfUnix;
}

CanaryNotification Canary::LastNotification() const {
  std::lock_guard lock(mu_);
  return lastNotification_;
}

// Holds the mutex for the whole scan, the probe of player issues included, so that probe must not
// call back into the same Canary.
CanaryReport Canary::Sniff(const std::string& locale, Nanoseconds depth, const std::string& target, bool forced) {
  std::lock_guard lock(mu_);
  return sniff(locale, depth, target, forced);
}

CanaryReport Canary::sniff(const std::string& locale, Nanoseconds depth, const std::string& target, bool forced) {
  const Clock& clock = options_.Clock ? *options_.Clock : RealClock();
  const AccountsDataStorage& registry = options_.Registry ? *options_.Registry : SharedAccountStorage();
  const TimePoint start = clock.Now();
  CanaryReport report;
  report.Locale = locale;
  report.Target = target;
  report.LastAnalysis = start;
  report.FullHost = fullHost_;

  // The member's key and the current proof's token are cleared on copies before any anomaly takes
  // them, because reports are written out as JSON with their device and member. The probe and the
  // proof reading below still use the registry's device.
  for (const Device& device : registry.GetDevices(ScannedTarget(target))) {
    Member member = memberOf(device, registry);
    member.Key.clear();
    Device copy = device;
    copy.CurrentProof.Token.clear();
    Result<Ensemble> found = registry.GetEnsemble(device.Gid, device.Eid);
    // A device whose ensemble cannot be found is still checked, with NoEnsemble() in its
    // anomalies.
    const Ensemble ensemble = found.second ? NoEnsemble() : std::move(found.first);
    auto add = [&](std::string_view nature, std::string details, std::string comment, bool important) {
      Anomaly a;
      a.Order = int64_t(report.Anomalies.size());
      a.GidMidString = device.Gid + "-" + device.Did;
      a.Nature = std::string(nature);
      a.Details = std::move(details);
      a.Device = copy;
      a.Ensemble = ensemble;
      a.Member = member;
      a.Comment = std::move(comment);
      a.Important = important;
      report.Anomalies.push_back(std::move(a));
    };
    if (options_.PlayerOnlyContainsIssues && options_.PlayerOnlyContainsIssues(device, depth, forced)) {
      add(PlayerIssues, "", Localize("Player did encounter issues", locale), true);
    }
    const Proof proof = device.LastProof();
    // Free space of 3.2 gives a warning with the details "3.200" and the unit; 0.4 gives an
    // important anomaly. Requiring some used space leaves out a proof whose disk figures are all
    // zero, which would otherwise read as a full disk.
    if (proof.Disk.Free < 5.0 && proof.Disk.Used > 0 && Age(proof, clock) < kProofRecency) {
      add(SaturatedHardDrive, fmt::format("{:.3f} {}", proof.Disk.Free, Localize("GB", locale)),
          Localize("Free", locale) + Localize(":", locale), proof.Disk.Free < 0.5);
    }
  }
  // Sorting comes before signing, so the order in which the registry lists devices does not change
  // the signature.
  report.Anomalies.Sort();
  report.AnalysisDuration = std::chrono::duration_cast<Nanoseconds>(clock.Now() - start).count();
  report.Signature = report.Anomalies.Signature();
  return report;
}

Result<std::optional<CanaryNotification>> Canary::reportAnomalies(const std::string& locale, Nanoseconds depth,
                                                                  const std::string& target, bool forced,
                                                                  const std::map<std::string, Email>& recipients,
                                                                  bool simulate) {
  // Sniff takes and releases the mutex itself, so it has to run before the lock below: std::mutex
  // cannot be locked twice by one thread.
  CanaryReport report = Sniff(locale, depth, target, forced);
  std::lock_guard lock(mu_);
  const Clock& clock = options_.Clock ? *options_.Clock : RealClock();
  LogJoined("[Canary] ", InUTC(clock.Now()).DateTimeString(), " Last report signature: ",
            lastNotification_.Report.Signature, " Current signature: ", report.Signature);
  // Compared under the lock that also covers the update at the end: of two simultaneous calls that
  // found the same anomalies, the second sees the first one's signature and sends nothing.
  if (report.Signature == lastNotification_.Report.Signature) return {std::nullopt, Error()};

  CanaryNotification notification;
  notification.Report = std::move(report);
  notification.Recipients = recipients;
  notification.Sent = clock.Now();
  auto [text, textErr] = notification.Report.ToText();
  // Returning here leaves the last notification as it was, so the next call with these anomalies
  // tries again.
  if (textErr) return {std::nullopt, textErr};
  auto [html, htmlErr] = notification.Report.ToHtml();
  if (htmlErr) return {std::nullopt, htmlErr};

  // A simulation carries the whole HTML page, encoded, in the address the browser opens; no mail
  // is sent, yet the notification is recorded like a mailed one.
  if (simulate) {
    browser::Open("http://localhost:8080/e/echo/" + Btoa(html), std::chrono::seconds(5));
  } else {
    std::vector<std::string> to;
    for (const auto& [name, address] : recipients) to.push_back(fmt::format("{} <{}>", name, address.String()));
    const std::string from = DeploymentSettingOr(mailsettings::SupportEmail, "");
    const auto [warnings, major] = notification.Report.Counts();
    notification.SendErr =
        SendRichMail(DeploymentSettingOr(mailsettings::SmtpHost, ""), Localize("The Support team", locale), from,
                     DeploymentSettingOr(mailsettings::SupportPassword, ""), from,
                     withCounts(Localize("Canary Alert %d warning(s) %d major issue(s)", locale), {warnings, major}),
                     to, text, html);
    // A mail failure is logged and kept in SendErr, but the call still returns no error: a caller
    // that wants to know must look at SendErr.
    if (notification.SendErr) LogJoined("Canary smtp error: ", notification.SendErr.Text());
  }
  // Mailed or not, it is the last notification: the same anomalies are not mailed again.
  lastNotification_ = notification;
  return {std::move(notification), Error()};
}

void JsonFields(JsonIo& io, Anomaly& v) {
  io("order", v.Order);
  io("gidMidString", v.GidMidString);
  io("nature", v.Nature);
  io("details", v.Details);
  io("device", v.Device);
  io("ensemble", v.Ensemble);
  io("member", v.Member);
  io("comment", v.Comment);
  io("important", v.Important);
}

void JsonFields(JsonIo& io, CanaryReport& v) {
  io("locale", v.Locale);
  io("target", v.Target);
  io("signature", v.Signature);
  // Passed by reference as its std::vector base, so the list is treated as a plain vector and a
  // read fills the report's own anomalies.
  io("anomalies", static_cast<std::vector<Anomaly>&>(v.Anomalies));
  io("analysisDuration", v.AnalysisDuration);
  io("lastAnalysis", v.LastAnalysis);
  io("fullHost", v.FullHost);
}

namespace {
// A mail error as its text, null when there is none.
struct ErrorCodec {
  OJson Write(const Error& err) const { return err ? OJson(err.Text()) : OJson(nullptr); }
  // Anything but a string leaves err untouched, so null read into a fresh notification means no
  // error.
  void Read(const OJson& j, Error& err, std::string_view) const {
    if (j.is_string()) err = Error(j.get<std::string>());
  }
};
}  // namespace

// The keys are capitalised here, unlike those of the other records; clients match them as they
// stand.
void JsonFields(JsonIo& io, CanaryNotification& v) {
  io("Locale", v.Locale);
  io("Report", v.Report);
  io("Recipients", v.Recipients);
  io("Sent", v.Sent);
  io("SendErr", v.SendErr, ErrorCodec{});
}

void JsonFields(JsonIo& io, CanaryConfig& v) {
  io("locale", v.Locale);
  io("recipients", v.Recipients);
  io("target", v.Target);
  io("delayInSeconds", v.DelayInSeconds);
  io("simulate", v.Simulate);
}

// The returned function keeps a reference to facts, which must outlive it.
std::function<bool(const com::Device&, com::Nanoseconds, bool)> PlayerIssuesFromFacts(FactsStorage& facts) {
  return [&facts](const com::Device& device, com::Nanoseconds depth, bool forced) {
    auto synthesis = facts.LoadHistoryFromNow(device.GidDid(), depth, forced, 100);
    // Without a synthesis the answer is false: a device whose history cannot be loaded is not
    // reported as failing.
    return synthesis && synthesis->SeqQA().PlayerOnlyContainsIssues;
  };
}

Canary& SharedCanary() {
  // Built on the first call, once even if several threads arrive together; the lambda fills the
  // options before the constructor takes them.
  static Canary canary([] {
    Canary::Options options;
    options.PlayerOnlyContainsIssues = PlayerIssuesFromFacts(SharedFactsStorage());
    return options;
  }());
  return canary;
}

namespace {

class CanaryReports final : public com::HealthReports {
 public:
  explicit CanaryReports(Canary& canary) : canary_(canary) {}
  Result<nlohmann::ordered_json> LastHourReport(const std::string& locale, const std::string& target) override {
    // Goes through Sniff alone, so a report read by a template neither sends mail nor alters the
    // last notification. It takes the canary's mutex, so the calling thread must not already hold
    // it.
    nlohmann::ordered_json j = canary_.Sniff(locale, std::chrono::hours(1), target, true);
    return {std::move(j), Error()};
  }

 private:
  Canary& canary_;
};

}  // namespace

// The canary must live as long as templates may read it, since the views hold only a reference.
void FillHealthReportsSlot(Canary& canary) {
  // Views are kept for the process: a template may still be reading through the one replaced.
  static std::mutex mu;
  static std::vector<std::unique_ptr<CanaryReports>> views;
  std::lock_guard lock(mu);
  // The vector holds pointers, so its growth does not move a view already handed out. Each call
  // adds one view, and the lock keeps adding and publishing together, so the latest added is the
  // one published.
  views.push_back(std::make_unique<CanaryReports>(canary));
  com::SetSharedHealthReports(views.back().get());
}

}  // namespace zelvoh::channel
