// What the helper answers from its own files: the player's language file, the stocks
// entry into the media cache, the off-line static files, and the service map that keeps
// the players talking to the helper.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/token.h"
#include "com/lists/list_media.h"
#include "com/lists/repository_paths.h"
#include "com/web/refusal_log.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/service_map.h"
#include "helper/helper.h"
#include "helper/lang_file.h"
#include "http/serve_file.h"
#include "http/upstream.h"
#include "http/url.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

// The new address to re-point to when the central map names another host than the
// current address: scheme, "://", host name and the port when it has one.
std::string RepointedAddress(const std::string& mapped, const std::string& current) {
  auto [next, nextErr] = http::ParseUrl(mapped);
  auto [now, nowErr] = http::ParseUrl(current);
  if (nextErr || nowErr || next.Scheme.empty() || next.Hostname().empty()) return "";
  if (next.Hostname() == now.Hostname()) return "";
  std::string address = next.Scheme + "://" + next.Hostname();
  if (!next.Port().empty()) address += ":" + next.Port();
  return address;
}

// The central answer as a map; false when it is not one.
bool DecodeServicesMap(const std::string& body, ServicesMap& map) {
  return !com::DecodeJson(body, map);
}

}  // namespace

void Helper::serveLangFile(http::ResponseWriter& w, http::Request& r) {
  std::string path = RepositoryPath + "/static/assets/lang/app-lang.json";
  if (FileExists(path) && StoredPathResolvesInside(path, RepositoryPath)) {
    ServeFileWithCacheControl(w, r, path, std::chrono::seconds(300));
    return;
  }
  RespondBytes(w, r, LangBytes(), "application/json", 200);
}

void Helper::handleAuthorities(http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET" || !HasPrefix(r.Path, "/authorities/map/")) {
    handleWithProxy(w, r);
    return;
  }
  std::string gidDid = r.Path.substr(r.Path.rfind('/') + 1);
  configureProxyClientsForRequest(r);
  auto [client, proxyHost] = MainClientAndHost();
  // The service map asks the central service first, on this I/O thread's loop while the
  // exchange is parked (or here, before the handler returns, where it cannot be parked).
  auto hold = w.Park();
  auto answer = [this, &w, &r, gidDid, proxyHost, hold](const http::Response* central) {
    runGuarded(w, r, [&] {
      ServicesMap map;
      if (central != nullptr && central->Status == 200 && DecodeServicesMap(central->Body, map)) {
        if (auto address = RepointedAddress(map.Stocks, StocksProxyHost()); !address.empty()) {
          configureStocksReverseProxyAndClient(address, cacheUrl);
          w.Header().Set("Stocks-Url", address);
        }
        if (auto address = RepointedAddress(map.Fleets, proxyHost); !address.empty()) {
          configureMainProxyAndClient(address);
          w.Header().Set("Main-Api-Url", address);
        }
      }
      ServicesMap own = ServiceMapFor(r, gidDid, true);
      own.Remote = ProxyHost() + "/r/" + gidDid;
      RespondJsonEncodedObject(w, r, own, 200);
    });
  };
  if (client == nullptr) return answer(nullptr);
  http::ClientRequest ask;
  // The segment arrives decoded: escape it again so a "?" or "#" in it cannot change
  // what is asked of the central service on the member's behalf.
  ask.Url = proxyHost + "/authorities/map/" + http::PathEscape(gidDid);
  auto answered = [answer](Result<http::Response> got) { answer(got.second ? nullptr : &got.first); };
  if (!hold) return answered(client->Do(std::move(ask)));
  client->DoAsync(std::move(ask), std::move(answered), CancelWhenClientGoes(w));
}

void Helper::handleStocks(http::ResponseWriter& w, http::Request& r) {
  WipeOutCacheHeader(w, r);
  http::MarkInertFile(w);
  if (http::RefusedDotDotPath(w, r)) return;
  bool interruptible = r.Query().Get("interruptible") == "true";
  const std::string& path = r.Path;
  if (r.Method == "GET" && HasPrefix(path, "/stocks/media/")) {
    cacheIfNecessaryThenServeFile(w, r, "/stocks/catalogs" + path.substr(std::string_view("/stocks/media").size()),
                                  interruptible);
    return;
  }
  if (r.Method == "GET" && HasPrefix(path, "/stocks/artwork/")) {
    // Any requested size maps to the unscaled variant "x".
    auto parts = SplitString(path.substr(std::string_view("/stocks/artwork").size()), "/");
    if (parts.size() > 2) parts[2] = "x";
    auto [found, missing] =
        CandidateFileExistence(RepositoryPath + "/stocks/artworks" + JoinStrings(parts, "/"), {".jpg", ".png"});
    bool forced = interruptible;
    if (missing) {
      found = RepositoryPath + DefaultArtworkPath;
      forced = true;
    }
    cacheIfNecessaryThenServeFile(w, r, RelativePathIn(found, RepositoryPath), forced);
    return;
  }
  if (online && r.Method == "GET") {
    cacheIfNecessaryThenServeFile(w, r, path, interruptible);
    return;
  }
  if (online) {
    std::string method = r.Method;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    RespondStatus(w, r, 405);
    LogRefusal(r, 405, "Unsupported endpoint " + method + " " + RefusedPath(path));
    return;
  }
  ServeDirectlyHTTP(w, r);
}

void Helper::handlePAndAssets(const std::string& root, http::ResponseWriter& w, http::Request& r) {
  if (http::RefusedDotDotPath(w, r)) return;
  std::string local = RepositoryPath + (root == "p" ? "/static/assets" : "/static") + r.Path;
  WipeOutCacheHeader(w, r);
  if (FileExists(local)) {
    if (!StoredPathResolvesInside(local, RepositoryPath)) {
      http::HttpError(w, "Forbidden", 403);
      return;
    }
    Log(r.Method, TokensHidden(r.Path));
    FS().ServeFile(w, r, local);
    return;
  }
  RespondMessage(w, r, "Invalid path for " + FullHostFrom(r) + r.RequestUri, 404);
  auto [url, err] = http::ParseUrl("http://" + r.Host);
  std::string scheme = r.Tls && !HasPrefix(r.Host, "localhost") ? "https" : "http";
  // A page or script asking again and again for what is not there: once a minute.
  LogRefusal(r, 404,
             fmt::format("ERROR -> {} {} {} {} {}", r.Method, scheme, url.Hostname(), url.Port(), RefusedPath(r.Path)));
}

}  // namespace zelvoh::helper
