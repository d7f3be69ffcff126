#pragma once
// The patch store: which patch types each device received, applied or failed. The
// shell-acknowledgement routes, the patch sending, the subscription and the patch reset
// reach it through the process-wide slot SharedPatcher.
//
// Receptions, applications and failures are journal transactions ("IsApplyingPatch",
// "DidApplyPatch", "DidFailApplyingPatch") with the details "patchType" and "o" (the
// acknowledgement); an application also adds a dated entry (UTC, "2006-01-02 15:04:05"
// → patch type) to the device's "patches", committed with the durable key set. Each
// operation opens its own transaction: a caller must not hold one.
#include <mutex>
#include <string>
#include <vector>

#include "channel/shell_acknowledgement.h"
#include "com/accounts/device.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/sec.h"

namespace zelvoh::com {
class AccountsDataStorage;
class TransactionsStorage;
}  // namespace zelvoh::com

namespace zelvoh::fleets {

class Patcher {
 public:
  virtual ~Patcher() = default;
  virtual void ForgetPatchOnDevice(com::Device device, std::string patchType) = 0;
  virtual void PatchDidApply(com::Sec sec, com::Device device, std::string patchType,
                             channel::ShellAcknowledgementBody acknowledgement) = 0;
  virtual void PatchDidFail(com::Sec sec, com::Device device, std::string patchType,
                            channel::ShellAcknowledgementBody acknowledgement) = 0;
  virtual void PatchWasReceived(com::Sec sec, com::Device device, std::string patchType,
                                channel::ShellAcknowledgementBody acknowledgement) = 0;
  virtual void SyncDevicePatches(com::Sec sec, com::Device device) = 0;
  // The "gid-did" texts of the devices to leave out when the patch is sent to them.
  virtual Result<std::vector<std::string>> DevicesExcludedFromPatch(const com::Devices& devices,
                                                                         const std::string& patchType) = 0;
};

class PatchStore final : public Patcher {
 public:
  // Null stores stand for the process-wide ones.
  explicit PatchStore(com::AccountsDataStorage* registry = nullptr, com::TransactionsStorage* journal = nullptr,
                      const com::Clock& clock = com::RealClock())
      : registry_(registry), journal_(journal), clock_(clock) {}

  // Only logged: the device's entries are the patch reset's to remove.
  void ForgetPatchOnDevice(com::Device device, std::string patchType) override;
  void PatchDidApply(com::Sec sec, com::Device device, std::string patchType,
                     channel::ShellAcknowledgementBody acknowledgement) override;
  void PatchDidFail(com::Sec sec, com::Device device, std::string patchType,
                    channel::ShellAcknowledgementBody acknowledgement) override;
  void PatchWasReceived(com::Sec sec, com::Device device, std::string patchType,
                        channel::ShellAcknowledgementBody acknowledgement) override;
  // Only logged: a device's record already tells which patches it applied.
  void SyncDevicePatches(com::Sec sec, com::Device device) override;
  // The devices that applied that patch type already; an empty type is an error.
  Result<std::vector<std::string>> DevicesExcludedFromPatch(const com::Devices& devices,
                                                                 const std::string& patchType) override;

 private:
  com::AccountsDataStorage& registry() const;
  com::TransactionsStorage& journal() const;

  com::AccountsDataStorage* registry_;
  com::TransactionsStorage* journal_;
  const com::Clock& clock_;
};

// The process's patch store (a PatchStore over the process-wide stores unless another
// is installed).
Patcher& SharedPatcher();
// Installs a patcher that lives until the process ends; nullptr restores the default.
void SetSharedPatcher(Patcher* patcher);

}  // namespace zelvoh::fleets
