/*
 * Builds installer and disk images for a device by running an external script, then lets the
 * result be downloaded. A create request is turned into a set of build values, checked, and
 * admitted by a process-wide set of running builds. The build then writes its inputs below the
 * repository's "tmp" folder, hands their relative paths to the script in an environment file, and
 * marks the device as an appliance once the script succeeds. Inputs are removed at the end of the
 * build, while the image stays in "tmp/isos". The download route finds it there by recomputing the
 * same name.
 */
#include "stocks/installer_images.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "channel/dispatchers.h"
#include "base/path_text.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member_links.h"
#include "com/core/coder.h"
#include "com/core/duration_text.h"
#include "com/core/encoding.h"
#include "com/core/exec.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/web/responders.h"
#include "fleets/network_preseed.h"
#include "stocks/packages.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

constexpr auto ImageActivationValidity = std::chrono::hours(24 * 365);
// The request waits for the script, so this limit also decides how long a stuck script keeps the
// device's build slot taken.
constexpr auto ImageScriptTimeout = std::chrono::minutes(60);
const char* const DebianInstallerScript = "docker_inject_in_debian_installer.bash";
const char* const DiskImageScript = "docker_inject_in_disk_image.bash";

// The status and the message, given as an error so that a failure keeps its cause.
struct ImageAnswer {
  // 201 is the one success value; with another status the finished or partial image is deleted.
  int status = 0;
  // Set on success too, where it carries the confirmation text, so the outcome must be read from
  // the status and not from this being non-empty.
  Error message;
};

// Both the check that the script is installed and the run itself take the path from here, so they
// look at the same file.
std::string ImageScriptPath(const std::string& scriptName) {
  return RepositoryPath + "/static/assets/tools/" + scriptName;
}

// The file name without its extension.
std::string ImageBaseOf(std::string_view path) { return WithoutExtension(BaseName(path)); }

// One build at a time per device: two builds would share its network settings file,
// and the first to end would remove it under the other.
class ImageBuildsRunning {
 public:
  // Tests and marks in one step under the lock: insert reports false when the key is already
  // there, so two simultaneous requests cannot both be admitted.
  bool Enter(const std::string& key) {
    std::lock_guard lock(mu_);
    return running_.insert(key).second;
  }
  // To be called only after Enter returned true; a refused request calling it would free the slot
  // of the build still running.
  void Leave(const std::string& key) {
    std::lock_guard lock(mu_);
    running_.erase(key);
  }

 private:
  std::mutex mu_;
  // Keys are whole Gid-Did-Mid texts, so builds for two members of one device can run together;
  // the names of their files contain that text and differ as well.
  std::set<std::string> running_;
};

// The static is created once, on first use, even with concurrent callers. It lives in memory, so
// it knows only the builds of this process.
ImageBuildsRunning& RunningImageBuilds() {
  static ImageBuildsRunning running;
  return running;
}

// The files of one build, removed when it ends whatever the outcome.
class ImageBuildFiles {
 public:
  // A removal that fails is logged and the remaining paths are still tried, as a destructor has no
  // result to return.
  ~ImageBuildFiles() {
    for (const auto& path : paths_) {
      if (Error err = FS().RemoveAll(path)) Log("[image] not removed:", path, err.Text());
    }
  }
  // Callers add a path before creating what it names, so that a write failing halfway is cleaned
  // up too.
  void Add(const std::string& path) { paths_.push_back(path); }

 private:
  std::vector<std::string> paths_;
};

// A value that becomes part of a path below the appliances folder: refused when it could
// lead out of it. The image name is joined to the folder's name as it is, so it must
// start with its "/".
Error ConfineImageValues(const ISOInjectionParameters& params) {
  // The last part of the name is checked on its own as well, since it names the output image and
  // the files written in "tmp". A NUL is refused because system calls would end the path there and
  // open another file than the one checked.
  const std::string base = std::string(BaseName(params.IsoName));
  if (!params.IsoName.starts_with('/') || CheckRelativePath(params.IsoName) || CheckPathPart(base) ||
      base.find('\0') != std::string::npos) {
    return Error("Invalid iso name " + QuoteText(params.IsoName));
  }
  // These three become successive folders of the application package's path. Empty values pass, as
  // the query may leave them out.
  for (const auto& [what, value] : {std::pair<const char*, const std::string&>{"version", params.VersionToInject},
                                    {"os", params.IsoOS},
                                    {"arch", params.Arch}}) {
    if (!value.empty() && CheckPathPart(value)) return Error(std::string("Invalid ") + what + " " + QuoteText(value));
  }
  return {};
}

// Before a build the caller stops on the returned error; after a failed build it is ignored and
// the log line is the only trace.
Error removeImage(const std::string& image) {
  Error err = FS().RemoveAll(image);
  if (err) Log("[image] not removed:", image, err.Text());
  return err;
}

// Expects values that passed ConfineImageValues and a build slot held by the caller. Inputs are
// written first, the old image is removed next, and the script runs last; a failure on the way
// returns at once and leaves the cleanup to the destructor of "files".
ImageAnswer executeScriptForInjection(const GidDidMid& gdm, const ISOInjectionParameters& params) {
  const std::string gdmText = gdm.String();
  const std::string tmp = RepositoryPath + "/tmp";
  ImageBuildFiles files;
  if (Error err = FS().MkdirAll(tmp + "/isos", 0700)) return {412, err};

  ISOScriptParameters script;
  auto [group, groupErr] = SharedAccountStorage().GetGroup(gdm.Gid);
  // An unknown group does not stop the build: the network script is then run with the placeholder
  // group's ProgramId.
  if (groupErr) group = NoGroup();
  const fleets::NetworkScriptRun run = fleets::RunNetworkScript(group.ProgramId, params.ExternalId);
  if (run.RunErr) return {417, Errorf("stdErr: {}, err: {}", run.Stderr, run.RunErr)};
  if (run.RecordErr) return {417, run.RecordErr};
  // Without a preseed the build continues and NETWORK_CONFIG_FILE is written empty.
  if (const auto& preseed = run.Preseed) {
    const std::string folder = tmp + "/" + gdmText;
    files.Add(folder);
    Error err = FS().MkdirAll(folder, 0700);
    if (!err) err = WriteFileAtomically(folder + "/network-config", *preseed, 0600);
    if (err) return {417, err};
    // Three steps up from "static/assets/tools" lead to the repository, so the script reaches
    // "<repository>/tmp/<ids>/network-config", the file just written.
    script.NetworkConfigFile = "../../.." + std::string("/tmp/") + gdmText + "/network-config";
  }

  // Despite its leading "/tmp/", this is relative to the repository and not the system's temporary
  // folder: it is prefixed with RepositoryPath here and with "../../.." for the script.
  const std::string tarPath = "/tmp/" + NewUID(gdmText) + ".tar";
  // The system matters only when an application version is to be injected; otherwise it may be
  // empty or anything that passed the checks.
  if (!params.VersionToInject.empty() && params.IsoOS != "linux") {
    Log("Cannot generate ISO for unsupported OS", params.IsoOS);
    return {417, Error("Cannot generate ISO for unsupported OS" + params.IsoOS)};
  }

  const std::string base = ImageBaseOf(params.IsoName);
  const std::string ext = ExtensionOf(params.IsoName);
  // Must stay the same name as IsoPathFor gives, because the script writes to this one and the
  // code looks for the other. "/debian/stock.iso" becomes "stock-<ids>.iso": the folder is lost,
  // so stock images of the same file name in two folders share one output per Gid-Did-Mid.
  const std::string imageFile = base + "-" + gdmText + ext;
  if (params.Configuration) {
    auto [json, encodeErr] = CompactJson(*params.Configuration);
    if (encodeErr) return {417, encodeErr};
    const std::string path = tmp + "/" + imageFile + "_autoconfig.json";
    files.Add(path);
    if (Error err = WriteFileAtomically(path, json, 0644)) {
      Log("[image] configuration not written:", err.Text());
      return {417, err};
    }
    script.AutoConfiguration = "../../../tmp/" + imageFile + "_autoconfig.json";
  }

  // The name's own leading "/" is the separator: "/stock.iso" gives "../appliances/stock.iso",
  // that is "static/assets/appliances/stock.iso" in the repository.
  script.IsoPath = "../appliances" + params.IsoName;
  script.ActivationKey = params.ActivationKey;
  script.DestinationIsoName = "../../../tmp/isos/" + imageFile;
  script.TarDockerPath = "../../.." + tarPath;
  if (!params.VersionToInject.empty()) {
    script.AppPath = "../appliances/" + params.VersionToInject + "/" + params.IsoOS + "/" + params.Arch + "/" +
                     "Orvanta.deb";
  }
  script.AssociationHashPrefix = params.AssociationHashPrefix;
  script.ClientName = params.Brand;
  script.ExternalId = params.ExternalId;
  script.PreserveElectronData = params.PreserveElectronData;
  script.Hash = params.Hash;
  script.Timezone = params.Timezone;
  script.Language = params.Language;
  script.EmailOnInstall = params.EmailOnInstall;

  // The package holds fresh keys: it goes when the build ends.
  files.Add(RepositoryPath + tarPath);
  // When the existing data is preserved no package is made, although TARPATH still names one;
  // PRESERVE_CREDENTIALS is what tells the script so.
  if (!params.PreserveElectronData) {
    if (Error err = createTempTarPackage(gdm, RepositoryPath + tarPath, true, true)) {
      Log("Tar packaging for " + gdmText + " did fail! Error: " + err.Text());
      return {417, err};
    }
    Log("Tar packaging for " + gdmText + " did succeed");
  }
  Log("Running ISO injection script, this may take a while...");

  // An image of an earlier build must not pass for this one's if the script fails
  // before writing its own.
  const std::string image = IsoPathFor(params.IsoName, gdm);
  if (Error err = removeImage(image)) return {417, err};

  // It holds the activation key: its owner alone reads it. The scripts must not run
  // without their values.
  const std::string envName = imageFile + ".env";
  files.Add(tmp + "/" + envName);
  if (Error err = WriteFileAtomically(tmp + "/" + envName, script.EnvironmentText(), 0600)) {
    Log("[image] environment file not written:", err.Text());
    return {417, err};
  }

  const std::string scriptPath = ImageScriptPath(params.ScriptName);
  const std::string envRelative = "../../../tmp/" + envName;
  Log(scriptPath + " " + envRelative);
  // A steady clock, so that a change of the system time during a long build does not distort the
  // duration.
  const auto started = std::chrono::steady_clock::now();
  // What the script writes (the image holds the package's keys) is its owner's alone.
  ExecOptions options;
  options.Timeout = ImageScriptTimeout;
  options.Limits.PrivateFiles = true;
  ExecOutput out = ExecCommandWithStdIn(nullptr, scriptPath, {envRelative}, options);
  const auto elapsed = DurationText(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started));
  Log("Script error output:", out.Stderr);
  Log("Script output:", out.Stdout);
  ImageAnswer answer;
  if (out.Err) {
    Log("Script error:", out.Err.Text());
    // The answer gets an excerpt of the script's error output next to the failure; the complete
    // output is in the log.
    answer = {417, out.Err.Rewritten(out.Err.Text() + " " + OutputExcerpt(out.Stderr) + "\n")};
  } else {
    // The image holds the package's keys, whatever mode the script gave it.
    if (FileExists(image)) ::chmod(FS().AdaptPath(image).c_str(), 0600);
    AccountsDataStorage& registry = SharedAccountStorage();
    // May be the first lookup of the device: the route skips its own when there is neither an
    // activation nor a configuration. The device may also have been removed during the build.
    // Either way the image is deleted below.
    auto [device, deviceErr] = registry.GetDevice(gdm.GidDid());
    if (deviceErr) {
      answer = {404, WithPrefix("Iso  creation failure, device not found. Error:", deviceErr)};
    } else {
      // Only the flag: what was stored on the device while the image was made stays.
      auto applianceFlag = [](Device& stored) { stored.ShouldBeAnAppliance = true; };
      if (Error err = registry.UpdateDevice(gdm.GidDid(), applianceFlag, DurableCoder)) {
        answer = {417, WithPrefix("Iso  creation failure, device commit did fail. Error:", err)};
      } else {
        answer = {201, Error("Iso " + script.DestinationIsoName + " successfully created")};
      }
    }
  }
  Log("Elapsed time: " + elapsed);
  // A failed build leaves nothing to download, not even the part the script wrote.
  if (answer.status != 201) removeImage(image);
  return answer;
}

}  // namespace

// The keys are the contract with the scripts and must change together with them. Unset values
// still get a line, so each key is defined, and quoting keeps spaces or "$" in a value from being
// interpreted when a shell reads the file.
std::string ISOScriptParameters::EnvironmentText() const {
  const std::pair<const char*, std::string> lines[] = {
      {"IMAGE", IsoPath},
      {"ACTIVATION_KEY", ActivationKey},
      {"DESTINATION", DestinationIsoName},
      {"TARPATH", TarDockerPath},
      {"DEBPATH", AppPath},
      {"ASSOCIATION_HASHPREFIX", AssociationHashPrefix},
      {"AUTO_CONFIGURATION", AutoConfiguration},
      {"CLIENT_NAME", ClientName},
      {"EXTERNAL_ID", ExternalId},
      {"PRESERVE_CREDENTIALS", PreserveElectronData ? "true" : "false"},
      {"HASH", Hash},
      {"TIMEZONE_VALUE", Timezone},
      {"LANGUAGE_VALUE", Language},
      {"EMAIL_ON_INSTALL", EmailOnInstall ? "true" : "false"},
      {"NETWORK_CONFIG_FILE", NetworkConfigFile},
  };
  std::string text;
  for (const auto& [key, value] : lines) text += std::string(key) + "=" + ShellQuoted(value) + "\n";
  return text;
}

// Only the last part of the name counts, so the build's "/debian/stock.iso" and the download's
// "stock.iso" lead to the same file.
std::string IsoPathFor(const std::string& isoName, const GidDidMid& gdm) {
  return RepositoryPath + "/tmp/isos/" + ImageBaseOf(isoName) + "-" + gdm.String() + ExtensionOf(isoName);
}

// Collects the files the device depends on, then seals them into a package at the destination. The
// caller owns that file and has to remove it, after a failure too.
Error createTempTarPackage(const GidDidMid& gdm, const std::string& destination, bool addCredentials,
                           bool addCoder) {
  if (!gdm.IsValid()) return Error("createTar invalid GidDidMid: " + gdm.String());
  auto [paths, err] = ExistingDependenciesFor(gdm, addCredentials);
  if (err) return err;
  channel::NoLogs silent;
  auto [package, buildErr] = CreateEncryptedPackageFile(gdm, paths, destination, &silent, false, addCoder);
  if (buildErr) {
    Log("createTar CreateEncryptedPackageFile fatal Error: " + buildErr.Text());
    return buildErr;
  }
  return {};
}

// Refusals come in order of cost: ids, registry lookups, decoding, script presence and path checks
// all precede taking the build slot, and the slow build comes last.
void createIsoForGidDidMid(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const GidDidMid gdm = NewGidDidMidFromString(GetParamTruncatingQueryString(p, "Gid-Did-Mid"));
  ISOInjectionParameters params;
  params.AssociationHashPrefix = p.ByName("HashPrefix");
  const http::Values& query = r.Query();
  params.PreserveElectronData = query.Get("preserveElectronData") == "true";
  params.EmailOnInstall = query.Get("email") == "true";
  params.Arch = query.Get("arch");
  params.IsoOS = query.Get("os");
  const std::string type = query.Get("type");
  // On unless the query says "false", the reverse of the two flags above, which are off unless it
  // says "true".
  const bool autoActivate = query.Get("autoActivate") != "false";
  // A zone that cannot be decoded or is not in the known list is dropped without an error, which
  // leaves room for the ensemble's zone further down.
  if (auto [zone, zoneErr] = QueryUnescape(query.Get("timezone")); !zoneErr && !zone.empty()) {
    if (StringSliceContains(AvailableTimezones(), zone)) params.Timezone = zone;
  }
  // Every id becomes part of a file name.
  if (!gdm.IsValid() || !GidDidMidNamesFiles(gdm)) {
    RespondMessage(w, r, "GDM is not valid", 412);
    return;
  }

  // The limit has to be set before the body is read on the next line.
  r.SetBodyLimit(kImageBodyLimit);
  const std::string& body = r.Body();
  if (!r.BodyError() && !body.empty()) {
    fleets::Configuration document;
    // Decoded into a local first, so a document that fails halfway does not reach the parameters.
    // An unreadable or invalid body counts as no configuration and the build goes on.
    if (!DecodeJson(body, document)) params.Configuration = document;
  }
  const std::string locale = params.Configuration ? params.Configuration->Locale : std::string();
  std::map<std::string, std::string> languages;
  // If the file cannot be loaded or lacks the locale, Language stays empty and the build
  // continues.
  if (!LoadFromJsonFile(languages, ConfPath + "/locales.json")) {
    if (auto it = languages.find(locale); it != languages.end()) params.Language = it->second;
  }

  if (autoActivate || params.Configuration) {
    AccountsDataStorage& registry = SharedAccountStorage();
    auto [device, deviceErr] = registry.GetDevice(gdm.GidDid());
    if (deviceErr) {
      RespondErrorAsAMessage(w, r, deviceErr, 412);
      return;
    }
    auto [ensemble, ensembleErr] = registry.GetEnsemble(device.Gid, device.Eid);
    // A missing ensemble is tolerated, unlike a missing device or member, which ends the request
    // with 412.
    if (ensembleErr) ensemble = NoEnsemble();
    if (params.Timezone.empty()) params.Timezone = ensemble.ApplianceTimezone;
    auto [member, memberErr] = registry.GetMember(gdm.GidMid());
    if (memberErr) {
      RespondErrorAsAMessage(w, r, memberErr, 412);
      return;
    }
    if (autoActivate) {
      auto [activation, err] =
          NewActivationWithCoder(device.Gid, device.Did, member.Mid, device.Eid, locale.empty() ? "fr_FR" : locale,
                                 ImageActivationValidity, SharedDurableCoder);
      if (err) {
        RespondErrorAsAMessage(w, r, err, 412);
        return;
      }
      params.ActivationKey = activation.Base64String();
    }
    if (params.Configuration) {
      params.ExternalId = ensemble.ExternalId;
      auto [group, groupErr] = registry.GetGroup(member.Gid);
      if (groupErr) group = NoGroup();
      // "acme.grid/shop" becomes "acme\shop": first each ".grid" is taken out, then slashes are
      // turned into backslashes.
      params.Brand = ReplaceAll(ReplaceAll(group.ProgramId, ".grid", ""), "/", "\\");
      // Needs ExternalId, set a few lines above; computed earlier it would hash an empty id.
      params.Hash = HashCRC32Alphabet32UPShort(params.AssociationHashPrefix, params.ExternalId);
    }
  }

  auto [version, versionErr] = QueryUnescape(query.Get("injectAppVersion"));
  if (versionErr) {
    RespondErrorAsAMessage(w, r, versionErr, 417);
    return;
  }
  params.VersionToInject = version;
  // This route carries the name in base64, so that it can contain the "/" that a plain path
  // segment could not.
  auto [isoName, nameErr] = Atob(p.ByName("IsoName"));
  if (nameErr) {
    RespondErrorAsAMessage(w, r, nameErr, 417);
    return;
  }
  params.IsoName = isoName;
  if (type == "Debi") {
    params.ScriptName = DebianInstallerScript;
    Log("Running docker_inject_in_debian_installer.bash . This process may take a few minutes please patient...");
  } else if (type == "Cloni") {
    params.ScriptName = DiskImageScript;
    Log("Running docker_inject_in_disk_image.bash. This process may take a few minutes please patient...");
  } else {
    RespondMessage(w, r, "Unknown iso name type", 412);
    return;
  }
  // The scripts are installed apart from the program: without its script, nothing of
  // the build (its package seals every medium) is worth starting.
  if (auto [script, missing] = LookPath(ImageScriptPath(params.ScriptName)); missing) {
    Log("[image] script missing:", missing.Text());
    RespondMessage(w, r, "image scripts are not installed", 503);
    return;
  }
  // Has to follow the decoding of the version and the name: it must judge the very text that is
  // joined into paths, as "%2F" turns into a slash only once decoded.
  if (Error err = ConfineImageValues(params)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }

  const std::string buildKey = gdm.String();
  if (!RunningImageBuilds().Enter(buildKey)) {
    RespondMessage(w, r, "An image build for this device is already running", 409);
    return;
  }
  // Declared after Enter succeeded, so a request refused with 409 does not release another's slot.
  // Being a destructor, it also runs if the build throws, and buildKey, declared before it,
  // outlives the reference it holds.
  struct LeaveAtEnd {
    const std::string& key;
    ~LeaveAtEnd() { RunningImageBuilds().Leave(key); }
  } leave{buildKey};
  ImageAnswer answer = executeScriptForInjection(gdm, params);
  // The error responder is used for success as well, since the confirmation text travels as an
  // Error with status 201.
  RespondErrorAsAMessage(w, r, answer.message, answer.status);
}

// Takes the plain file name of the stock image, not the base64 form of the create route. It must
// be a single path part, which keeps the served path inside "tmp/isos"; bad ids or names are
// answered 404.
void getIso(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const GidDidMid gdm = NewGidDidMidFromString(GetParamTruncatingQueryString(p, "Gid-Did-Mid"));
  const std::string isoName = p.ByName("IsoName");
  if (!gdm.IsValid() || !GidDidMidNamesFiles(gdm) || CheckPathPart(isoName)) {
    RespondMessage(w, r, "Invalid iso name " + QuoteText(isoName), 404);
    return;
  }
  const std::string path = IsoPathFor(isoName, gdm);
  // Set before the file is served, because headers can no longer change once the body has started.
  SetAttachmentName(w, BaseName(path));
  FS().ServeFile(w, r, path);
}

}  // namespace zelvoh::stocks
