#pragma once
// The local helper: start-up, its request entry and dispatch, its proxies and clients
// of the central service, and its answers from local files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/accounts/consign.h"
#include "com/accounts/proof.h"
#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/error.h"
#include "com/core/hash_index.h"
#include "com/core/offline_manager.h"
#include "com/web/route_rights.h"
#include "com/web/write_budget.h"
#include "helper/cron.h"
#include "helper/definer.h"
#include "http/client.h"
#include "http/reverse_proxy.h"
#include "http/router.h"
#include "http/work_pool.h"
#include "service/zelvo.h"

namespace zelvoh::helper {

// One download of the media cache under way.
struct download {
  com::TimePoint ts{};
  std::string rel;
  int avoided = 0;

  // Whether the download's file is present; called with ppMu held.
  bool unsafeFileExists() const;
};

// Tasks a helper started and that run on after their request: the helper waits for them
// before it goes.
class BackgroundTasks {
 public:
  void Start(std::function<void()> task);
  void WaitAll();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Helper : public service::Zelvo, public com::OfflineManager, public Definer {
 public:
  Helper();
  ~Helper() override;

  // Set at start while the standard-input watcher and the timers may already read them.
  std::atomic<bool> online = false;
  std::atomic<bool> canCommuteOffLine = false;
  std::vector<std::string> preflightBlockingMessages;
  std::string xForwardedProto;
  std::string cacheUrl;
  // The port the server listens on; local-only routes expect it in the Host.
  unsigned listenPort = 0;
  // The "-hosts" names; besides loopback names, the only Hosts the helper answers.
  std::vector<std::string> hosts;
  http::Router helperRouter;
  // A row for each route of helperRouter: who may call it and what it stores.
  static com::RouteRights Rights();

  bool HelperIsPerformingOnline() override { return online; }
  bool HelperCanCommuteOffline() override { return canCommuteOffLine; }
  // The file-service address and client as they stand now; files are stored ciphered.
  Settings SynchronizationSettings() override;

  // Blocks in the server; returns its error.
  Error StartHelper(const std::string& hosts, unsigned port, const std::string& repositoryPath,
                    const std::string& confPath, const std::string& proxyUrl, const std::string& stocksProxyUrl,
                    const std::string& cacheUrl);

  // ---- request entry and router
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // How the server reads a request's body, decided once its head is in: forwarded ones
  // stream through as they come; the others as their route declared (a path no route takes
  // reads no body), bounded by whom the head's token admits, after the answers the helper
  // gives before its dispatch and the refusal of a path that climbs out of its folder.
  http::BodyRule bodyRuleFor(const http::Request& r) const;
  // What every answer of the helper takes first: the debug request line, no-cache headers.
  static void entrySteps(http::ResponseWriter& w, http::Request& r);
  // The same for an answer the server gives itself at a request's head, with the headers
  // the request's root puts on every answer.
  static void lastStepsAtHead(http::ResponseWriter& w, http::Request& r);
  // The answers the helper gives before it dispatches a request, in their order: a
  // local-only root asked by another machine or page (403), a Host that is not the
  // helper's (421), off-line a root it does not serve (410). Asked at the head of a request
  // with a body and again by the dispatch, so the order is one rule.
  enum class beforeDispatch { none, localOnly, misdirected, disabled };
  beforeDispatch answerBeforeDispatch(const http::Request& r) const;
  // Gives that answer; true when there was one.
  bool answeredBeforeDispatch(http::ResponseWriter& w, http::Request& r) const;
  // Where admitted large bodies are spooled: the repository's temporary folder, through
  // the storage layer's floor-checked path, while the member's bytes and its account's
  // share of the room allow.
  static http::BodySpool BodySpoolOfRepository(std::shared_ptr<com::SpooledBody> spooled);
  void configureRouter();
  // Records a failure that broke off a request: logged, and appended to "panic.log".
  void logOnPanic(const std::string& what, const http::Request& r);

  // ---- proxies and clients of the central service
  void configureMainProxyAndClient(const std::string& proxyUrl);
  void configureStocksReverseProxyAndClient(const std::string& stocksProxyUrl, const std::string& cacheUrl);
  // Off-line: only the two clients, with their time-outs.
  void configureOffLineClients(const std::string& proxyUrl, const std::string& stocksProxyUrl);
  // Online, copies the request's member token into both clients when it opens with the
  // process key sets.
  void configureProxyClientsForRequest(http::Request& r);
  void handleWithProxy(http::ResponseWriter& w, http::Request& r);
  // 200 when the central services answer, else 412 naming which did.
  void proxiesAreReachable(http::ResponseWriter& w, http::Request& r);
  // Runs `work` as a pooled task runs: a failure that escapes it answers 500 and is logged.
  // Taken as it is (no function object made for it): every request comes through here.
  template <class Work>
  void runGuarded(http::ResponseWriter& w, http::Request& r, Work&& work) {
    Guarded(work, [&](const std::string& what) { guardedFailure(w, r, what); });
  }
  void guardedFailure(http::ResponseWriter& w, http::Request& r, const std::string& what);

  std::string ProxyHost() const;
  std::string StocksProxyHost() const;
  std::shared_ptr<http::HttpClient> ProxyClient() const;
  std::shared_ptr<http::HttpClient> StocksProxyClient() const;
  // The main client and its address as one pair, never a mixture across a re-pointing.
  std::pair<std::shared_ptr<http::HttpClient>, std::string> MainClientAndHost() const;
  bool HasProxies() const;

  // ---- local files, language file and service map
  void serveLangFile(http::ResponseWriter& w, http::Request& r);
  void handleAuthorities(http::ResponseWriter& w, http::Request& r);
  void handleStocks(http::ResponseWriter& w, http::Request& r);
  void handlePAndAssets(const std::string& root, http::ResponseWriter& w, http::Request& r);
  // The media cache's entry: the repository file at the relative path.
  void cacheIfNecessaryThenServeFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                                     bool forced);
  // Serves a present file, deciphered when the helper stores it ciphered.
  void servePossiblyEncryptedFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath);
  void haveBeenAvoidedRecently(http::ResponseWriter& w, http::Request& r, const std::string& relativePath);
  // How long waiting requests wait: after being avoided too often, and when not interruptible.
  std::chrono::milliseconds avoidedWaitTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds forcedWaitTimeout{std::chrono::seconds(180)};
  // How long an avoided path is reported as avoided recently.
  std::chrono::milliseconds avoidanceLifetime{std::chrono::seconds(60)};
  const com::Clock* clock = &com::RealClock();

  // ---- repository synchronisation
  void synchronizeLocal(http::ResponseWriter& w, http::Request& r, const std::string& gdmStr,
                        const std::string& loopCounterText);
  void downloadStats(http::ResponseWriter& w, http::Request& r);
  void purgeLocalFile(http::ResponseWriter& w, http::Request& r);
  // One whole run; runs never overlap.
  void _lockAndSynchronizeLocal(const std::string& gdmStr, int8_t loopCounter);
  // Waits for the runs and background downloads started so far.
  void WaitForBackgroundTasks() { background_.WaitAll(); }

  // ---- local management routes
  void consignContext(http::ResponseWriter& w, http::Request& r);
  // Online: builds a status report, sends it and answers it; off-line: 200, empty.
  void infosHandler(http::ResponseWriter& w, http::Request& r, const std::string& category,
                    const std::string& proofSizeText);
  void diskStat(http::ResponseWriter& w, http::Request& r);
  void flavour(http::ResponseWriter& w, http::Request& r);
  // Empties a folder of the installation and removes the repository.
  void cleanup(http::ResponseWriter& w, http::Request& r, const std::string& base64DataFolderPath);
  // Unpacks a package file of the installation beside the repository.
  void addPackage(http::ResponseWriter& w, http::Request& r, const std::string& base64AbsolutePath);
  void getMember(http::ResponseWriter& w, http::Request& r);
  void getShortHash(http::ResponseWriter& w, http::Request& r, const std::string& encodedTargets,
                    const std::string& encodedChain);

  // ---- association and off-line data
  // Online: the central association, then the associated member's records stored locally.
  void associate(http::ResponseWriter& w, http::Request& r, const std::string& locale);
  // Online: packs the off-line data, uploads it for the ids and clears what was sent.
  // Off-line: nothing.
  Error CollectAndUploadOffLineData(const com::Gid& gid, const com::Did& did, const com::Mid& mid);
  void collectAndUploadOffLineData(http::ResponseWriter& w, http::Request& r);

  // ---- reports and stopping
  // Online, a "daily" report; off-line nothing.
  void sendDailyProofs();
  // Online, a "kill" report; then the process ends with status 1.
  [[noreturn]] void kill();
  // Posts the report to the proofs service through the main client; the answer's status
  // is not looked at.
  Error clientSendProofsInfos(const com::Gid& gid, const com::Did& did, const com::Proof& proof);
  void dailyProofsHandler(http::ResponseWriter& w, http::Request& r);
  // Answers 201, then ends the process with status 1; no report.
  [[noreturn]] void killMeSoftly(http::ResponseWriter& w, http::Request& r);

  // Entry 0: this installation's durable key set; entry 1: the shared one.
  std::vector<com::Coder> rotatingDurableCoders;

 private:
  // The helper's dispatch by first path component, within the request's write budget.
  void dispatch(http::ResponseWriter& w, http::Request& r);
  // Guards the two proxies, their addresses and their clients as one unit.
  mutable std::shared_mutex proxiesMu_;
  std::shared_ptr<http::ReverseProxy> proxy_, stocksProxy_;
  std::string proxyHost_, stocksProxyHost_;
  std::shared_ptr<http::HttpClient> proxyClient_, stocksProxyClient_;

  std::shared_ptr<Cron1HZ> cron_;

  // Builds and sends a report of the category when online.
  void sendReport(const std::string& category);

  // The files of one off-line upload that were moved aside to be packed.
  struct offlineBatch {
    struct staged {
      std::string original, aside;
      int64_t packed = -1;  // bytes that went into the archive
    };
    std::string staging;  // the folder they were moved into
    std::vector<staged> files;
  };
  // Writes the archive (into the repository's "tmp"), moving the files to clear aside
  // into the batch first; answers the archive's path.
  Result<std::string> createOfflineDataArchive(offlineBatch& batch);
  // After an accepted upload: removes what was packed.
  void deleteOffLineData(const offlineBatch& batch);
  // After a failed one: puts the staged files back.
  void restoreOffLineData(const offlineBatch& batch);
  // Puts back what an upload interrupted by the end of the process left staged.
  void restoreLeftOverOffLineData();
  // One upload at a time: each would otherwise take the other's files.
  std::mutex offlineMu_;

  void _cacheIfNecessaryThenServeFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                                      bool forced);
  void _downloadOrWaitBeforeServingFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                                        std::chrono::milliseconds timeout);
  // The synchronous download of a request, then its answer (on the media pool).
  void downloadThenServeFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath);
  // Serves a file a parked request waited for, once it is present.
  void serveWaitedFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath);
  // Deciphers a stored file (one copy shared by the requests that read it at once) and serves it.
  void serveSealedFile(http::ResponseWriter& w, http::Request& r, const std::string& relativePath);
  // Runs a route's work on a pool, with the request's failures handled as in ServeHTTP.
  void runPooled(http::WorkPool& pool, http::ResponseWriter& w, http::Request& r, std::function<void()> work);
  void proceedToDeletion(const std::vector<std::string>& toBeDeleted);
  void reportPostSynchronizationInconsistenciesIfNecessary(const com::HashMap& master, int8_t loopCounter);

  // The media cache's bookkeeping.
  std::mutex ppMu;
  std::optional<download> pendingDownload;
  std::map<std::string, download> lastDownloads;
  std::map<std::string, com::TimePoint> avoidance;
  // Guards the order of rotatingDurableCoders.
  std::mutex codersMu_;
  // Held for a whole synchronisation run.
  std::mutex synchroMu;
  BackgroundTasks background_;

  // Requests parked until the file they wait for is present, their client goes or their
  // time runs out; one watcher thread looks at them whenever a download ends.
  struct parkedWait {
    std::string rel;
    std::chrono::steady_clock::time_point deadline;
    http::ResponseWriter* w = nullptr;
    http::Request* r = nullptr;
    std::shared_ptr<void> hold;
  };
  std::mutex parkedMu_;
  std::condition_variable parkedCv_;
  std::vector<parkedWait> parked_;
  bool parkedStopping_ = false;
  std::thread watcher_;
  void parkUntilPresent(http::ResponseWriter& w, http::Request& r, const std::string& relativePath,
                        std::chrono::milliseconds timeout);
  void watchParked();
  void stopWatchingParked();

  // Work that waits, each kind on threads of its own (declared last: they stop first,
  // before what their tasks use goes).
  http::WorkPool centralCalls_{"central calls", 8, 64};
  http::WorkPool media_{"media downloads", 8, 64};
  http::WorkPool sealed_{"sealed media", 4, 64};
  http::WorkPool diskWork_{"disk work", 2, 8};
  friend std::shared_ptr<Helper> NewHelper(bool killableByStdin);
};

// The installation's consigned identity; "NoUID" ids until one is known.
com::Consign ConsignedContext();
void SetConsignedContext(const com::Consign& consign);

// The player application's logs folder, where "panic.log" lives.
std::string LogsFolderPath();

// The folders this installation owns (the one holding the repository, the configuration
// folder, the player's application folder): the only ones the local routes clean or
// unpack from.
std::vector<std::string> InstallationFolders();
// A path decoded from its route parameter, accepted only inside InstallationFolders()
// (links followed) and without ".." parts.
Result<std::string> InstallationPathFrom(const std::string& base64Path);

// Makes the helper with its timer; with killableByStdin, a line "SHUKBP" on standard
// input ends the process. The helper becomes the download engine's settings provider.
std::shared_ptr<Helper> NewHelper(bool killableByStdin);

// Parses the helper options and starts the helper. When parsing ends the run (help or
// a bad option), exitStatus receives the status to end with; otherwise it stays -1 and
// the server's error is returned.
Error NewCli(const std::vector<std::string>& args, int& exitStatus);

// Makes the process give memory back to the system after a burst of load (few malloc
// arenas; the helper's timer returns free pages regularly). Once per process; later
// calls do nothing.
void ReturnMemoryAfterLoad();

// Whether a line of standard input (without its end) is the kill word.
bool IsKillWord(std::string_view line);


}  // namespace zelvoh::helper
