// The configuration archive of an appliance, "conf-files.tar": which device it is, the
// member and site it serves, its language and time zone, its static network settings and
// the member's own records, re-sealed with the shared key set so that the appliance works
// before its first synchronisation. Every file is staged in a folder of its own below
// the repository's "tmp/auto", removed whatever the outcome.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authorities/handler.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/member_links.h"
#include "com/core/coder.h"
#include "com/core/exec.h"
#include "com/core/file_system.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "fleets/network_preseed.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/tar.h"
#include "com/core/utils.h"
#include "com/lists/universe.h"
#include "com/web/access_gates.h"
#include "com/web/responders.h"
#include "fleets/configuration.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

constexpr auto ArchiveCacheLifetime = std::chrono::seconds(1);
constexpr auto ActivationValidity = std::chrono::hours(24 * 365);
// The staged files hold sealed credentials and records: kept to their owner.
constexpr uint32_t StagedFileMode = 0600;

// The folder and everything in it go when the request ends.
class StagingFolder {
 public:
  StagingFolder() : path_(RepositoryPath + "/tmp/auto/" + NewUID("")) {}
  ~StagingFolder() {
    if (Error err = FS().RemoveAll(path_)) Log("[appliance] staging folder not removed:", path_, err.Text());
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The association record on one line, keys in the order the appliance reads them; each
// value written as a JSON string, so that a quote in an external id stays inside it.
std::string AssociationLine(const std::string& prefix, const ExternalId& externalId, const std::string& hash) {
  return fmt::format("{{\"hashPrefix\": {}, \"externalId\": {}, \"hash\": {}, \"aid\": {}}}", JSON(prefix),
                     JSON(externalId), JSON(hash), JSON(std::string("a1")));
}

}  // namespace

void Handler::serveApplianceAutoConfig(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  const GidDidMid gdm = NewGidDidMidFromString(GetParamTruncatingQueryString(params, "Gid-Did-Mid"));
  if (!gdm.IsValid()) {
    RespondMessage(w, r, "This Gid-Did-Mid is not valid", 412);
    return;
  }
  if (!IsValidLocale(params.ByName("Locale"))) {
    RespondMessage(w, r, "This locale is not valid. Locale can be: en_US, fr_FR, it_IT, ...", 412);
    return;
  }
  MemberHasPermission(w, r, params, rights::MultiAccountAdmin, true,
                      [this](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
                        http::RunOn(applianceWork_, w, r,
                                    [this, &w, &r, p, sec] { getApplianceAutoConfigFiles(w, r, p, sec); });
                      });
}

void Handler::getApplianceAutoConfigFiles(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                          const Sec& sec) {
  const GidDidMid gdm = NewGidDidMidFromString(GetParamTruncatingQueryString(params, "Gid-Did-Mid"));
  const std::string locale = params.ByName("Locale");
  AccountsDataStorage& registry = SharedAccountStorage();

  auto [group, groupErr] = registry.GetGroup(gdm.Gid);
  if (groupErr) group = NoGroup();
  const Member requester = sec.PayloadMember();
  if (!requester.IsInternal && !requester.Universe().Groups.Contains(gdm.Gid)) {
    RespondMessage(w, r,
                   fmt::format("You are not allowed to download the auto-configuratioon for appliances in the group: "
                               "{} ({})",
                               group.Name, gdm.Gid),
                   412);
    return;
  }
  auto [device, deviceErr] = registry.GetDeviceOfGroup(gdm.GidDid());
  if (deviceErr) device = NoDevice();
  auto [ensemble, ensembleErr] = registry.GetEnsemble(device.Gid, device.Eid);
  if (ensembleErr) ensemble = NoEnsemble();

  std::string timezone = GetParamTruncatingQueryString(params, "Timezone");
  if (!timezone.empty() && timezone.front() == '/') timezone.erase(0, 1);
  if (!timezone.empty()) {
    if (!StringSliceContains(AvailableTimezones(), timezone)) {
      RespondMessage(w, r, "Invalid timezone " + timezone, 417);
      return;
    }
  } else {
    timezone = ensemble.ApplianceTimezone;
  }

  // The document is rendered for the appliance, not for the administrator who asks for
  // it: the administrator's token stays out of it.
  Sec rendering = sec;
  rendering.Token.clear();
  auto [conf, confErr] = fleets::DeviceConfiguration(device, rendering, "p", "default", true);
  if (confErr) {
    RespondMessage(w, r, "Invalid configuration", 412);
    return;
  }
  conf.Locale = locale;

  StagingFolder staging;
  const std::string& root = staging.Path();
  std::map<int, std::string> entries;
  // The staging folder or the first file that could not be staged fails the archive,
  // before it is made and after the refusals of the steps below.
  Error stagingErr = FS().MkdirAll(root, 0700);
  auto stage = [&](const std::string& name, std::string_view content) {
    const std::string path = root + "/" + name;
    if (Error err = FS().WriteFile(path, content, StagedFileMode); err && !stagingErr) stagingErr = err;
    entries[static_cast<int>(entries.size())] = path;
  };

  auto [confJson, encodeErr] = CompactJson(conf);
  if (encodeErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Configuration Marshalling did fail: ", encodeErr), 412);
    return;
  }
  stage("auto-config.json", confJson);

  std::map<std::string, std::string> languages;
  if (Error err = LoadFromJsonFile(languages, ConfPath + "/locales.json")) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  auto language = languages.find(locale);
  if (language == languages.end()) {
    RespondMessage(w, r, "Unable to get language associated to locale " + locale, 417);
    return;
  }

  auto [activation, activationErr] = NewActivationWithCoder(gdm.Gid, gdm.Did, gdm.Mid, device.Eid, locale,
                                                            ActivationValidity, SharedDurableCoder, clock_);
  stage("activation", activationErr ? activationErr.Text() : activation.Base64String());

  const std::string prefix = gdm.Gid.substr(0, 5);
  stage("association.json",
        AssociationLine(prefix, ensemble.ExternalId, HashCRC32Alphabet32UPShort(prefix, ensemble.ExternalId)));

  std::string networkConfig;
  if (params.ByName("Network") == "with-network") {
    fleets::NetworkScriptRun run = fleets::RunNetworkScript(group.ProgramId, ensemble.ExternalId);
    if (run.RunErr) {
      RespondMessage(w, r, fmt::format("stdErr:{}, err:{}", OutputExcerpt(run.Stderr), run.RunErr.Text()), 417);
      return;
    }
    if (run.RecordErr) {
      RespondErrorAsAMessage(w, r, run.RecordErr, 417);
      return;
    }
    networkConfig = run.Preseed.value_or("");
  }
  stage("network-config", networkConfig);
  stage("is-beta", "false");
  stage("language", language->second);
  if (!timezone.empty()) stage("timezone", timezone);

  // Only the member of the group checked above: a member of another group is nobody here.
  auto [member, memberErr] = registry.GetMember(gdm.GidMid());
  if (memberErr || member.Gid != gdm.Gid) member = NoBody();
  const std::string repositoryEntries = root + "/repository";
  // Nothing more is staged once the archive already fails.
  for (const auto& path : stagingErr ? std::vector<std::string>{} : member.DependentFiles()) {
    const std::string relative = RelativePathIn(HelperFS().AdaptPath(path), RepositoryPath);
    Error err = relative.empty() ? Error("not in the repository: " + path) : Error();
    const std::string staged = repositoryEntries + relative;
    if (!err) {
      CreatePath(staged);
      err = ReEncrypt(path, staged, DurableCoder, SharedDurableCoder);
    }
    if (err) {
      RespondErrorAsAMessage(w, r, WithPrefix("Member dependency reencryption did fail err: ", err), 412);
      return;
    }
    entries[static_cast<int>(entries.size())] = staged;
  }

  if (stagingErr) {
    RespondErrorAsAMessage(w, r, stagingErr, 412);
    return;
  }
  const std::string archive = root + "/conf-files.tar";
  Error tarErr = Tar(entries, archive, [&](const std::string& path) {
    // The fixed entries keep their leading "/", the member's records go under "repository/".
    if (path.rfind(repositoryEntries + "/", 0) == 0) return path.substr(root.size() + 1);
    return path.substr(root.size());
  });
  if (tarErr) {
    RespondErrorAsAMessage(w, r, tarErr, 412);
    return;
  }

  // Only the flag: what was stored on the device while the archive was made stays.
  auto applianceFlag = [](Device& stored) { stored.ShouldBeAnAppliance = true; };
  if (Error err = registry.UpdateDevice(device.GidDid(), applianceFlag, DurableCoder)) {
    RespondErrorAsAMessage(w, r, WithPrefix("Device commit did fail: ", err), 417);
    return;
  }
  ServeFileWithCacheControl(w, r, archive, ArchiveCacheLifetime);
}

}  // namespace zelvoh::authorities
