// Rendering a client configuration document for a device, its settings buttons and the
// route that serves it.
#include <cctype>

#include "channel/shell_acknowledgement.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/sec.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/web/responders.h"
#include "com/web/templates.h"
#include "fleets/configuration.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// The appliance's device daemon, which runs settings scripts.
const std::string DaemonShellRoute =
    "http://localhost:" + std::to_string(DaemonDefaultPort) + "/execute/shell/commands/HELPER-SERVER/";

std::string defaultSettingsFolder() { return RepositoryPath + "/fleets/configurations/_default_settings"; }

// A text template rendered over a model; the parser's error, or the execution's after
// `executionContext` when one is given.
Result<std::string> render(const std::string& text, const OJson& model, const std::string& executionContext = "") {
  tmpl::Template t = TextTemplate();
  if (Error err = t.Parse("tpl", text)) return {"", err};
  std::string out;
  if (Error err = t.ExecuteTemplate(out, "tpl", tmpl::Value::Ref(model)))
    return {"", executionContext.empty() ? err : WithPrefix(executionContext, err)};
  return {std::move(out), Error()};
}

// "hh:mm:ss" on a 24-hour clock (one-digit hours and fractions of a second read too).
bool isClockTime(std::string_view text) {
  auto number = [&text](size_t minDigits, size_t maxDigits, int most) {
    size_t n = 0;
    int value = 0;
    while (n < text.size() && n < maxDigits && std::isdigit(static_cast<unsigned char>(text[n]))) {
      value = value * 10 + (text[n] - '0');
      ++n;
    }
    text.remove_prefix(n);
    return n >= minDigits && value <= most;
  };
  auto colon = [&text] {
    if (text.empty() || text.front() != ':') return false;
    text.remove_prefix(1);
    return true;
  };
  if (!number(1, 2, 23) || !colon() || !number(2, 2, 59) || !colon() || !number(2, 2, 59)) return false;
  if (text.empty()) return true;
  if (text.front() != '.' && text.front() != ',') return false;
  text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void applyPlayerRules(Configuration& conf, const Ensemble& ensemble) {
  if (IsValidLocale(ensemble.Locale)) conf.Locale = ensemble.Locale;
  if (!conf.Sync) {
    conf.Sync = SyncConf{"on-start", "22:00:00", true, true, false, 3.0f};
    return;
  }
  SyncConf& sync = *conf.Sync;
  if (sync.DefaultMode == "every-night-at") {
    if (!isClockTime(sync.Time)) sync.Time = "22:00:00";
  } else if (sync.DefaultMode != "on-start" && sync.DefaultMode != "on-demand") {
    sync.DefaultMode = "on-start";
  }
}

// What a script's arguments template sees. The member's key stays out of it: the
// arguments travel to the appliance.
OJson dataForScriptArgs(const Group& group, const Sec& sec, const Device& device) {
  Member member = sec.PayloadMember();
  member.Key.clear();
  OJson model = OJson::object();
  model["Account"] = OJson(AccountOf(group));
  model["Group"] = OJson(group);
  model["Member"] = OJson(member);
  model["Ensemble"] = OJson(device.Ensemble());
  model["Device"] = OJson(device);
  return model;
}

// The arguments of a script: its ".args" template rendered to a JSON list of texts; an
// empty list without such a file.
Result<JsonList<std::string>> scriptArguments(const std::string& scriptPath, const OJson& model) {
  auto [file, openErr] = FS().Open(scriptPath + ".args");
  if (openErr) return {JsonList<std::string>::Empty(), Error()};
  auto [text, readErr] = file.ReadAll();
  if (readErr) return {{}, readErr};
  auto [rendered, renderErr] = render(text, model);
  if (renderErr) return {{}, renderErr};
  JsonList<std::string> args;
  if (Error err = DecodeJson(rendered, args)) return {{}, err};
  if (args.IsNull()) return {{}, Error("the arguments are not a list")};
  return {std::move(args), Error()};
}

// Turns each button to inject whose script is found (below `parentConfPath`/scripts, else
// the default settings scripts) into a button that runs the script, with the arguments
// its ".args" template gives, through the appliance's device daemon; stores it under
// its key. Buttons whose script or arguments fail are left out.
SettingsButtons InjectSettingsScriptsButtons(SettingsButtons settingsConfiguration,
                                             const SettingsButtons& settingsToInject,
                                             const std::string& parentConfPath, const Sec& sec,
                                             const Device& device) {
  auto [callerToken, tokenErr] = SharedDurableCoder.EncryptHexString(sec.Token);
  if (tokenErr) {
    Log("[Fleets.injectSettingsScriptsButtons] Error encoding token with SharedDurableCoder:", tokenErr.Text());
    return settingsConfiguration;
  }
  auto [group, groupErr] = SharedAccountStorage().GetGroup(device.Gid);
  if (groupErr) return settingsConfiguration;
  const OJson argsModel = dataForScriptArgs(group, sec, device);
  for (const auto& [key, declared] : settingsToInject) {
    // The key names a script that runs as root on the appliance: it must stay below the
    // scripts folders.
    std::string scriptPath, script;
    Error lastErr;
    for (const std::string& folder : {parentConfPath + "/scripts", defaultSettingsFolder() + "/scripts"}) {
      auto [path, pathErr] = JoinUnder(folder, key);
      if (pathErr) {
        lastErr = pathErr;
        continue;
      }
      auto [text, readErr] = FS().ReadFile(path);
      if (readErr) {
        lastErr = readErr;
        continue;
      }
      scriptPath = path;
      script = std::move(text);
      lastErr = Error();
      break;
    }
    if (lastErr) {
      Logf("Unable to find required settings script {} in default and conf path: {}", key, lastErr.Text());
      continue;
    }
    auto [args, argsErr] = scriptArguments(scriptPath, argsModel);
    if (argsErr) {
      Log("[Fleets.injectSettingsScriptsButtons] arguments of", key + ":", argsErr.Text());
      continue;
    }
    auto [payload, sealErr] = SharedDurableCoder.EncryptJsonBtoaString(channel::CommandBody{args, script});
    if (sealErr) {
      Log("[Fleets.injectSettingsScriptsButtons] Error encoding token with SharedDurableCoder:", sealErr.Text(),
          " for button ", declared.Label, declared.HtmlID);
      continue;
    }
    Button button;
    button.HtmlID = declared.HtmlID;
    button.CssClass = declared.CssClass;
    button.Label = declared.Label;
    button.SubTitle = declared.SubTitle;
    button.IconPath = declared.IconPath;
    button.TriggerPayload = payload;
    // The daemon reads the request's member token and the sealed caller token from its
    // path, as appliances have always called it.
    button.TriggerURL = DaemonShellRoute + sec.ReqGid + "-" + sec.ReqDid + "-" + sec.ReqMid + "/" +
                        sec.Token + "/" + callerToken;
    button.TriggerMethod = "PUT";
    button.TriggerContentType = "text/plain";
    settingsConfiguration[key] = std::move(button);
  }
  return settingsConfiguration;
}

}  // namespace

Result<Configuration> DeviceConfiguration(const Device& device, const Sec& sec, const std::string& c,
                                          const std::string& name, bool appliance) {
  const Configuration fallback = DefaultConfiguration();
  const Ensemble ensemble = device.Ensemble();
  auto [main, mainErr] = ensemble.MainDevice();
  if (mainErr) return {fallback, WithPrefix("Configuration requires a main device: ", mainErr)};

  auto [group, groupErr] = SharedAccountStorage().GetGroup(main.GridGid());
  auto [folder, folderErr] = groupErr ? Result<std::string>{"", groupErr} : ConfigurationFolderFor(group.ProgramId);
  auto [path, pathErr] = folderErr ? Result<std::string>{"", folderErr} : ConfigurationPathIn(folder, c, name);
  if (pathErr) return {fallback, WithPrefix("Invalid conf path: " + path + " ", pathErr)};

  auto [text, readErr] = FS().ReadFile(path);
  if (readErr) return {fallback, readErr};
  const OJson dataForConf = {{"Gid", sec.ReqGid}, {"Did", sec.ReqDid},      {"Mid", sec.ReqMid},
                             {"Eid", device.Eid}, {"Host", sec.Host},       {"MainHost", SharedMainHost},
                             {"Token", sec.Token}};
  auto [rendered, renderErr] = render(text, dataForConf, "tpl.Lookup execution failure: " + path + " ");
  if (renderErr) return {fallback, renderErr};

  if (c != "p" && c != "v" && c != "r" && c != "i") return {fallback, Error()};

  Configuration conf = fallback;
  if (Error err = DecodeJson(rendered, conf)) {
    // The decoder quotes what it last read, which can be the token the template embeds.
    Log("Configuration parsing failed:", sec.Token.empty() ? err.Text() : ReplaceAll(err.Text(), sec.Token, "<token>"));
    return {fallback, Error("")};
  }
  if (conf.Volume.Min == 0 && conf.Volume.Max == 0) conf.Volume = VolumeConf{true, 0, 100};
  if (c == "p") applyPlayerRules(conf, ensemble);

  if (appliance) {
    SettingsButtons declared = conf.SettingsButtons;
    declared.SetPresent();
    // The class's default settings buttons, rendered over the device; any failure
    // leaves them out.
    auto [defaultsText, defaultsErr] = FS().ReadFile(defaultSettingsFolder() + "/" + c + "/settings_buttons.json");
    if (!defaultsErr) {
      auto [defaultsRendered, renderErr] = render(defaultsText, OJson(device));
      SettingsButtons defaults;
      if (!renderErr && !DecodeJson(defaultsRendered, defaults))
        conf.SettingsButtons = InjectSettingsScriptsButtons(conf.SettingsButtons, defaults, folder, sec, main);
    }
    // The document's own buttons go last, so they win over defaults of the same key.
    conf.SettingsButtons = InjectSettingsScriptsButtons(conf.SettingsButtons, declared, folder, sec, main);
  }

  const std::string langPath = folder + "/lang.json";
  JsonMap<std::map<std::string, std::string>> localization;
  if (Error err = LoadFromJsonFile(localization, langPath)) {
    Log("Missing lang file:", langPath);
    localization = JsonMap<std::map<std::string, std::string>>::Empty();
  }
  conf.Localization = std::move(localization);
  return {conf, Error()};
}

void clientsConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  const std::string c = p.ByName("Cl");
  const std::string name = GetParamTruncatingQueryString(p, "name");
  const bool appliance = r.Query().Get("appliance") == "true";
  // The class and the name each name one element of the template's path.
  for (const std::string& part : {c, name}) {
    if (Error err = CheckPathPart(part)) {
      RespondErrorAsAMessage(w, r, err, 412);
      return;
    }
  }
  auto [requesting, lookupErr] = SharedAccountStorage().GetDevice(NewGidDidMidFromString(p.ByName("Gid-Did-Mid")).GidDid());
  auto [main, mainErr] = requesting.Ensemble().MainDevice();
  if (mainErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Configuration requires a valid device: ", mainErr), 412);
    return;
  }
  auto [conf, err] = DeviceConfiguration(main, sec, c, name, appliance);
  RespondJsonEncodedObject(w, r, conf, 200);
}

}  // namespace zelvoh::fleets
