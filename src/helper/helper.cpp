// The helper's creation, options and start-up sequence.
#include "helper/helper.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "com/core/file_system.h"
#include "com/core/flags.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/version.h"
#include "http/http_server.h"
#include "http/server.h"
#include "http/tls_trust.h"
#include "stocks/repository_writes.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

std::mutex consignMu;
Consign consignedContext{NoUID, NoUID, NoUID, NoUID, "", "", ""};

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

}  // namespace

Consign ConsignedContext() {
  std::lock_guard lock(consignMu);
  return consignedContext;
}

void SetConsignedContext(const Consign& consign) {
  std::lock_guard lock(consignMu);
  consignedContext = consign;
}

bool IsKillWord(std::string_view line) { return line == "SHUKBP"; }

Helper::Helper() : rotatingDurableCoders(2) {}

Helper::~Helper() {
  stopWatchingParked();
  background_.WaitAll();
}

void ReturnMemoryAfterLoad() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each thread that allocates may get an arena of its own, which keeps what it freed:
    // a capped number of arenas, and free pages handed back to the system now and then,
    // let the process come back to its resting size once a burst of requests is over.
    // The cap leaves room for one arena per I/O thread: loops sharing an arena wait on
    // its lock for every allocation of a forwarded request, and the periodic trim hands
    // back what the extra arenas hold after a burst all the same.
    ::mallopt(M_ARENA_MAX, http::DefaultIoThreads() + 4);
  });
}

Settings Helper::SynchronizationSettings() {
  std::shared_lock lock(proxiesMu_);
  return Settings{stocksProxyHost_, stocksProxyClient_, true};
}

std::shared_ptr<Helper> NewHelper(bool killableByStdin) {
  UseHelperFileSystem();
  ReturnMemoryAfterLoad();
  auto h = std::make_shared<Helper>();
  if (killableByStdin) std::thread(WatchStdin, h.get()).detach();
  Helper* raw = h.get();
  // Free pages go back now and then on the timer's thread: a helper whose players keep
  // event streams open never goes quiet, and a thread of its own for it is one too many.
  h->cron_ = NewZelvoHCron1HZ([raw] { raw->sendDailyProofs(); }, [] { ::malloc_trim(0); });
  SetCurrentDefiner(raw);
  return h;
}

Error Helper::StartHelper(const std::string& hosts, unsigned port, const std::string& repositoryPath,
                          const std::string& confPath, const std::string& proxyUrl,
                          const std::string& stocksProxyUrl, const std::string& cacheUrlValue) {
  // Absolute once, whatever form they were given in ("var/repository" as well as "./x" or
  // "~/x"): include paths, stored names and the index's root are all compared with them.
  const std::string helperConfPath = ExpandAbsolute(confPath);
  ConfPath = helperConfPath;
  SetRepositoryPaths(ExpandAbsolute(repositoryPath));
  {
    std::unique_lock lock(proxiesMu_);
    proxyHost_ = proxyUrl;
    stocksProxyHost_ = stocksProxyUrl;
  }
  cacheUrl = cacheUrlValue;
  FatalLogMustLoadSharedDurableCoder();
  CreateConf(helperConfPath);
  auto [coderPath, err] = service::VerifyPath(helperConfPath + "/.coder");
  if (err) Fatal("⛔️ Invalid coder: " + err.Text() + " ☠️💀☠️💀☠️💀️");
  if (Error loadErr = SetCurrentCodersFrom(coderPath)) {
    Fatal("⛔️ Invalid coder: " + loadErr.Text() + " ☠️💀☠️💀☠️💀️");
  }
  rotatingDurableCoders = {DurableCoder, SharedDurableCoder};
  Consign consign;
  if (Error e = LoadFromCipheredJsonFile(consign, helperConfPath + "/consign.aes", DurableCoder); !e) {
    SetConsignedContext(consign);
  }
  // The port is taken before anything touches the repository: a second helper started on
  // a port in use stops here, and a helper that says it listens does listen. Connections
  // wait until the start-up below is done.
  std::vector<std::string> hostList = SplitString(hosts, ",");
  http::HttpServer server;
  server.Port = port;
  server.Hosts = hostList;
  if (Error listenErr = server.Listen([this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); })) {
    return listenErr;
  }
  CreateRepository(RepositoryPath);
  // Said once, plainly, before the failures it would otherwise show as one by one.
  if (Error full = CheckRepositoryRoom()) {
    Log("⚠️ The repository takes no writes: the routes that store records answer 507 until it does: " + full.Text());
  }
  SetSharedHashMapStorage(CreateHashMapStorageSync("helper", true, false));
  // Every player's file list names the picture shown for a track without artwork: a
  // repository seeded without it gets it here, sealed and indexed.
  if (auto [written, err] = stocks::WriteDefaultArtworkWhereMissing(); err) {
    Log("[StartHelper] the default artwork could not be written:", err.Text());
  } else if (written) {
    Log("[StartHelper] the default artwork was written");
  }
  StartTransaction();
  Log("Starting \"zelvo\" offline mode:", online ? "false" : "true");
  LogParams();
  SharedMainHost = proxyUrl;
  RegisterHandlers({}, {}, {}, "");
  Log("## preflight");
  preflightBlockingMessages = Preflight(helperConfPath, true);
  canCommuteOffLine = preflightBlockingMessages.empty();
  configureRouter();
  if (online) {
    if (auto caFile = DeploymentSetting(settings::CentralCaFile); caFile && !caFile->empty()) {
      if (auto err = http::AddTrustedCaFile(*caFile)) Log(err.Text());
    }
    configureMainProxyAndClient(proxyUrl);
    configureStocksReverseProxyAndClient(stocksProxyUrl, cacheUrl);
  } else {
    configureOffLineClients(proxyUrl, stocksProxyUrl);
  }
  listenPort = port;
  this->hosts = hostList;
  server.BodyRules = [this](const http::Request& r) { return bodyRuleFor(r); };
  // Large bodies wait in the repository's own temporary folder, on its disk.
  const std::string spool = RepositoryPath + "/tmp";
  if (Error err = FS().MkdirAll(spool, 0777)) Log(err.Text());
  server.SpoolFolder = FS().AdaptPath(spool);
  Error served = server.Serve([this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); });
  SaveSharedHashMapBeforeStop();
  return served;
}

Error NewCli(const std::vector<std::string>& args, int& exitStatus) {
  exitStatus = -1;
  auto h = NewHelper(true);
  SetSharedHelperOfflineManager(h.get());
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
  // The usage text follows the log lines written before it.
  base::WritePendingLog();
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
  if (port < 1 || port > 65535) {
    std::cerr << "invalid value \"" << port << "\" for flag -port: out of range 1..65535\n" << flags.Usage();
    exitStatus = 2;
    return Error();
  }
  // Online, every request that is not the helper's own goes to these addresses: starting
  // without them would answer 502 to everything.
  if (!offLine) {
    for (const auto& [name, value] : {std::pair{"-proxy", &proxy}, std::pair{"-stocks-proxy", &stocksProxy}}) {
      if (!value->empty()) continue;
      Logf("missing central service address: set the deployment setting {} (environment variable ZELVOH_{}) or "
           "give the option {}",
           settings::MainHost, settings::MainHost, name);
      exitStatus = 1;
      return Error();
    }
  }
  h->online = !offLine;
  h->xForwardedProto = xForwardedProto;
  return h->StartHelper(hosts, static_cast<unsigned>(port), repository, conf, proxy, stocksProxy, cacheUrl);
}

}  // namespace zelvoh::helper
