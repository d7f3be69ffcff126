#include "helper/helper.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/accounts/consign.h"
#include "com/core/file_system.h"
#include "com/core/flags.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/core/version.h"
#include "com/web/responders.h"
#include "http/http_server.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

Consign consignedContext{NoUID, NoUID, NoUID, NoUID, "", "", ""};

[[noreturn]] void Fatal(const std::string& line) {
  LogLine(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Reads standard input until its end; the kill word ends the process.
void WatchStdin(Helper* h) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        if (line.size() > 64 * 1024) return;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (IsKillWord(line)) h->kill();
      line.clear();
    }
  }
}

bool IsLoopbackHostName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Local-only routes: the Host must name this machine and any Origin must be local, so
// that other web pages (or a rebound DNS name) cannot drive them.
bool IsLocalRequest(const http::Request& r, unsigned port) {
  std::string host = r.Host;
  std::string hostPort = "80";
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    hostPort = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!IsLoopbackHostName(host) || hostPort != std::to_string(port)) return false;
  std::string origin = r.Header.Get("Origin");
  if (origin.empty()) return true;
  if (origin == "file://" || origin == "null") return origin == "file://";
  for (const char* prefix : {"http://localhost", "http://127.0.0.1"}) {
    std::string_view o(origin);
    std::string_view p(prefix);
    if (o.substr(0, p.size()) == p && (o.size() == p.size() || o[p.size()] == ':')) return true;
  }
  for (const auto& allowed : DeploymentSettingList(settings::LocalOrigins)) {
    if (origin == allowed) return true;
  }
  return false;
}

}  // namespace

bool IsKillWord(std::string_view line) { return line == "SHUKBP"; }

std::string LogsFolderPath() {
  const char* profile = std::getenv("USERPROFILE");
  std::string folder = std::string(profile != nullptr ? profile : "") + "/AppData/Roaming/Orvanta/logs";
  if (profile == nullptr) {
    const char* home = std::getenv("HOME");
    folder = std::string(home != nullptr ? home : "") + "/.orvanta/logs";
  }
  return Expand(folder);
}

void Helper::kill() {
  Log("Helper killed by its standard input");
  std::fflush(nullptr);
  std::_Exit(1);
}

std::shared_ptr<Helper> NewHelper(bool killableByStdin) {
  UseHelperFileSystem();
  auto h = std::make_shared<Helper>();
  h->rotatingDurableCoders.resize(2);
  if (killableByStdin) std::thread(WatchStdin, h.get()).detach();
  return h;
}

std::string Helper::ProxyHost() const {
  std::shared_lock lock(proxiesMu_);
  return proxyHost_;
}

std::string Helper::StocksProxyHost() const {
  std::shared_lock lock(proxiesMu_);
  return stocksProxyHost_;
}

void Helper::configureMainProxyAndClient(const std::string& proxyUrl) {
  auto [proxy, err] = http::ReverseProxy::New(proxyUrl);
  if (err) Fatal("⛔️ Helper parsing error ☠️💀☠️💀☠️💀️ proxyUrl: " + proxyUrl + " err:" + err.Text());
  std::unique_lock lock(proxiesMu_);
  proxy_ = proxy;
  proxyHost_ = proxyUrl;
}

void Helper::configureStocksReverseProxyAndClient(const std::string& stocksProxyUrl, const std::string&) {
  auto [proxy, err] = http::ReverseProxy::New(stocksProxyUrl);
  if (err) Fatal("⛔️ Helper parsing error ☠️💀☠️💀☠️💀️ stocksProxyUrl: " + stocksProxyUrl + " err:" + err.Text());
  std::unique_lock lock(proxiesMu_);
  stocksProxy_ = proxy;
  stocksProxyHost_ = stocksProxyUrl;
}

void Helper::handleWithProxy(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<http::ReverseProxy> proxy;
  std::string host;
  {
    std::shared_lock lock(proxiesMu_);
    proxy = proxy_;
    host = proxyHost_;
  }
  r.Header.Add("X-Forwarded-Proto", xForwardedProto);
  if (proxy == nullptr) {
    http::HttpError(w, "Bad Gateway", 502);
    return;
  }
  proxy->ServeHTTP(w, r);
  LogJoined("Handling with main proxy ", r.Method, " ", host, r.RequestUri.substr(0, r.RequestUri.find('?')),
            " bytes: ", r.ContentLength);
}

void Helper::configureRouter() {
  helperRouter.GET("/reachable", ReachableHandler);
}

void Helper::logOnPanic(const std::string& what, const http::Request& r) {
  // The place is the request being served: the handler's own frame is gone by now.
  std::string text = what + " " + r.Method + " " + r.Path + "\n";
  LogLine(text.substr(0, text.size() - 1));
  std::string panicLog = LogsFolderPath() + "/panic.log";
  // The file is only appended to, never created: its presence switches the record on.
  (void)AppendBytes(text, panicLog);
}

void Helper::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  try {
    WipeOutCacheHeader(w, r);
    std::string root = RootComponent(r);
    if ((root == "locally" || root == "synchronize") && !IsLocalRequest(r, listenPort)) {
      RespondMessage(w, r, "Local requests only", 403);
      return;
    }
    if (online) {
      if (root == "cache" || root == "locally" || root == "reachable" || root == "synchronize") {
        helperRouter.ServeHTTP(w, r);
      } else if (root == "stocks") {
        Stocks->ServeHTTP(w, r);
      } else {
        handleWithProxy(w, r);
      }
      return;
    }
    if (root == "c" || root == "d" || root == "e" || root == "i" || root == "r" || root == "v" || root == "connect" ||
        root == "auto-connect") {
      Dynamic->ServeHTTP(w, r);
    } else if (root == "s" || root == "fleets") {
      Fleets->ServeHTTP(w, r);
    } else if (root == "p" || root == "assets") {
      Static->ServeHTTP(w, r);
    } else if (root == "stocks") {
      Stocks->ServeHTTP(w, r);
    } else if (root == "authorities") {
      Authorities->ServeHTTP(w, r);
    } else if (root == "locally" || root == "reachable") {
      helperRouter.ServeHTTP(w, r);
    } else if (root == "version") {
      GetVersion(w, r);
    } else {
      RespondMessage(w, r, "Endpoints \"/" + root + "/\" are disabled", 410);
    }
  } catch (const std::exception& e) {
    logOnPanic(e.what(), r);
  } catch (...) {
    logOnPanic("unknown failure", r);
  }
}

Error Helper::StartHelper(const std::string& hosts, unsigned port, const std::string& repositoryPath,
                          const std::string& confPath, const std::string& proxyUrl,
                          const std::string& stocksProxyUrl, const std::string& cacheUrlValue) {
  helperConfPath = Expand(confPath);
  ConfPath = helperConfPath;
  SetRepositoryPaths(Expand(repositoryPath));
  {
    std::unique_lock lock(proxiesMu_);
    proxyHost_ = proxyUrl;
    stocksProxyHost_ = stocksProxyUrl;
  }
  cacheUrl = cacheUrlValue;
  FatalLogMustLoadSharedDurableCoder();
  CreateConf(confPath);
  auto [coderPath, err] = service::VerifyPath(confPath + "/.coder");
  if (err) Fatal("⛔️ Invalid coder: " + err.Text() + " ☠️💀☠️💀☠️💀️");
  if (Error loadErr = SetCurrentCodersFrom(coderPath)) {
    Fatal("⛔️ Invalid coder: " + loadErr.Text() + " ☠️💀☠️💀☠️💀️");
  }
  rotatingDurableCoders = {DurableCoder, SharedDurableCoder};
  Consign consign;
  if (Error e = LoadFromCipheredJsonFile(consign, helperConfPath + "/consign.aes", DurableCoder); !e) {
    consignedContext = consign;
  }
  CreateRepository(RepositoryPath);
  SetSharedHashMapStorage(CreateHashMapStorageSync("helper", true, false));
  StartTransaction();
  std::vector<std::string> hostList = SplitString(hosts, ",");
  Log("Starting \"zelvo\" offline mode:", online ? "false" : "true");
  LogParams();
  SharedMainHost = proxyUrl;
  RegisterHandlers({}, {}, {}, "");
  Log("## preflight");
  preflightBlockingMessages = Preflight(confPath, true);
  canCommuteOffLine = preflightBlockingMessages.empty();
  configureRouter();
  if (online) {
    configureMainProxyAndClient(proxyUrl);
    configureStocksReverseProxyAndClient(stocksProxyUrl, cacheUrl);
  }
  listenPort = port;
  http::HttpServer server;
  server.Port = port;
  server.Hosts = hostList;
  return server.Serve([this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); });
}

Error NewCli(const std::vector<std::string>& args, int& exitStatus) {
  exitStatus = -1;
  auto h = NewHelper(true);
  FlagSet flags(args[0]);
  std::string hosts, repository, conf, proxy, stocksProxy, xForwardedProto, cacheUrl;
  uint64_t port = 0;
  bool offLine = false;
  std::string mainHost = DeploymentSettingOr(settings::MainHost, "");
  flags.String("hosts", "localhost", "comma separated hosts", &hosts);
  flags.Uint("port", 8972, "the port eg `8972`", &port);
  flags.String("repository", "/home/zelvo/repository", "the path of the repository root folder", &repository);
  flags.String("conf", "/home/zelvo/src/conf", "the path of configuration files folder", &conf);
  flags.String("proxy", mainHost, "the helper main proxy (may be reset on getMap) ignored when using --off-line",
               &proxy);
  flags.String("stocks-proxy", mainHost, "the helper stocks proxy (may be reset reset on getMap)", &stocksProxy);
  flags.Bool("off-line", false, "runs off line.", &offLine);
  flags.String("x-forwarded-proto", "https",
               "used to define the \"X-Forwarded-Proto\" header on reverse proxy handling. Possible values \"http\" "
               "or \"https\"",
               &xForwardedProto);
  flags.String("cache-url", "",
               "used to define the URL of the optional stocks cache (developers may use squid or any cache to "
               "accelerate the download time)",
               &cacheUrl);
  auto parsed = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::cerr << flags.Usage();
    exitStatus = 0;
    return Error();
  }
  if (parsed.outcome == FlagSet::Outcome::Failed) {
    std::cerr << parsed.message << "\n" << flags.Usage();
    exitStatus = 2;
    return Error();
  }
  h->online = !offLine;
  h->xForwardedProto = xForwardedProto;
  return h->StartHelper(hosts, static_cast<unsigned>(port), repository, conf, proxy, stocksProxy, cacheUrl);
}

}  // namespace zelvoh::helper
