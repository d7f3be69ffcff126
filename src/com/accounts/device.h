#pragma once
// A device: a player or an appliance with its billing part and current proof.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "com/accounts/contact.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/geolocation.h"
#include "com/accounts/proof.h"
#include "com/core/clock.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/version.h"

namespace zelvoh::com {

class AccountsDataStorage;
class HellosStorage;
class StatTracks;
class TransactionsStorage;
struct Sec;
struct Member;
struct Synthesis;

// The billing part of a billable record; its keys sit at the top level of a device.
struct Billable {
  bool ActiveBilling = false;
  bool ForcedBilling = false;
  bool BillingRemainder = false;
  int64_t BirthTimeStamp = 0;
  std::string BillingPeriod;
  CurrencyName Currency;
  double BillingValuePerPeriod = 0;
  std::string StartOfBilling;
  std::string FirstBillingDeadline;
  int64_t InvoiceIssueDay = 0;
  int64_t PaymentDeadLineInDays = 0;
  double Vat = 0;
  double FreeTierInHours = 0;
  bool RenewableFreeTier = false;
};

// A time window ("YYYY-MM-DD hh:mm:ss" texts) in which a device follows another group.
struct ScheduledGid {
  com::Gid Gid;
  std::string Starts;
  std::string Ends;
};

struct DeviceUpdate {
  std::string Date;
  std::string DownloadURL;
  std::string PackageFilePath;
  Version CurrentVersion;  // written "version"
};

struct Device : Billable {
  com::Eid Eid;
  com::Gid Gid;
  ScheduledGid Scheduled;
  com::Did Did;
  JsonList<com::Mid> Authorized;
  JsonList<com::Mid> RemoteControllers;
  std::string Label;
  std::string Description;
  std::string StocksHost;
  std::string MainHost;
  bool UsedToValidateContent = false;
  std::string UserAgent;
  std::string IP;
  JsonList<DeviceUpdate> UpdateAttempts;
  Proof CurrentProof;
  std::string Hardware;
  std::string HardwareSerialNumber;
  JsonMap<std::string> Patches;  // date-time of application to patch type
  bool ShouldBeAnAppliance = false;

  // Every operation works on its own copy: one that changes the device commits that copy
  // through the registry (the process's when none is given) and leaves the caller's as
  // it was.

  // Identity and state (device_states.cpp).
  bool IsNoDevice() const;
  com::GidDid GidDid() const { return {Gid, Did}; }
  com::GidDidString GidDidString() const { return Gid + "-" + Did; }
  // With the first authorised member; "NoUID" in its place when there is none.
  std::string GidDidMidString() const;
  std::string GidMidString() const;
  std::string UIDString() const { return Did; }
  std::string TypeString() const { return "Device"; }
  // One of the DS keys, never "status.none".
  std::string Status(const Clock& clock = RealClock(), const HellosStorage* hellos = nullptr) const;
  std::string StatusImageName(const Clock& clock = RealClock(), const HellosStorage* hellos = nullptr) const;
  // The device's last hello; TimeBirthOfUnix when never heard.
  TimePoint LastHelloTime(const HellosStorage* hellos = nullptr) const;
  // At most 120 s old (a hello in the future counts too).
  bool LastHelloIsRecent(const Clock& clock = RealClock(), const HellosStorage* hellos = nullptr) const;
  bool IsConnected() const;
  void Activate(const Sec& sec, AccountsDataStorage* registry = nullptr, TransactionsStorage* journal = nullptr) const;
  void Deactivate(const Sec& sec, AccountsDataStorage* registry = nullptr, TransactionsStorage* journal = nullptr) const;
  // The deactivation handshake with the player, recorded in the journal.
  void SendDED(const Sec& sec, TransactionsStorage* journal = nullptr) const;
  // Always deactivates, whatever the player's flag.
  void AcknowledgeDED(const Sec& sec, bool deactivated, AccountsDataStorage* registry = nullptr,
                      TransactionsStorage* journal = nullptr) const;
  void DiscardDED(const Sec& sec, TransactionsStorage* journal = nullptr) const;
  bool IsAWebPlayer() const;
  // Some value (not key) of Patches equals the patch type.
  bool HasAppliedPatch(const std::string& patchType) const;

  // Stored proofs (device_proofs.cpp). The proofs service files each proof under
  // {root}/proofs/{category}/{Gid}/{Did}/{yyyy}/{mm}/{dd}-...-{seconds}.json; these read
  // that tree, never fail, and give a copy of VoidProof when nothing is found.
  // The proof with the largest time part of the newest month that holds one.
  Proof LastProofInCategory(const std::string& category) const;
  // One entry per common category that has a proof.
  std::map<std::string, Proof> LastProofInEachCategory() const;
  // The same, newest first.
  Proofs LastProofInEachCategorySorted() const;
  // Whether CurrentProof is one the device filed, not the void placeholder.
  bool HasRealCurrentProof() const;
  // The record as every answer that carries it shows it: without the token of the
  // member who last reported a proof.
  Device WithoutSecrets() const;
  // CurrentProof when it is a real one (no file read), else the newest of the stored
  // last proofs.
  Proof LastProof() const;
  // The last daily proof when it is not dated 12:00 and lies within 48 hours of now;
  // otherwise LastProof.
  Proof SignificantProof(const Clock& clock = RealClock()) const;
  // At most perCategory proofs of each common category and limit in all, from the
  // newest day back over at most 24 earlier months, in the order they were gathered
  // (category, then newest month and day first, then file name); unreadable files give
  // void proofs.
  Proofs ProofsSince(int64_t perCategory, int64_t limit) const;
  // Where the last proof was sent from (the cache's empty record when unknown).
  IpStackData IPStackData(IpStackStorage* cache = nullptr) const;

  // Billing (device_billing.cpp). Activity is read from the month folders of the
  // device's play histories; the grace period ends at 23:59:59 UTC of StartOfBilling,
  // and a start that is not a date bills nothing.
  // Some history file of the month of the normalised date is dated that day or before.
  bool HasBeenActiveInTheMonthBefore(int64_t year, int64_t month, int64_t day) const;
  // Billing is active, the device played in the month before t (or billing is forced),
  // and it could be invoiced at t.
  bool ShouldBeInvoicedAt(TimePoint t) const;
  // ShouldBeInvoicedAt 23:59:00 UTC of day InvoiceIssueDay + 1 of this month.
  bool ShouldBeInvoiced(const Clock& clock = RealClock()) const;
  // A positive amount and t after the grace period.
  bool CouldBeInvoicedAt(TimePoint t) const;
  bool CouldBeInvoiced(const Clock& clock = RealClock()) const;
  // The month's share of the amount when the device should be invoiced, else 0.
  double PendingMonthBill(const Clock& clock = RealClock()) const;
  // The month's share of the amount while billing is active, else 0.
  double AllPossibleMonthBill() const;
  // The stored deadline, or the grace period's end plus the period's offset, as
  // "YYYY-MM-DD"; an error when StartOfBilling is not a date.
  Result<std::string> GetFirstBillingDeadline() const;

  // A copy for the member's new site: fresh id, the member its only user, the model's
  // billing, hosts, validation flag and schedule, the void proof (member_clone.cpp).
  Device clone(const com::Eid& eid, const Member& member) const;

  // Views (device_views.cpp).
  // The device's ensemble, or NoEnsemble.
  com::Ensemble Ensemble(const AccountsDataStorage* registry = nullptr) const;
  // The media host is the content-delivery network.
  bool CDN() const;
  // Now on the site's clock (UTC minus the ensemble's offset), still marked UTC.
  TimePoint LocalTime(const Clock& clock = RealClock(), const AccountsDataStorage* registry = nullptr) const;
  std::string LocalTimeString(const Clock& clock = RealClock(), const AccountsDataStorage* registry = nullptr) const;
  // The group whose program the device follows now: the scheduled one inside its window.
  com::Gid GridGid(const Clock& clock = RealClock(), const AccountsDataStorage* registry = nullptr) const;
  // Its play synthesis over the year from the facts store (SynthesisDepth, SynthesisMaxHistorySize).
  com::Synthesis Synthesis() const;
  // The tracks it played with their likes, dislikes, plays and skips, in no fixed order.
  StatTracks LikesStatTracks() const;
  // Of those, the limit best liked and the limit most disliked (StatTracks::AppreciationStatTracks).
  std::pair<StatTracks, StatTracks> AppreciationStatTracks(int64_t limit) const;
  // The edit page of the device for a member.
  std::string PageLinkFor(const com::Mid& mid) const;
  std::string PageLinkForFirstAuthorizedMid() const;
  // Run on every hello: a changed user agent or address is logged and stored.
  void ControlSecConsistency(const Sec& sec, const std::string& userAgent, const std::string& ip,
                             AccountsDataStorage* registry = nullptr) const;
};

// The window every device starts with: no group, a fixed past window.
ScheduledGid NoScheduledGid();

// Ids "NoUID", the fixed past window; everything else zero, empty or absent.
const Device& NoDevice();

// A fresh device for member mid: billing active, monthly, VAT 0.2, born now; the
// member authorised and remote controller; no update, no patch, the void proof.
Device NewDevice(const com::Eid& eid, const com::Gid& gid, const com::Did& did, const com::Mid& mid);

// Ascending by the number of Did (creation order).
using Devices = std::vector<Device>;
bool DevicesLess(const Device& a, const Device& b);
void SortDevices(Devices& devices);
// Every device should be an appliance; true for no device.
bool ShouldBeAnAppliance(const Devices& devices);

ZELVOH_JSON_RECORD(Billable)
ZELVOH_JSON_RECORD(ScheduledGid)
ZELVOH_JSON_RECORD(DeviceUpdate)
ZELVOH_JSON_RECORD(Device)

}  // namespace zelvoh::com
