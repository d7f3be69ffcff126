/*
 * Turns a program's network script into Debian installer directives for a static address.
 * RunNetworkScript finds the script, runs it, decodes the JSON it prints, passes the record
 * through CheckNet and only then hands it to NetworkPreseed. That order matters, since
 * NetworkPreseed pastes the values into its lines without checking them.
 */
#include "fleets/network_preseed.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "com/core/exec.h"
#include "com/core/file_system.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "fleets/configuration.h"
#include "http/host_port.h"
#include "http/url.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

void JsonFields(JsonIo& io, Net& v) {
  io("ip", v.Ip);
  io("netmask", v.Netmask);
  io("gateway", v.Gateway);
  io("dns", v.Dns);
  io("proxy", v.Proxy);
}

namespace {

Error CheckAddress(std::string_view key, std::string_view value) {
  // A line break inside a value would start a directive of its own in the preseed text, hence the
  // control character test beside the address test.
  if (com::HoldsControlCharacter(value) || !http::IsIPAddress(value)) return Errorf("\"{}\" is not an IP address", key);
  return Error();
}

}  // namespace

Error CheckNet(const Net& net) {
  // Passing here is harmless because NetworkPreseed tests the same field and writes nothing; the
  // two conditions must stay in step.
  if (net.Ip.empty()) return Error();
  if (Error err = CheckAddress("ip", net.Ip)) return err;
  if (Error err = CheckAddress("netmask", net.Netmask)) return err;
  if (!net.Gateway.empty()) {
    if (Error err = CheckAddress("gateway", net.Gateway)) return err;
  }
  for (const auto& server : net.Dns) {
    if (Error err = CheckAddress("dns", server)) return err;
  }
  if (!net.Proxy.empty()) {
    // An authenticated proxy carries its credentials in the address.
    if (com::HoldsControlCharacter(net.Proxy) || http::CheckHttpAddress(net.Proxy, http::UserInfo::Allowed)) {
      return Error("\"proxy\" is not an http address");
    }
  }
  return Error();
}

std::string NetworkPreseed(const Net& net) {
  if (net.Ip.empty()) return "";
  std::string text = "d-i netcfg/disable_autoconfig boolean true\n";
  text += "d-i netcfg/get_ipaddress string " + net.Ip + "\n";
  text += "d-i netcfg/get_netmask string " + net.Netmask + "\n";
  text += "d-i netcfg/get_gateway string " + net.Gateway + "\n";
  text += "d-i netcfg/get_nameservers string " + JoinStrings(net.Dns, " ") + "\n";
  text += "d-i netcfg/confirm_static boolean true\n";
  if (!net.Proxy.empty()) text += "d-i mirror/http/proxy string " + net.Proxy + "\n";
  return text;
}

NetworkScriptRun RunNetworkScript(const com::Pid& programId, const std::string& externalId) {
  constexpr auto timeout = std::chrono::seconds(30);
  NetworkScriptRun run;
  auto [folder, folderErr] = ConfigurationFolderFor(programId);
  // An unknown folder ends like an absent script: no preseed and no error set.
  if (folderErr) return run;
  const std::string script = ReplaceAll(folder + "/scripts/network_config.sh", "\\", "/");
  if (!FileExists(script)) return run;
  // The file system may keep the script under a stored name: run the file it checked.
  ExecOptions options;
  options.Timeout = timeout;
  options.MaxOutput = ScriptOutputLimit;
  ExecOutput out = ExecCommandWithStdIn(nullptr, FS().AdaptPath(script), {externalId, "print-only"}, options);
  if (out.Err) {
    run.RunErr = out.Err;
    run.Stderr = std::move(out.Stderr);
    return run;
  }
  Net net;
  Error err = DecodeJson(out.Stdout, net);
  // The values become installer lines: nothing but addresses gets through.
  if (!err) err = CheckNet(net);
  // Undecodable output and a refused address both land in RecordErr, with an excerpt of what was
  // printed.
  if (err) {
    run.RecordErr = Error(fmt::format("stdOut:{} Unmarshal err:{}", OutputExcerpt(out.Stdout), err.Text()));
    return run;
  }
  // A record without "ip" sets Preseed to an empty string, which callers can tell from the unset
  // value of a program without a script.
  run.Preseed = NetworkPreseed(net);
  return run;
}

}  // namespace zelvoh::fleets
