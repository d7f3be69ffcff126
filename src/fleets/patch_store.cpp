/*
 * Journals what becomes of patches on devices and answers which devices have a given patch type
 * already. Receptions, applications and failures take the same path through recordAcknowledgement;
 * an application also writes to the device's record in the registry. DevicesExcludedFromPatch
 * later reads such records from the devices its caller passes, not from the registry. Callers
 * reach all this through a process-wide pointer that falls back to a built-in store.
 */
#include "fleets/patch_store.h"

#include <atomic>

#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/times.h"
#include "com/lists/transactions_storage.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;
using channel::ShellAcknowledgementBody;

namespace {

void recordAcknowledgement(TransactionScope& t, const std::string& patchType,
                           const ShellAcknowledgementBody& acknowledgement) {
  t->DefineObject(acknowledgement);
  t->AddDetail("patchType", patchType);
  t->AddDetail("o", acknowledgement);
}

}  // namespace

// The fallback is looked up at each call, so constructing a PatchStore does not touch the shared
// storages.
AccountsDataStorage& PatchStore::registry() const { return registry_ ? *registry_ : SharedAccountStorage(); }
TransactionsStorage& PatchStore::journal() const { return journal_ ? *journal_ : SharedTransactionStorage(); }

void PatchStore::ForgetPatchOnDevice(Device device, std::string patchType) {
  LogJoined("[PatchStore] forget ", patchType, " on ", device.Gid, "-", device.Did);
}

void PatchStore::PatchWasReceived(Sec sec, Device, std::string patchType, ShellAcknowledgementBody acknowledgement) {
  TransactionScope t(journal(), TransactionsNatures.IsApplyingPatch, sec);
  recordAcknowledgement(t, patchType, acknowledgement);
}

void PatchStore::PatchDidApply(Sec sec, Device device, std::string patchType,
                               ShellAcknowledgementBody acknowledgement) {
  // The scope lives until the method returns, so the registry update below runs while this
  // transaction is open.
  TransactionScope t(journal(), TransactionsNatures.DidApplyPatch, sec);
  recordAcknowledgement(t, patchType, acknowledgement);
  // The entry is added to the registry's record under its lock, not to the caller's copy,
  // so that entries and edits stored meanwhile stay.
  auto addEntry = [&](Device& stored) {
    TimePoint at = clock_.Now();
    std::string key = InUTC(at).DateTimeString();
    // Two types applied within the same second keep both entries.
    while (stored.Patches.count(key) && stored.Patches.at(key) != patchType) {
      at += std::chrono::seconds(1);
      key = InUTC(at).DateTimeString();
    }
    stored.Patches.SetPresent();
    stored.Patches[key] = patchType;
  };
  // The method returns nothing, so the log line is the one sign that the device's record was not
  // updated.
  if (Error err = registry().UpdateDevice(GidDid{device.Gid, device.Did}, addEntry, DurableCoder)) {
    LogJoined("[PatchStore] unable to record ", patchType, " on ", device.Gid, "-", device.Did, ": ", err.Text());
  }
}

void PatchStore::PatchDidFail(Sec sec, Device, std::string patchType, ShellAcknowledgementBody acknowledgement) {
  TransactionScope t(journal(), TransactionsNatures.DidFailApplyingPatch, sec);
  recordAcknowledgement(t, patchType, acknowledgement);
}

void PatchStore::SyncDevicePatches(Sec, Device device) {
  LogJoined("[PatchStore] sync patches of ", device.Gid, "-", device.Did, " (", std::to_string(device.Patches.size()),
            " applied)");
}

Result<std::vector<std::string>> PatchStore::DevicesExcludedFromPatch(const Devices& devices,
                                                                      const std::string& patchType) {
  // An empty result without an error means that no listed device has the patch, so a missing type
  // has to be told apart as an error.
  if (patchType.empty()) return {{}, Error("no patch type")};
  std::vector<std::string> excluded;
  for (const auto& device : devices) {
    if (device.HasAppliedPatch(patchType)) excluded.push_back(device.Gid + "-" + device.Did);
  }
  return {excluded, Error()};
}

namespace {

// Atomic because requests may read the slot while another thread installs a patcher. The slot does
// not own what it points to.
std::atomic<Patcher*> installed{nullptr};

}  // namespace

Patcher& SharedPatcher() {
  // Built once, at the first call, even when another patcher is installed; C++ makes this
  // initialisation thread-safe.
  static PatchStore store;
  Patcher* patcher = installed.load();
  return patcher ? *patcher : store;
}

void SetSharedPatcher(Patcher* patcher) { installed.store(patcher); }

}  // namespace zelvoh::fleets
