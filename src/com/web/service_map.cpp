/*
 * Works out which addresses a front end or a player should use for the request it is making. The
 * choice starts from the request's origin and the deployment settings and gives a first map. A
 * registered device's own hosts may then replace the main side, the file side or both, in which
 * case the map is rebuilt from its two hosts. All maps come from one builder, so the path after
 * the host is the same whichever way the hosts were chosen.
 */
#include "com/web/service_map.h"

#include "com/accounts/account_storage.h"
#include "com/core/ids.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/web/request_helpers.h"
#include "http/request.h"
#include "http/url.h"

namespace zelvoh::com {

namespace {

// Cuts a URL down to its scheme and host. A text without them, such as the "/stocks" that an empty
// host produces, is an error and not an empty host.
Result<std::string> fullHostOf(const std::string& url) {
  auto [parsed, err] = http::ParseUrl(url);
  if (err) return {"", err};
  if (parsed.Scheme.empty() || parsed.Host.empty()) {
    return {"", Errorf("{} is not an absolute URL", url)};
  }
  return {parsed.Scheme + "://" + parsed.Host, Error()};
}

std::string publicSite() { return DeploymentSettingOr(settings::PublicSiteUrl, ""); }

// "https" for a request over TLS whose Host does not begin with "localhost".
std::string requestScheme(const http::Request& r) {
  return HasPrefix(FullHostFrom(r), "https://") ? "https" : "http";
}

// One host serves both sides here: the origin of the request, under the request's own scheme.
ServicesMap sameOriginServiceMapFrom(const http::Request& r, const std::string& gidDid) {
  std::string host = requestScheme(r) + "://" + OriginFrom(r);
  return MainAndStocksServicesMap(gidDid, host, host);
}

// The builder first points everything at the request's Host, then the three main addresses are
// overwritten with the account's numbered server. That server is named over https whatever the
// request's scheme; the file side keeps the request's scheme.
ServicesMap serviceMap(const http::Request& r, const std::string& gidDid, const std::string& serverIndex) {
  std::string main = "https://" + serverIndex + "." + DeploymentSettingOr(settings::ServiceDomain, "");
  std::string files = requestScheme(r) + "://" + r.Host;
  ServicesMap m = MainAndStocksServicesMap(gidDid, files, files);
  m.Authorities = main + "/authorities";
  m.Fleets = main + "/fleets";
  m.Proofs = main + "/proofs";
  return m;
}

// An empty setting never matches: a missing development host must not make every
// origin same-origin.
bool containsSetting(const std::string& text, std::string_view name) {
  std::string value = DeploymentSettingOr(name, "");
  return !value.empty() && text.find(value) != std::string::npos;
}

// The order of the cases matters: a page served from the CDN domain is settled first, then the
// origins that serve themselves, and the numbered server is what remains.
ServicesMap chooseServiceMap(const http::Request& r, const std::string& gidDid, const std::string& origin,
                             const std::string& serverIndex) {
  if (containsSetting(origin, settings::CdnDomain)) {
    return MainAndStocksServicesMap(gidDid, DeploymentSettingOr(settings::DefaultMainAddress, ""),
                                    "https://" + DeploymentSettingOr(settings::CdnDomain, ""));
  }
  // Without a service domain there is no numbered server to name: the request's own
  // origin serves, as for a local one.
  if (HasPrefix(origin, "localhost") || containsSetting(origin, settings::DevFrontEndHost) ||
      DeploymentSettingOr(settings::ServiceDomain, "").empty()) {
    return sameOriginServiceMapFrom(r, gidDid);
  }
  // The emptiness test is needed because an empty prefix matches every origin.
  std::string machine = DeploymentSettingOr(settings::DeveloperMachine, "");
  if (!machine.empty() && HasPrefix(origin, machine)) return sameOriginServiceMapFrom(r, gidDid);
  return serviceMap(r, gidDid, serverIndex);
}

// The device's host when it is long enough to be one, else the default's; a default
// that does not parse leaves that side empty.
std::string overriddenHost(const Result<std::string>& fallback, const std::string& deviceHost) {
  // More than 5 characters means that 5 are refused and 6 accepted. An accepted host is used as it
  // stands, in the place of a scheme and host together.
  if (fallback.second) return "";
  return deviceHost.size() > 5 ? deviceHost : fallback.first;
}

}  // namespace

Result<std::string> ServicesMap::MainFullHost() const { return fullHostOf(Authorities); }
Result<std::string> ServicesMap::StocksFullHost() const { return fullHostOf(Stocks); }

void JsonFields(JsonIo& io, ServicesMap& v) {
  io("authorities", v.Authorities);
  io("assets", v.Assets);
  io("fleets", v.Fleets);
  io("forge", v.Forge);
  io("proofs", v.Proofs);
  io("player", v.Player);
  io("remote", v.Remote);
  io("site", v.Site);
  io("stocks", v.Stocks);
  io("store", v.Store);
  io("viewer", v.Viewer);
}

ServicesMap MainAndStocksServicesMap(const std::string& gidDid, const std::string& mainFullHost,
                                     const std::string& stocksFullHost) {
  ServicesMap m;
  m.Authorities = mainFullHost + "/authorities";
  m.Assets = stocksFullHost + "/assets";
  m.Fleets = mainFullHost + "/fleets";
  m.Forge = stocksFullHost + "/f/" + gidDid;
  m.Proofs = mainFullHost + "/proofs";
  m.Player = stocksFullHost + "/p/" + gidDid;
  m.Remote = stocksFullHost + "/r/" + gidDid;
  m.Site = publicSite();
  m.Stocks = stocksFullHost + "/stocks";
  m.Store = stocksFullHost + "/s/" + gidDid;
  m.Viewer = stocksFullHost + "/v/" + gidDid;
  return m;
}

// The parsed ids serve the device lookup and the server's prefix, while the URLs carry the text as
// it was given. A lookup that fails is no error for the caller: the chosen map is answered.
ServicesMap ServiceMapFor(const http::Request& r, const std::string& gidDid, bool ignoreDevice) {
  GidDid ids = NewGidDidFromString(gidDid);
  std::string serverIndex = AccTidPrefix(AccTidOf(ids.Gid));
  ServicesMap chosen = chooseServiceMap(r, gidDid, OriginFrom(r), serverIndex);
  if (ignoreDevice) return chosen;
  auto [device, err] = SharedAccountStorage().GetDevice(ids);
  if (err) return chosen;
  // Rebuilding from two hosts moves the whole side at once, so Forge, Player and the other file
  // addresses follow a changed StocksHost together.
  return MainAndStocksServicesMap(gidDid, overriddenHost(chosen.MainFullHost(), device.MainHost),
                                  overriddenHost(chosen.StocksFullHost(), device.StocksHost));
}

}  // namespace zelvoh::com
