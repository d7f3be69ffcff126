#pragma once
// A device: a player or an appliance with its billing part and current proof.
#include <cstdint>
#include <string>
#include <vector>

#include "com/accounts/contact.h"
#include "com/accounts/proof.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/version.h"

namespace zelvoh::com {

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

void BillableToJson(OJson& j, const Billable& v);
void BillableFromJson(const OJson& j, Billable& v);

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

ZELVOH_JSON_RECORD(Billable)
ZELVOH_JSON_RECORD(ScheduledGid)
ZELVOH_JSON_RECORD(DeviceUpdate)
ZELVOH_JSON_RECORD(Device)

}  // namespace zelvoh::com
