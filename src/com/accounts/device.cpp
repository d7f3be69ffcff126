#include "com/accounts/device.h"

#include <algorithm>
#include <chrono>

namespace zelvoh::com {

void BillableToJson(OJson& j, const Billable& v) {
  j["activeBilling"] = v.ActiveBilling;
  j["forcedBilling"] = v.ForcedBilling;
  j["billingRemainder"] = v.BillingRemainder;
  j["birthTimeStamp"] = v.BirthTimeStamp;
  j["billingPeriod"] = v.BillingPeriod;
  j["currency"] = v.Currency;
  j["billingValuePerPeriod"] = v.BillingValuePerPeriod;
  j["startOfBilling"] = v.StartOfBilling;
  j["firstBillingDeadline"] = v.FirstBillingDeadline;
  j["invoiceIssueDay"] = v.InvoiceIssueDay;
  j["paymentDeadLineInDays"] = v.PaymentDeadLineInDays;
  j["vat"] = v.Vat;
  j["freeTierInHours"] = v.FreeTierInHours;
  j["renewableFreeTier"] = v.RenewableFreeTier;
}

void BillableFromJson(const OJson& j, Billable& v) {
  ReadKey(j, "activeBilling", v.ActiveBilling);
  ReadKey(j, "forcedBilling", v.ForcedBilling);
  ReadKey(j, "billingRemainder", v.BillingRemainder);
  ReadKey(j, "birthTimeStamp", v.BirthTimeStamp);
  ReadKey(j, "billingPeriod", v.BillingPeriod);
  ReadKey(j, "currency", v.Currency);
  ReadKey(j, "billingValuePerPeriod", v.BillingValuePerPeriod);
  ReadKey(j, "startOfBilling", v.StartOfBilling);
  ReadKey(j, "firstBillingDeadline", v.FirstBillingDeadline);
  ReadKey(j, "invoiceIssueDay", v.InvoiceIssueDay);
  ReadKey(j, "paymentDeadLineInDays", v.PaymentDeadLineInDays);
  ReadKey(j, "vat", v.Vat);
  ReadKey(j, "freeTierInHours", v.FreeTierInHours);
  ReadKey(j, "renewableFreeTier", v.RenewableFreeTier);
}

void to_json(OJson& j, const Billable& v) {
  j = OJson::object();
  BillableToJson(j, v);
}

void from_json(const OJson& j, Billable& v) {
  if (!ExpectObject(j, "Billable")) return;
  BillableFromJson(j, v);
}

void to_json(OJson& j, const ScheduledGid& v) {
  j = OJson::object();
  j["gid"] = v.Gid;
  j["starts"] = v.Starts;
  j["ends"] = v.Ends;
}

void from_json(const OJson& j, ScheduledGid& v) {
  if (!ExpectObject(j, "ScheduledGid")) return;
  ReadKey(j, "gid", v.Gid);
  ReadKey(j, "starts", v.Starts);
  ReadKey(j, "ends", v.Ends);
}

void to_json(OJson& j, const DeviceUpdate& v) {
  j = OJson::object();
  j["date"] = v.Date;
  j["downloadUrl"] = v.DownloadURL;
  j["packageFilePath"] = v.PackageFilePath;
  j["version"] = v.CurrentVersion;
}

void from_json(const OJson& j, DeviceUpdate& v) {
  if (!ExpectObject(j, "DeviceUpdate")) return;
  ReadKey(j, "date", v.Date);
  ReadKey(j, "downloadUrl", v.DownloadURL);
  ReadKey(j, "packageFilePath", v.PackageFilePath);
  ReadKey(j, "version", v.CurrentVersion);
}

void to_json(OJson& j, const Device& v) {
  j = OJson::object();
  BillableToJson(j, v);
  j["eid"] = v.Eid;
  j["gid"] = v.Gid;
  j["scheduled"] = v.Scheduled;
  j["did"] = v.Did;
  j["authorized"] = v.Authorized;
  j["remoteControllers"] = v.RemoteControllers;
  j["label"] = v.Label;
  j["description"] = v.Description;
  j["stocksHost"] = v.StocksHost;
  j["mainHost"] = v.MainHost;
  j["usedToValidateContent"] = v.UsedToValidateContent;
  j["userAgent"] = v.UserAgent;
  j["ip"] = v.IP;
  j["updateAttempts"] = v.UpdateAttempts;
  j["currentProof"] = v.CurrentProof;
  j["hardware"] = v.Hardware;
  j["hardwareSerialNumber"] = v.HardwareSerialNumber;
  j["patches"] = v.Patches;
  j["shouldBeAnAppliance"] = v.ShouldBeAnAppliance;
}

void from_json(const OJson& j, Device& v) {
  if (!ExpectObject(j, "Device")) return;
  BillableFromJson(j, v);
  ReadKey(j, "eid", v.Eid);
  ReadKey(j, "gid", v.Gid);
  ReadKey(j, "scheduled", v.Scheduled);
  ReadKey(j, "did", v.Did);
  ReadKey(j, "authorized", v.Authorized);
  ReadKey(j, "remoteControllers", v.RemoteControllers);
  ReadKey(j, "label", v.Label);
  ReadKey(j, "description", v.Description);
  ReadKey(j, "stocksHost", v.StocksHost);
  ReadKey(j, "mainHost", v.MainHost);
  ReadKey(j, "usedToValidateContent", v.UsedToValidateContent);
  ReadKey(j, "userAgent", v.UserAgent);
  ReadKey(j, "ip", v.IP);
  ReadKey(j, "updateAttempts", v.UpdateAttempts);
  ReadKey(j, "currentProof", v.CurrentProof);
  ReadKey(j, "hardware", v.Hardware);
  ReadKey(j, "hardwareSerialNumber", v.HardwareSerialNumber);
  ReadKey(j, "patches", v.Patches);
  ReadKey(j, "shouldBeAnAppliance", v.ShouldBeAnAppliance);
}

bool DevicesLess(const Device& a, const Device& b) { return DidLess(a.Did, b.Did); }

void SortDevices(Devices& devices) { std::stable_sort(devices.begin(), devices.end(), DevicesLess); }

ScheduledGid NoScheduledGid() { return ScheduledGid{NoGid, "2001-01-12 13:00:00", "2001-01-12 15:00:00"}; }

const Device& NoDevice() {
  static const Device device = [] {
    Device d;
    d.Eid = NoEid;
    d.Gid = NoGid;
    d.Did = NoDid;
    d.Scheduled = NoScheduledGid();
    return d;
  }();
  return device;
}

Device NewDevice(const com::Eid& eid, const com::Gid& gid, const com::Did& did, const com::Mid& mid) {
  Device d;
  d.ActiveBilling = true;
  d.ForcedBilling = false;
  d.BirthTimeStamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  d.BillingPeriod = "Monthly";
  d.BillingValuePerPeriod = 0;
  d.Vat = 0.2;
  d.Eid = eid;
  d.Gid = gid;
  d.Did = did;
  d.Scheduled = NoScheduledGid();
  d.Authorized = JsonList<com::Mid>{mid};
  d.RemoteControllers = JsonList<com::Mid>{mid};
  d.UpdateAttempts = JsonList<DeviceUpdate>::Empty();
  d.Patches = JsonMap<std::string>::Empty();
  d.CurrentProof = VoidProof();
  return d;
}

}  // namespace zelvoh::com
