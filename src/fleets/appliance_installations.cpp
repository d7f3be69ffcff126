/*
 * Takes the two reports of an appliance installation, its start and its end. Both handlers admit
 * the caller through MemberIsInstaller, look the device up, mail the installers through
 * tellInstallers, then open a journal transaction and answer. The end report also brings a tar
 * archive, which can supply ids the route lacks and is written to the repository before the
 * transaction is opened. Mail results are dropped, so a failed mail changes neither the answer nor
 * the journal.
 */
#include "fleets/appliance_installations.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/accounts/member.h"
#include "com/core/credentials.h"
#include "com/core/encoding.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/tar.h"
#include "com/core/times.h"
#include "com/core/utils.h"
#include "com/lists/transactions_storage.h"
#include "com/web/mail.h"
#include "com/web/member_mails.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/core/json_parse.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// The start route carries no status of its own, so this one goes into the mail's subject and the
// attached JSON.
constexpr std::string_view InProgress = "in-progress";

// Local time, used for the names of mailed attachments; the stored archive is named by UTC
// instead.
std::string localFileNameTime() { return InLocal(std::chrono::system_clock::now()).FileNameDateTimeString(); }

struct InstallersMail {
  std::string Subject, Text, Html;
};

// Builds the subject and both bodies. When the member can't be read, the bodies stay empty and the
// subject names only the ensemble, so the installers still get the mail with its attachment.
InstallersMail installersMail(const std::string& status, const Device& device, const GidDidMid& ids,
                              const std::string& ensembleLabel) {
  auto [member, err] = SharedAccountStorage().GetMember(ids.GidMid());
  if (err) return {fmt::format("Appliance installation {} for {}", status, ensembleLabel), "", ""};
  const std::string link = device.PageLinkFor(member.Mid);
  return {fmt::format("Appliance installation {} for {} {}", status, member.Account().Brand, ensembleLabel),
          fmt::format("Device link: {}\nMember link: {}\n\n", link, ConnectionPageLink(member, SharedMainHost, "")),
          fmt::format("Device link: {}<br />Member link: {}<br /><br />", link, member.PageLink())};
}

// The installers are told unless the report comes from this machine's own pages.
void tellInstallers(const http::Request& r, const std::string& status, const GidDidMid& ids,
                    const std::function<void(const std::vector<std::string>&)>& send) {
  // Returning here means send is not called, so the member lookup and mail building inside the
  // handlers' lambdas are skipped as well.
  if (OriginIsLocal(OriginFrom(r))) {
    Log("📪 Received", status, "installation report from", ids.String());
    return;
  }
  send(EmailRecipientsSlicePerService("Installers"));
}

// A failed lookup gives NoEnsemble(), so the callers still have a label and a locale and the
// report goes on.
Ensemble ensembleOf(const Device& device) {
  auto [ensemble, err] = SharedAccountStorage().GetEnsemble(device.Gid, device.Eid);
  return err ? NoEnsemble() : ensemble;
}

std::string labelOf(const Ensemble& ensemble) { return ensemble.ContextualIdentification(ensemble.Locale, 100); }

// The ids of the device that the archive's "activation" entry names; the answer is
// written on failure.
bool readActivation(http::ResponseWriter& w, http::Request& r, const std::string& archive, GidDidMid& ids) {
  // Tar archives may name the same entry with or without a leading "./", depending on how they
  // were packed, so both spellings are looked up.
  TarEntry entry = FindTarEntry(archive, {"activation", "./activation"}, MaxActivationEntrySize);
  if (entry.ArchiveError) {
    RespondErrorAsAMessage(w, r, WithPrefix("Unable to read tar file: ", entry.ArchiveError), 412);
    return false;
  }
  // A missing entry is not a failure: ids keeps what the route gave, and the caller goes on to its
  // id checks and the device lookup.
  if (!entry.Found) return true;
  if (entry.EntryError) {
    RespondErrorAsAMessage(w, r, WithPrefix("Unable to read the activation file: ", entry.EntryError), 417);
    return false;
  }
  auto [json, decodeErr] = Base64Decode(entry.Content);
  if (decodeErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Unable to decode activation key: ", decodeErr), 417);
    return false;
  }
  Activation activation;
  // A bare null is valid JSON, so is_discarded lets it through and it needs its own refusal. This
  // parse only sorts out those two cases; DecodeJson then reads the same text into the struct.
  const OJson j = ParseJsonOrDiscarded(json);
  Error jsonErr;
  if (j.is_discarded()) {
    jsonErr = Error("invalid JSON");
  } else if (j.is_null()) {
    jsonErr = Error("the activation is null");
  } else {
    jsonErr = DecodeJson(json, activation);
  }
  if (jsonErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Unable to deserialize activation key: ", jsonErr), 417);
    return false;
  }
  // The three ids are replaced together, even if the route lacked just one, so they can't mix two
  // sources. Gid g1, Did d1 and Mid m1 are joined as "g1-d1-m1", the form the route uses.
  ids = NewGidDidMidFromString(activation.Gid + "-" + activation.Did + "-" + activation.Mid);
  return true;
}

// The token's member is internal or is the installer member of the deployment setting.
bool MemberIsInstaller(const Sec& sec) {
  const Member member = sec.PayloadMember();
  if (member.IsInternal) return true;
  const std::string installer = DeploymentSettingOr(settings::InstallationReporterMid, "");
  // An empty setting matches no member, so then only internal members may report.
  return !installer.empty() && member.Mid == installer;
}

}  // namespace

void collectApplianceInstallationReport(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                        const Sec& sec) {
  if (!MemberIsInstaller(sec)) {
    // The same status as for an unknown device further down.
    RespondStatus(w, r, 404);
    return;
  }
  auto [file, fileErr] = r.FormFileFor("file");
  if (fileErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Unable to get attached file: ", fileErr), 412);
    return;
  }
  // Read whole into memory because the bytes serve up to three times: searched for the activation
  // entry, attached to the installers' mail and stored.
  auto [archive, readErr] = file->ReadAll();
  if (readErr) {
    RespondErrorAsAMessage(w, r, readErr, 412);
    return;
  }
  // The status names a folder of the repository.
  const std::string status = GetParamTruncatingQueryString(params, "Status");
  if (Error err = CheckIdName(status)) {
    RespondMessage(w, r, "Invalid installation status " + QuoteText(status) + ": " + err.Text(), 412);
    return;
  }
  const bool mailMember = r.Query().Get("email") == "true";

  GidDidMid ids = NewGidDidMidFromString(params.ByName("Gid-Did-Mid"));
  // One missing id is enough to turn to the archive; with a complete route the activation entry is
  // not read.
  if (IsNoUID(ids.Gid) || IsNoUID(ids.Did) || IsNoUID(ids.Mid)) {
    if (!readActivation(w, r, archive, ids)) return;
  }
  // Runs after both sources, so ids from the archive meet the same rule as ids from the route
  // before they reach lookups and file names.
  for (const auto& id : {ids.Gid, ids.Did, ids.Mid}) {
    if (Error err = CheckIdName(id)) {
      RespondMessage(w, r, "Invalid id " + QuoteText(id) + ": " + err.Text(), 412);
      return;
    }
  }
  const std::string gidDidMid = ids.String();

  // Looked up by Gid and Did alone. If the Mid names no member, the member's mail is skipped and
  // the installers' mail has empty bodies, but the archive is still stored.
  auto [device, deviceErr] = SharedAccountStorage().GetDevice(ids.GidDid());
  if (deviceErr) {
    Log("ERROR in collectApplianceInstallationReport Invalid GidMidDid: ", gidDidMid);
    RespondErrorAsAMessage(w, r, deviceErr, 404);
    return;
  }
  const Ensemble ensemble = ensembleOf(device);
  const std::string label = labelOf(ensemble);
  if (mailMember) {
    auto [member, memberErr] = SharedAccountStorage().GetMember(ids.GidMid());
    if (!memberErr) (void)SendEmailForApplianceInstallationStatus(member, ensemble.Locale, status, true, label);
  }
  tellInstallers(r, status, ids, [&](const std::vector<std::string>& recipients) {
    const InstallersMail mail = installersMail(status, device, ids, label);
    (void)SendEmailWithAttachedTarFile(mail.Subject, recipients, archive,
                                       fmt::format("ApplianceInstallationReport_{}_{}_.tar", gidDidMid,
                                                   localFileNameTime()),
                                       mail.Text, mail.Html);
  });

  const CivilTime now = NowUTC().Civil();
  // Kept without RepositoryPath because the journal records this relative form. A successful
  // report of device d1 in group g1 on 5 March 2024 at 07:08 UTC goes to
  // "/fleets/installations/successful/g1/d1/2024/03/05-07-08.tar".
  const std::string relative =
      fmt::format("/fleets/installations/{}/{}/{}/{:04}/{:02}/{:02}-{:02}-{:02}.tar", status, device.Gid, device.Did,
                  now.Year, now.Month, now.Day, now.Hour, now.Minute);
  // Must succeed before the transaction is opened, or the journal's "tar" detail would name a file
  // that was not written. The mails have already gone out by then.
  if (Error err = WriteBytesAndCreateFileTree(archive, RepositoryPath + relative)) {
    Log("collectApplianceInstallationReport error on WriteBytesAndCreateFileTree: ", err.Text());
    RespondMessage(w, r, "Unable to create appliance installation archive file for " + gidDidMid, 417);
    return;
  }

  // Only the exact word "successful" counts as success; any other status that passed CheckIdName
  // is journaled as a failed installation.
  TransactionScope transaction(SharedTransactionStorage(),
                               status == "successful" ? TransactionsNatures.DidInstallAppliance
                                                      : TransactionsNatures.DidFailInstallingAppliance,
                               sec);
  Log("[ApplianceInstallation] Appliance installation for", gidDidMid, "ended with status", status);
  transaction->DefineObject(device);
  transaction->AddDetail("tar", relative);
  transaction->AddDetail("deviceLink", device.PageLinkFor(ids.Mid));
  RespondStatus(w, r, 201);
}

// The shorter twin of the end report: there is no archive, so the ids come from the route alone,
// nothing is stored and the member is not mailed.
void applianceInstallationDidStart(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                   const Sec& sec) {
  if (!MemberIsInstaller(sec)) {
    RespondStatus(w, r, 404);
    return;
  }
  const std::string gidDidMid = params.ByName("Gid-Did-Mid");
  const GidDidMid ids = NewGidDidMidFromString(gidDidMid);
  auto [device, deviceErr] = SharedAccountStorage().GetDevice(ids.GidDid());
  if (deviceErr) {
    Log("ERROR in applianceInstallationDidStart Invalid GidMidDid: ", gidDidMid);
    RespondErrorAsAMessage(w, r, deviceErr, 404);
    return;
  }
  const std::string status(InProgress);
  tellInstallers(r, status, ids, [&](const std::vector<std::string>& recipients) {
    // The ensemble is read inside the lambda, so a report from a local page costs no lookup.
    const InstallersMail mail = installersMail(status, device, ids, labelOf(ensembleOf(device)));
    // nlohmann turns a braced list of pairs that each begin with a string into an object, so
    // "GidDidMid" becomes a nested object with three keys, not an array.
    const OJson start{{"Status", status},
                      {"GidDidMid", {{"Gid", ids.Gid}, {"Did", ids.Did}, {"Mid", ids.Mid}}},
                      {"StartDate", InLocal(std::chrono::system_clock::now()).DateTimeString()}};
    (void)SendEmailWithAttachedJsonFile(mail.Subject, recipients, start.dump(),
                                        fmt::format("ApplianceInstallation_{}_{}_.json", ids.String(),
                                                    localFileNameTime()),
                                        mail.Text, mail.Html);
  });

  TransactionScope transaction(SharedTransactionStorage(), TransactionsNatures.IsInstallingAppliance, sec);
  Log("[ApplianceInstallation] Appliance installation began for", gidDidMid);
  transaction->DefineObject(device);
  transaction->AddDetail("deviceLink", device.PageLinkFor(ids.Mid));
  RespondStatus(w, r, 200);
}

}  // namespace zelvoh::fleets
