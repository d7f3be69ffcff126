/*
 * Derives a device's status and picture from its billing flag, its dispatcher connection and the
 * age of its last hello, and journals the operations on a device. Activate, Deactivate and
 * AcknowledgeDED end in SetBilling, which also writes the registry, while SendDED and DiscardDED
 * only record a transaction. Registry, journal and hellos pointers are optional: null selects the
 * shared storage.
 */
#include "com/accounts/device_states.h"

#include <algorithm>

#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/core/coder.h"
#include "com/core/utf8.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::com {

const DeviceStatusKeys DS{};
const LayersRecord Layers{};

std::string LayerString(Layer layer) {
  std::string text;
  AppendRune(text, layer);
  return text;
}

std::string StatusImageNameFor(const DeviceStatus& status) {
  if (status == DS.Blocked) return "/assets/images/status-blocked.svg";
  if (status == DS.Active) return "/assets/images/status-active.svg";
  if (status == DS.ActiveNoSSE) return "/assets/images/status-active-no-sse.svg";
  if (status == DS.ActiveWeb) return "/assets/images/status-active-web-player.svg";
  if (status == DS.Created) return "/assets/images/status-created.svg";
  // DS.None and any key not listed above share this picture.
  return "/assets/images/status-none.svg";
}

// An empty list gives true, since all_of finds no counterexample; a caller that needs at least one
// device has to check that itself.
bool ShouldBeAnAppliance(const Devices& devices) {
  return std::all_of(devices.begin(), devices.end(), [](const Device& d) { return d.ShouldBeAnAppliance; });
}

namespace {

AccountsDataStorage& RegistryOr(AccountsDataStorage* registry) {
  return registry ? *registry : SharedAccountStorage();
}
TransactionsStorage& JournalOr(TransactionsStorage* journal) {
  return journal ? *journal : SharedTransactionStorage();
}
const HellosStorage& HellosOr(const HellosStorage* hellos) { return hellos ? *hellos : SharedHellosStorage(); }

// A device with no authorised member still has identity texts: "NoUID" stands in.
const Mid& FirstAuthorized(const Device& d) { return d.Authorized.empty() ? NoMid : d.Authorized.front(); }

void Record(const Device& d, const TransactionNature& nature, const Sec& sec, TransactionsStorage* journal) {
  TransactionScope t(JournalOr(journal), nature, sec);
  t->DefineObject(d);
}

// Takes the device by value because the fallback below sets the flag on its own copy. The caller's
// object keeps its old flag, which is why Activate and Deactivate can be const.
void SetBilling(Device d, bool active, const TransactionNature& nature, const Sec& sec,
                AccountsDataStorage* registry, TransactionsStorage* journal) {
  TransactionScope t(JournalOr(journal), nature, sec);
  t->DefineObject(d);
  // A stored device changes only its billing flag, so a proof kept meanwhile stays; one
  // the registry does not hold yet is written as given. A failed commit is not reported.
  AccountsDataStorage& devices = RegistryOr(registry);
  Error err = devices.UpdateDevice(
      d.GidDid(), [active](Device& stored) { stored.ActiveBilling = active; }, DurableCoder);
  // The update's error alone does not say why it failed, so GetDevice decides: only when the
  // lookup fails too is the whole record written, which keeps a stale copy from replacing a stored
  // device.
  if (err && devices.GetDevice(d.GidDid()).second) {
    d.ActiveBilling = active;
    (void)devices.CommitDevice(d, DurableCoder);
  }
}

}  // namespace

bool Device::IsNoDevice() const { return Did.empty() || IsNoUID(Did); }

std::string Device::GidDidMidString() const { return Gid + "-" + Did + "-" + FirstAuthorized(*this); }

std::string Device::GidMidString() const { return Gid + "-" + FirstAuthorized(*this); }

// The order ranks the answers: blocked billing hides a live connection, and a connection hides the
// hello. With billing active and no connection, a hello 60 seconds old gives ActiveWeb or
// ActiveNoSSE, and one 300 seconds old gives Created.
std::string Device::Status(const Clock& clock, const HellosStorage* hellos) const {
  if (!ActiveBilling) return DS.Blocked;
  if (IsConnected()) return DS.Active;
  if (LastHelloIsRecent(clock, hellos)) return IsAWebPlayer() ? DS.ActiveWeb : DS.ActiveNoSSE;
  return DS.Created;
}

std::string Device::StatusImageName(const Clock& clock, const HellosStorage* hellos) const {
  return StatusImageNameFor(Status(clock, hellos));
}

TimePoint Device::LastHelloTime(const HellosStorage* hellos) const { return HellosOr(hellos).LastDeviceHello(Did); }

bool Device::LastHelloIsRecent(const Clock& clock, const HellosStorage* hellos) const {
  // The limit is inclusive: an age of exactly 120 seconds is recent, 121 is not. A hello dated
  // after the clock gives a negative age and also counts as recent.
  return clock.Now() - LastHelloTime(hellos) <= std::chrono::seconds(120);
}

bool Device::IsConnected() const { return SharedDispatcherMonitor().DeviceIsConnectedToDispatcher(*this); }

void Device::Activate(const Sec& sec, AccountsDataStorage* registry, TransactionsStorage* journal) const {
  SetBilling(*this, true, TransactionsNatures.DidActivateDevice, sec, registry, journal);
}

void Device::Deactivate(const Sec& sec, AccountsDataStorage* registry, TransactionsStorage* journal) const {
  SetBilling(*this, false, TransactionsNatures.DidDeactivateDevice, sec, registry, journal);
}

void Device::SendDED(const Sec& sec, TransactionsStorage* journal) const {
  Record(*this, TransactionsNatures.DidSendDED, sec, journal);
}

void Device::AcknowledgeDED(const Sec& sec, bool deactivated, AccountsDataStorage* registry,
                            TransactionsStorage* journal) const {
  {
    TransactionScope t(JournalOr(journal), TransactionsNatures.DidAcknowledgeDED, sec);
    t->DefineObject(*this);
    t->AddDetail("deactivated", deactivated);
  }  // ended before the deactivation opens its own transaction
  // Runs whatever the deactivated flag says: the flag is only kept as a detail of the first
  // transaction.
  Deactivate(sec, registry, journal);
}

void Device::DiscardDED(const Sec& sec, TransactionsStorage* journal) const {
  Record(*this, TransactionsNatures.DidDiscardDed, sec, journal);
}

// An empty user agent is not a web player, so Status shows such a device as ActiveNoSSE after a
// recent hello.
bool Device::IsAWebPlayer() const { return !UserAgent.empty() && UserAgent.find("Electron") == std::string::npos; }

bool Device::HasAppliedPatch(const std::string& patchType) const {
  // Only an exact type matches; the date of the patch plays no part.
  for (const auto& [date, type] : Patches)
    if (type == patchType) return true;
  return false;
}

}  // namespace zelvoh::com
