/*
 * Takes in what devices report after running shell commands, patches or an update. Each handler
 * first resolves the route's device, and all but the update one also decode the body; a helper
 * that gives nothing has already answered, so the handler just returns. The report then goes to
 * the patch store, to a diagnostic text file, or into a transaction on the device. A report of a
 * failed run is still answered 200.
 */
#include "fleets/acknowledgements.h"

#include <fmt/format.h>

#include <optional>

#include "channel/shell_acknowledgement.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/lists/transactions_storage.h"
#include "com/web/responders.h"
#include "fleets/patch_store.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;
using channel::ShellAcknowledgementBody;

namespace {

// The patch whose runs come back on the shell route instead of the patch routes.
constexpr std::string_view ShellRoutePatchType = "patch125130rc8";

// The device of the route's "Gid-Did-Mid"; nothing once 412 has been answered.
std::optional<Device> routeDevice(http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  // Only the gid and did pick the device; the member part of the route is dropped here, so a
  // handler that needs it parses the parameter again.
  auto [device, err] = SharedAccountStorage().GetDevice(NewGidDidMidFromString(p.ByName("Gid-Did-Mid")).GidDid());
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return std::nullopt;
  }
  return device;
}

// The route's device and the acknowledgement of the body; nothing once answered.
std::optional<std::pair<Device, ShellAcknowledgementBody>> routeAcknowledgement(http::ResponseWriter& w,
                                                                                http::Request& r,
                                                                                const http::Params& p) {
  auto device = routeDevice(w, r, p);
  if (!device) return std::nullopt;
  const std::string& body = r.Body();
  // An unreadable body gets 412, as a failed device lookup does, while one that was read but does
  // not decode gets 417.
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 412);
    return std::nullopt;
  }
  ShellAcknowledgementBody acknowledgement;
  if (Error err = DecodeJson(body, acknowledgement)) {
    RespondErrorAsAMessage(w, r, err, 417);
    return std::nullopt;
  }
  // Done here, once, so that the patch store, the diagnostic file and the transaction details all
  // take the acknowledgement after this step.
  acknowledgement.KeepWithinBounds();
  return std::make_pair(std::move(*device), std::move(acknowledgement));
}

// An empty Error is the sole sign of success: output on StdErr alone still counts as applied. The
// shell route and the patch application route both end here, so a run is judged alike on either.
void patchRan(const Sec& sec, const Device& device, const std::string& patchType,
              const ShellAcknowledgementBody& acknowledgement) {
  if (acknowledgement.Error.empty()) {
    SharedPatcher().PatchDidApply(sec, device, patchType, acknowledgement);
  } else {
    SharedPatcher().PatchDidFail(sec, device, patchType, acknowledgement);
  }
}

// Who sent the command: the description of the caller token's member, never the token.
// Settings buttons seal it with the shared key set, "she" events with the durable one.
std::string callerDescription(const std::string& sealedCallerToken) {
  auto [token, err] = SharedDurableCoder.DecryptHexString(sealedCallerToken);
  if (err) {
    auto [durable, durableErr] = DurableCoder.DecryptHexString(sealedCallerToken);
    // When neither key set opens the token, the second error's text becomes the description, so
    // the transaction is still recorded.
    if (durableErr) return durableErr.Text();
    token = std::move(durable);
  }
  return TokenDescription(token);
}

// Files the run by outcome, device and UTC time: a successful one of 7 March 2031 at 09:05 goes
// under "successful", the gid and the did, as 2031/03/07-09-05-Diagnostic.txt. A refused path or a
// failed write is only logged, so the device gets its 200 either way.
void writeDiagnostic(const Device& device, const ShellAcknowledgementBody& acknowledgement) {
  const CivilTime now = NowUTC().Civil();
  const std::string outcome = acknowledgement.Error.empty() ? "successful" : "erroneous";
  const std::string year = fmt::format("{:04d}", now.Year);
  const std::string month = fmt::format("{:02d}", now.Month);
  const std::string file = fmt::format("{:02d}-{:02d}-{:02d}-Diagnostic.txt", now.Day, now.Hour, now.Minute);
  auto [path, pathErr] =
      JoinPartsUnder(RepositoryPath + "/fleets/diagnostics", {outcome, device.Gid, device.Did, year, month, file});
  if (pathErr) {
    Log("Error writing diagnostic file for", device.Gid + "-" + device.Did + ":", pathErr.Text());
    return;
  }
  const std::string content =
      fmt::format("SCRIPT\n======\n{}\nSTDOUT\n======\n{}\nSTDERR\n======\n{}\nERR\n======\n{}", acknowledgement.Script,
                  acknowledgement.StdOut, acknowledgement.StdErr, acknowledgement.Error);
  if (Error err = WriteBytesAndCreateFileTree(content, path)) Log("Error writing diagnostic file", path + ":", err.Text());
}

}  // namespace

void raucUpdateInstalled(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  auto device = routeDevice(w, r, p);
  if (!device) return;
  // Opened only once the device is known, so a request answered 412 opens no transaction.
  TransactionScope t(SharedTransactionStorage(), TransactionsNatures.DidInstallRaucUpdate, sec);
  t->DefineObject(*device);
  t->AddDetail("flavour", p.ByName("Flavour"));
  t->AddDetail("gidDidMid", NewGidDidMidFromString(p.ByName("Gid-Did-Mid")));
  RespondStatus(w, r, 200);
}

void acknowledgeShellExecution(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  auto taken = routeAcknowledgement(w, r, p);
  if (!taken) return;
  const auto& [device, acknowledgement] = *taken;
  const std::string patchType = acknowledgement.PatchType();
  // Tested before the diagnostic case, so this patch type goes to the patch store whatever else
  // the acknowledgement holds. Neither early branch opens a transaction here.
  if (patchType == ShellRoutePatchType) {
    patchRan(sec, device, patchType, acknowledgement);
    RespondStatus(w, r, 200);
    return;
  }
  if (acknowledgement.IsDiagnostic()) {
    writeDiagnostic(device, acknowledgement);
    RespondStatus(w, r, 200);
    return;
  }
  const GidDidMid route = NewGidDidMidFromString(p.ByName("Gid-Did-Mid"));
  TransactionScope t(SharedTransactionStorage(), TransactionsNatures.DidExecuteShellCmds, sec);
  t->DefineObject(device);
  t->AddDetail("deviceLink", device.PageLinkFor(route.Mid));
  t->AddDetail("script", acknowledgement.Script);
  t->AddDetail("stdOut", acknowledgement.StdOut);
  t->AddDetail("stdErr", acknowledgement.StdErr);
  t->AddDetail("error", acknowledgement.Error);
  t->AddDetail("args", acknowledgement.Args);
  t->AddDetail("caller", callerDescription(p.ByName("CallerToken")));
  RespondStatus(w, r, 200);
}

void acknowledgeShellPatchReception(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                    const Sec& sec) {
  auto taken = routeAcknowledgement(w, r, p);
  if (!taken) return;
  // Reception is passed on without looking at Error. The patch type comes from the route, where
  // acknowledgeShellExecution takes it from the acknowledgement.
  SharedPatcher().PatchWasReceived(sec, taken->first, p.ByName("PatchType"), taken->second);
  RespondStatus(w, r, 200);
}

void acknowledgeShellPatchApplication(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                      const Sec& sec) {
  auto taken = routeAcknowledgement(w, r, p);
  if (!taken) return;
  patchRan(sec, taken->first, p.ByName("PatchType"), taken->second);
  RespondStatus(w, r, 200);
}

}  // namespace zelvoh::fleets
