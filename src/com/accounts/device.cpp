/*
 * Ties the fields of a device and its parts to their JSON keys, orders devices by Did, and builds
 * the placeholder device and fresh ones. The device's field list runs the billing one on its base
 * part first, then adds its own keys. Both builders take their schedule from the same fixed
 * window. Building a device stores nothing: the caller gets a plain value and has to commit it.
 */
#include "com/accounts/device.h"

#include <algorithm>
#include <chrono>

namespace zelvoh::com {

void JsonFields(JsonIo& io, Billable& v) {
  io("activeBilling", v.ActiveBilling);
  io("forcedBilling", v.ForcedBilling);
  io("billingRemainder", v.BillingRemainder);
  io("birthTimeStamp", v.BirthTimeStamp);
  io("billingPeriod", v.BillingPeriod);
  io("currency", v.Currency);
  io("billingValuePerPeriod", v.BillingValuePerPeriod);
  io("startOfBilling", v.StartOfBilling);
  io("firstBillingDeadline", v.FirstBillingDeadline);
  io("invoiceIssueDay", v.InvoiceIssueDay);
  io("paymentDeadLineInDays", v.PaymentDeadLineInDays);
  io("vat", v.Vat);
  io("freeTierInHours", v.FreeTierInHours);
  io("renewableFreeTier", v.RenewableFreeTier);
}

void JsonFields(JsonIo& io, ScheduledGid& v) {
  io("gid", v.Gid);
  io("starts", v.Starts);
  io("ends", v.Ends);
}

void JsonFields(JsonIo& io, DeviceUpdate& v) {
  io("date", v.Date);
  io("downloadUrl", v.DownloadURL);
  io("packageFilePath", v.PackageFilePath);
  io("version", v.CurrentVersion);
}

void JsonFields(JsonIo& io, Device& v) {
  // The cast selects the Billable overload; without it this call would pick the Device one again
  // and recurse without end.
  JsonFields(io, static_cast<Billable&>(v));
  io("eid", v.Eid);
  io("gid", v.Gid);
  io("scheduled", v.Scheduled);
  io("did", v.Did);
  io("authorized", v.Authorized);
  io("remoteControllers", v.RemoteControllers);
  io("label", v.Label);
  io("description", v.Description);
  io("stocksHost", v.StocksHost);
  io("mainHost", v.MainHost);
  io("usedToValidateContent", v.UsedToValidateContent);
  io("userAgent", v.UserAgent);
  io("ip", v.IP);
  io("updateAttempts", v.UpdateAttempts);
  io("currentProof", v.CurrentProof);
  io("hardware", v.Hardware);
  io("hardwareSerialNumber", v.HardwareSerialNumber);
  io("patches", v.Patches);
  io("shouldBeAnAppliance", v.ShouldBeAnAppliance);
}

bool DevicesLess(const Device& a, const Device& b) { return DidLess(a.Did, b.Did); }

// Stable, so devices that DidLess ranks as equal keep their relative order.
void SortDevices(Devices& devices) { std::stable_sort(devices.begin(), devices.end(), DevicesLess); }

ScheduledGid NoScheduledGid() { return ScheduledGid{NoGid, "2001-01-12 13:00:00", "2001-01-12 15:00:00"}; }

const Device& NoDevice() {
  // Built once, on the first call, then shared by all callers; copy it to get a device that can be
  // changed.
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
  // Nanoseconds since the Unix epoch, read from the system clock directly, not from a Clock a
  // caller could substitute.
  d.BirthTimeStamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  d.BillingPeriod = "Monthly";
  // CouldBeInvoicedAt requires an amount above 0, so the device cannot be invoiced until one is
  // set, although billing is active.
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
