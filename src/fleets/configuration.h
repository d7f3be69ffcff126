#pragma once
// Client configuration documents: the JSON document that configures a player, a
// remote control, a viewer or an information screen. The documents are text templates
// in the repository, per group program, client class and name:
//
//   <repo>/fleets/configurations/<program folder>/<class>/<name>.json   (or _default.json)
//   <repo>/fleets/configurations/<program folder>/lang.json             translations
//   <repo>/fleets/configurations/<program folder>/scripts/<key>[.args]  settings scripts
//   <repo>/fleets/configurations/_default_settings/<class>/settings_buttons.json
//   <repo>/fleets/configurations/_default_settings/scripts/<key>[.args]
//
// where the program folder is the group's program id without its ".grid".
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::com {
struct Device;
struct Sec;
}  // namespace zelvoh::com

namespace zelvoh::fleets {

struct Button {
  std::string HtmlID;
  std::string CssClass;
  std::string Label;
  std::string SubTitle;
  std::string IconPath;
  std::string TriggerURL;
  std::string TriggerMethod;
  com::OJson TriggerPayload;  // null: absent
  std::string TriggerContentType;
};
ZELVOH_JSON_RECORD(Button)

struct VolumeConf {
  bool Enabled = false;
  int Min = 0;
  int Max = 0;
};
ZELVOH_JSON_RECORD(VolumeConf)

// "on-start", "on-demand" or "every-night-at".
using SyncMode = std::string;

struct SyncConf {
  SyncMode DefaultMode;
  std::string Time;  // "hh:mm:ss"
  bool PromptEnabled = false;
  bool RunOnInstall = false;
  bool ShowStats = false;
  float FreeSpaceAlertThreshold = 0;

  bool operator==(const SyncConf&) const = default;
};
ZELVOH_JSON_RECORD(SyncConf)

// Buttons that run a settings script on an appliance, keyed by the script's relative path.
using SettingsButtons = com::JsonMap<Button>;

struct Configuration {
  bool AutoUpdate = false;
  std::string Title;
  std::string SubTitle;
  com::JsonMap<std::vector<Button>> Buttons;
  com::JsonMap<int> ButtonsGroupOrder;
  std::string DefaultArtwork;  // below the repository's "/stocks/resources"
  VolumeConf Volume;
  std::optional<SyncConf> Sync;
  com::JsonMap<std::map<std::string, std::string>> Localization;
  ::zelvoh::fleets::SettingsButtons SettingsButtons;
  std::string Locale;
};
ZELVOH_JSON_RECORD(Configuration)

// The document every rendering starts from and falls back to.
Configuration DefaultConfiguration();

// The configuration folder of a group program: the repository's
// "fleets/configurations" followed by the program id with every ".grid" removed
// ("/shop/week.grid" → <repo>/fleets/configurations/shop/week). The program id comes
// from a record, so a folder that would leave "fleets/configurations" is an error.
Result<std::string> ConfigurationFolderFor(const com::Pid& pid);

// The template of a client class and name for the group's program: <name>.json in the
// class folder, else _default.json there; "unexisting configuration" when neither is a
// file. The class and the name are each one path element.
Result<std::string> ConfigurationPath(const com::Gid& gid, const std::string& clientClass, const std::string& name);
// The same in the configuration folder of the group's program, already found.
Result<std::string> ConfigurationPathIn(const std::string& folder, const std::string& clientClass,
                                        const std::string& name);

// The document of a client class and name for the device, rendered from its template
// over the request's ids, host and token; `appliance` adds the settings buttons. On
// failure the default document comes back with the error.
Result<Configuration> DeviceConfiguration(const com::Device& device, const com::Sec& sec, const std::string& c,
                                          const std::string& name, bool appliance);

// "/fleets/configuration/for/:Gid-Did-Mid/:Cl/:name": the document for the main device of
// the requesting device's ensemble, 200 whatever the rendering gave.
void clientsConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);

}  // namespace zelvoh::fleets
