/*
 * Lists the JSON fields of the client configuration types, builds the fallback document and finds
 * the template file a document is rendered from. The field lists serve both directions: JsonIo
 * gets references, so the same calls write a record out or fill it in, with codecs where a value
 * needs its own form. A template is found by going from group to program folder to file, and each
 * step hands its error on with an empty path.
 */
#include "fleets/configuration.h"

#include <charconv>
#include <cmath>

#include "com/accounts/account_storage.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/storage.h"

namespace zelvoh::fleets {

using com::JsonIo;
using com::OJson;

namespace {

// A 32-bit float in its shortest decimal form, whole values as integers ("3", not
// "3.0"), as clients of the document have always read it.
struct Float32Codec {
  OJson Write(const float& value) const {
    // to_chars would spell these "inf" or "nan", which have no point or exponent and would make
    // stoll below throw.
    if (!std::isfinite(value)) return OJson(nullptr);
    char text[32];
    // The float's own shortest text avoids the noise of widening it to double: 0.1f gives "0.1",
    // not 0.10000000149011612.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    const std::string shortest(text, end);
    // to_chars picks plain notation only when it is no longer than the exponent form, so text
    // without a point or exponent is short enough for stoll. 3.0f gives "3", an integer; 2.5f goes
    // on to stod.
    if (shortest.find_first_of(".eE") == std::string::npos) return OJson(std::stoll(shortest));
    return OJson(std::stod(shortest));
  }
  void Read(const OJson& j, float& field, std::string_view) const { field = j.get<float>(); }
};

// An optional part written only when present.
template <typename T>
struct OptionalCodec {
  OJson Write(const std::optional<T>& value) const { return value ? OJson(*value) : OJson(nullptr); }
  // Assigning the value engages the optional; a player document whose sync stays empty gets one in
  // applyPlayerRules.
  void Read(const OJson& j, std::optional<T>& field, std::string_view) const { field = j.get<T>(); }
};

}  // namespace

void JsonFields(JsonIo& io, Button& v) {
  io("htmlID", v.HtmlID);
  io("cssClass", v.CssClass);
  io("label", v.Label);
  io("subTitle", v.SubTitle);
  io("iconPath", v.IconPath);
  io("triggerURL", v.TriggerURL);
  io("triggerMethod", v.TriggerMethod);
  io.OmitEqual("triggerPayload", v.TriggerPayload, OJson(nullptr));
  io.OmitEmpty("triggerContentType", v.TriggerContentType);
}

void JsonFields(JsonIo& io, VolumeConf& v) {
  io("enabled", v.Enabled);
  io("min", v.Min);
  io("max", v.Max);
}

void JsonFields(JsonIo& io, SyncConf& v) {
  io("defaultMode", v.DefaultMode);
  io("time", v.Time);
  io("promptEnabled", v.PromptEnabled);
  io("runOnInstall", v.RunOnInstall);
  io("showStats", v.ShowStats);
  io.OmitEmpty("freeSpaceAlertThreshold", v.FreeSpaceAlertThreshold, Float32Codec{});
}

void JsonFields(JsonIo& io, Configuration& v) {
  io("autoUpdate", v.AutoUpdate);
  io("title", v.Title);
  io("subTitle", v.SubTitle);
  io("buttons", v.Buttons);
  io.OmitEmpty("buttonsGroupOrder", v.ButtonsGroupOrder);
  io("defaultArtwork", v.DefaultArtwork);
  io("volume", v.Volume);
  io.OmitEmpty("sync", v.Sync, OptionalCodec<SyncConf>{});
  io.OmitEmpty("localization", v.Localization);
  io.OmitEmpty("settingsButtons", v.SettingsButtons);
  io.OmitEmpty("locale", v.Locale);
}

Configuration DefaultConfiguration() {
  Configuration conf;
  conf.Title = "Orvanta";
  conf.SubTitle = "Invalid configuration";
  conf.DefaultArtwork = "/default/o/default_artwork.jpg";
  // VolumeConf's own defaults are disabled and 0 to 0, so a usable range has to be set here.
  conf.Volume = VolumeConf{true, 0, 100};
  return conf;
}

Result<std::string> ConfigurationFolderFor(const com::Pid& pid) {
  return com::JoinUnder(com::RepositoryPath + "/fleets/configurations", com::ReplaceAll(pid, ".grid", ""));
}

Result<std::string> ConfigurationPath(const com::Gid& gid, const std::string& clientClass, const std::string& name) {
  auto [group, err] = com::SharedAccountStorage().GetGroup(gid);
  if (err) return {"", err};
  auto [folder, folderErr] = ConfigurationFolderFor(group.ProgramId);
  if (folderErr) return {"", folderErr};
  return ConfigurationPathIn(folder, clientClass, name);
}

Result<std::string> ConfigurationPathIn(const std::string& folder, const std::string& clientClass,
                                        const std::string& name) {
  // Both parts are checked before they are joined into a path, the name with its extension because
  // that is the element used.
  if (Error e = com::CheckPathPart(clientClass)) return {"", e};
  if (Error e = com::CheckPathPart(name + ".json")) return {"", e};
  const std::string classFolder = folder + "/" + clientClass;
  // The named file wins over the class default: for class "p" and name "lobby", p/lobby.json is
  // tried, then p/_default.json. Only existence is tested, so a caller must still handle a failed
  // read.
  if (std::string candidate = classFolder + "/" + name + ".json"; com::FileExists(candidate)) return {candidate, Error()};
  if (std::string fallback = classFolder + "/_default.json"; com::FileExists(fallback)) return {fallback, Error()};
  return {"", Error("unexisting configuration")};
}

}  // namespace zelvoh::fleets
