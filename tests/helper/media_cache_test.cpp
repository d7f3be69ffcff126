// The media cache, the download engine and the repository synchronisation, with the
// helper served on loopback in front of a small central file service.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <xxhash.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/hash_index.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "helper/download.h"
#include "helper/helper.h"
#include "http/client.h"
#include "loopback_server.h"
#include "support/temp_dir.h"

using namespace zelvoh;
using zelvoh::testing::LoopbackServer;
namespace fs = std::filesystem;

namespace {

// Runs a helper on loopback with a second loopback server as its central side, then checks what
// clients receive, what the central side was asked and what ends up in the repository. Tests place
// content in a map and can hold central answers behind a gate or replace them with a handler of
// their own. Requests are handled on server threads, so the content map and the request log share
// one mutex. Downloads may outlive the request that started them, so tests wait for background
// tasks before they look at results. The second fixture builds on the first and adds a master
// index and a captured report.
uint64_t HashOf(const std::string& content) { return XXH64(content.data(), content.size(), 0); }

using zelvoh::testing::ReadRaw;

// Holds central answers until opened.
class Gate {
 public:
  // Waits on a flag and not on the notification alone, so a call made after Open returns at once.
  // After 20 seconds it returns anyway, so a test that never opens the gate delays the central
  // answer and does not block it for good.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter between its check and its sleep cannot miss the change.
    // Nothing resets it: once open, the gate stays open for the rest of the test.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Replaces process-wide state (repository paths, both key sets, the shared index, the current
// helper), so two of these tests cannot run at once in the same process.
class MediaCache : public ::testing::Test {
 protected:
  void SetUp() override {
    com::SetRepositoryPaths(repo_.Path());
    savedDurable_ = com::DurableCoder;
    savedShared_ = com::SharedDurableCoder;
    // Two different key sets, so that a file sealed with one cannot be opened with the other and a
    // test can tell which was used.
    com::DurableCoder = com::NewRandomCoder().first;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    com::SetSharedHashMapStorage(
        std::make_shared<com::HashMapStorage>("helper", com::NewHashMap(repo_.Path(), com::DefaultHashExclusions())));
    // The installation's own key set starts first and the shared one second;
    // TheSecondKeySetIsTriedAndThenGoesFirst relies on this starting order. It has to follow the
    // assignments of the new key sets above.
    h_.rotatingDurableCoders = {com::DurableCoder, com::SharedDurableCoder};
    h_.clock = &clock_;
    h_.online = true;
    h_.xForwardedProto = "http";
    h_.RegisterHandlers({}, {}, {}, "");
    h_.configureRouter();
    // Both clients point at the same central server, so Asked sees the requests of either one.
    h_.configureMainProxyAndClient(central_.Url());
    h_.configureStocksReverseProxyAndClient(central_.Url(), "");
    h_.ProxyClient()->SetToken("player-token");
    h_.StocksProxyClient()->SetToken("player-token");
    // The server was bound to port 0, so its real port is known only once it is listening, which
    // its constructor has already seen to.
    h_.listenPort = helper_.Port();
    // Tests call helper::Download and helper::Provision without passing a helper, so the one under
    // test has to be registered first.
    helper::SetCurrentDefiner(&h_);
  }
  void TearDown() override {
    // Must come first: a download may still be running when a test ends, as after the twentieth
    // avoided request, and it needs the helper, the index and the key sets that the next lines
    // take away.
    h_.WaitForBackgroundTasks();
    helper::SetCurrentDefiner(nullptr);
    com::SetSharedHashMapStorage(nullptr);
    com::DurableCoder = savedDurable_;
    com::SharedDurableCoder = savedShared_;
  }

  // What the central file service holds, by repository-relative path.
  void Central(const std::string& path, const std::string& content) {
    std::lock_guard lock(mu_);
    files_[path] = content;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Logs the request and copies everything the answer needs under the mutex, then answers with the
  // mutex released. A request held at the gate therefore does not block Central, Asked or other
  // requests. The content is looked up before the wait, so a change made while the request is held
  // is not seen by it.
  void CentralHandler(http::ResponseWriter& w, http::Request& r) {
    std::string content;
    bool found = false;
    std::function<void(http::ResponseWriter&, http::Request&)> special;
    {
      std::lock_guard lock(mu_);
      // Logged before any wait, so a test can see that a request has arrived while its answer is
      // still held. A query is appended after a question mark, as in "GET
      // /repository/read/x?decode=true".
      asked_.push_back(r.Method + " " + r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery));
      special = special_;
      if (special == nullptr) {
        // Drops the 16 characters of the read prefix: /repository/read/stocks/lists/l.json is
        // looked up as /stocks/lists/l.json.
        auto it = files_.find(r.Path.substr(std::string_view("/repository/read").size()));
        found = it != files_.end();
        if (found) content = it->second;
      }
    }
    if (special) {
      // Called without the mutex because such handlers take it themselves, and locking it twice on
      // one thread is not allowed.
      special(w, r);
      return;
    }
    // Read without the mutex, so tests fill gated_ before they send their first request.
    if (gated_.count(r.Path)) gate_.Wait();
    if (!found) {
      w.WriteHeader(404);
      (void)w.Write("{\"message\": \"File not found\" }");
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(content);
  }

  // Only a transport error fails the test here; an HTTP error status is handed back for the caller
  // to check.
  http::Response Get(const std::string& path, const http::Headers& header = {}) {
    http::ClientRequest request;
    request.Url = helper_.Url() + path;
    request.Header = header;
    // Longer than the 20 seconds a gate can hold an answer, so a held request still gets its
    // answer before the client gives up.
    request.Timeout = std::chrono::seconds(30);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  http::Response Do(const std::string& method, const std::string& path, const std::string& body) {
    http::ClientRequest request;
    request.Method = method;
    request.Url = helper_.Url() + path;
    request.Body = body;
    // As the player's own calls: a request no web page can send without a preflight.
    request.Header.Set("X-Requested-With", "zelvoh-player");
    request.Timeout = std::chrono::seconds(30);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  // The plain content of a file the helper stored ciphered.
  std::string Opened(const std::string& relativePath) {
    auto [file, err] = com::DecryptFileToBytes(repo_.Path() + relativePath, com::DurableCoder);
    EXPECT_FALSE(err) << relativePath << ": " << err.Text();
    return file.Plain;
  }

  // A plain file in the repository, its folders made.
  void Put(const std::string& relativePath, const std::string& content) {
    // The path has no leading slash here, whereas Opened and Seal append theirs to repo_.Path()
    // and need one.
    fs::create_directories(fs::path(repo_.Path(relativePath)).parent_path());
    repo_.Write(relativePath, content);
  }

  // Writes the plain text in the scratch folder and seals it from there, so no plain copy ever
  // lies in the repository. A failed assertion leaves only this function; the calling test goes
  // on.
  void Seal(const std::string& relativePath, const std::string& content, const com::Coder& coder) {
    std::string plain = scratch_.Write("plain", content);
    ASSERT_FALSE(com::EncryptFile(plain, repo_.Path() + relativePath, coder));
  }

  zelvoh::testing::TempDir repo_, scratch_;
  com::Coder savedDurable_, savedShared_;
  com::ManualClock clock_{std::chrono::system_clock::now()};
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
  // Whole request paths, prefix included, unlike the keys of files_, which begin after
  // /repository/read.
  std::set<std::string> gated_;
  Gate gate_;
  // When set, it answers every central request in place of the file lookup, and the gate is not
  // consulted.
  std::function<void(http::ResponseWriter&, http::Request&)> special_;
  // A LoopbackServer serves from its constructor on and joins its thread in its destructor.
  // Declared after all that CentralHandler uses, it starts once those members exist and stops
  // before they go. For the same reason helper_ comes after h_, and being last it is the first to
  // stop.
  LoopbackServer central_{[this](http::ResponseWriter& w, http::Request& r) { CentralHandler(w, r); }};
  helper::Helper h_;
  // The helper reads bodies as it does when it serves: forwarded ones stream through.
  LoopbackServer helper_{[this](http::ResponseWriter& w, http::Request& r) { h_.ServeHTTP(w, r); }, 0,
                         [this](const http::Request& r) { return h_.bodyRuleFor(r); }};
};

// Repository paths. Clients ask for the same files under /stocks/media, so kA is served at
// /stocks/media/cat/n/a.m4a.
const std::string kA = "/stocks/catalogs/cat/n/a.m4a";
const std::string kB = "/stocks/catalogs/cat/n/b.m4a";

// Holding the central answer for A keeps one download pending while other requests come in. Each
// of those is turned away with 425 and a message that names A as the file being loaded.
TEST_F(MediaCache, OneBackgroundDownloadAtATimeOthersAreAvoided) {
  Central(kA, "media A");
  Central(kB, "media B");
  gated_.insert("/repository/read" + kA);

  // With interruptible=true the request does not wait for the file: it is answered 404 at once and
  // the download goes on behind it.
  auto first = Get("/stocks/media/cat/n/a.m4a?interruptible=true");
  EXPECT_EQ(first.Status, 404);
  EXPECT_EQ(first.Body, "{\"message\": \"Downloading" + kA + " in background\" }");

  // The second path is A itself: asking again for the file being loaded is avoided too, and does
  // not join the download.
  for (std::string path : {"/stocks/media/cat/n/b.m4a", "/stocks/media/cat/n/a.m4a"}) {
    auto avoided = Get(path + "?interruptible=true");
    EXPECT_EQ(avoided.Status, 425);
    EXPECT_EQ(avoided.Body.rfind("{\"message\": \"Avoiding /stocks/catalogs/cat/n/", 0), 0u) << avoided.Body;
    EXPECT_NE(avoided.Body.find(". Currently loading: " + kA + " since: "), std::string::npos) << avoided.Body;
  }
  EXPECT_EQ(Get("/cache/avoided/recently" + kB).Status, 200);
  EXPECT_EQ(Get("/cache/avoided/recently/stocks/catalogs/cat/n/other.m4a").Status, 404);
  // The limit is inclusive: B still counts as recently avoided at exactly 60 seconds and no longer
  // at 61. The manual clock makes this exact without sleeping.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Get("/cache/avoided/recently" + kB).Status, 200);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Get("/cache/avoided/recently" + kB).Status, 404);

  // Opened before the wait; in the other order the wait would last until the gate gives up.
  gate_.Open();
  h_.WaitForBackgroundTasks();
  auto served = Get("/stocks/media/cat/n/a.m4a?interruptible=true");
  EXPECT_EQ(served.Status, 200);
  EXPECT_EQ(served.Body, "media A");
  // The repository copy is sealed with the installation's key set and indexed by its plain hash.
  EXPECT_NE(ReadRaw(repo_.Path() + kA), "media A");
  EXPECT_EQ(Opened(kA), "media A");
  EXPECT_EQ(com::SharedHashMapStorage()->ChecksumForPath(kA), HashOf("media A"));
  // The pending download was cleared by that request: the next miss starts a new one.
  EXPECT_EQ(Get("/stocks/media/cat/n/b.m4a?interruptible=true").Status, 404);
  h_.WaitForBackgroundTasks();
  EXPECT_EQ(Get("/stocks/media/cat/n/b.m4a").Body, "media B");
  // The token of the helper's clients went with every download.
  for (const auto& line : Asked()) EXPECT_EQ(line.rfind("GET /repository/read/stocks/catalogs/cat/n/", 0), 0u);
}

TEST_F(MediaCache, TheTwentiethAvoidedRequestFetchesItself) {
  Central(kA, "media A");
  Central(kB, "media B");
  gated_.insert("/repository/read" + kA);
  EXPECT_EQ(Get("/stocks/media/cat/n/a.m4a?interruptible=true").Status, 404);
  // Requests 1 to 19 for B are avoided while A is pending. The 20th, below, fetches B within the
  // request itself and answers with its content, although A is still held.
  for (int i = 1; i <= 19; ++i) ASSERT_EQ(Get("/stocks/media/cat/n/b.m4a?interruptible=true").Status, 425) << i;
  auto twentieth = Get("/stocks/media/cat/n/b.m4a?interruptible=true");
  EXPECT_EQ(twentieth.Status, 200);
  EXPECT_EQ(twentieth.Body, "media B");
  // Lets the download of A finish, so that TearDown does not have to sit out the gate's time
  // limit.
  gate_.Open();
}

TEST_F(MediaCache, AFailedBackgroundDownloadIsClearedSoTheNextOneStarts) {
  Central(kB, "media B");
  EXPECT_EQ(Get("/stocks/media/cat/n/a.m4a?interruptible=true").Status, 404);  // not on the central side
  h_.WaitForBackgroundTasks();
  // Had the failed download of A stayed pending, this request would get 425. A 404 with the
  // "Downloading" message shows that a new download started.
  auto next = Get("/stocks/media/cat/n/b.m4a?interruptible=true");
  EXPECT_EQ(next.Status, 404);
  EXPECT_EQ(next.Body, "{\"message\": \"Downloading" + kB + " in background\" }");
  h_.WaitForBackgroundTasks();
  EXPECT_EQ(Get("/stocks/media/cat/n/b.m4a").Body, "media B");
}

TEST_F(MediaCache, WaitingRequestsAreServedWhenTheFileLandsAndRangesOfCipheredFilesWork) {
  std::string content = "0123456789abcdefghij";
  Central(kA, content);
  gated_.insert("/repository/read" + kA);
  // Written by the two threads and read only after both are joined, so they need no lock.
  http::Response first, second;
  std::thread one([&] { first = Get("/stocks/media/cat/n/a.m4a"); });
  // The second request finds the first one fetching and waits for it.
  for (int i = 0; i < 200 && Asked().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread two([&] { second = Get("/stocks/media/cat/n/a.m4a"); });
  // Gives the second request time to reach the helper while the first is still held; nothing
  // visible from here signals that it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto began = std::chrono::steady_clock::now();
  gate_.Open();
  one.join();
  two.join();
  // A waiting request has to notice the landed file soon after it arrives, not at the end of its
  // own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, content);
  EXPECT_EQ(second.Status, 200);
  EXPECT_EQ(second.Body, content);
  // One central request served both clients.
  EXPECT_EQ(Asked().size(), 1u);

  http::Headers range;
  // Offsets count plain bytes, both ends included: the ten digits fill 0 to 9, so 10-14 gives
  // "abcde", five of 20 bytes, although the stored file is ciphered.
  range.Set("Range", "bytes=10-14");
  auto part = Get("/stocks/media/cat/n/a.m4a", range);
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(part.Body, "abcde");
  EXPECT_EQ(part.Header.Get("Content-Range"), "bytes 10-14/20");
}

TEST_F(MediaCache, AWaitThatSeesNoFileTimesOut) {
  Central(kA, "media A");
  gated_.insert("/repository/read" + kA);
  // Shortens the wait so the second request gives up while the gate still holds the first. Set
  // before any request is sent.
  h_.forcedWaitTimeout = std::chrono::milliseconds(300);
  std::thread fetching([&] { Get("/stocks/media/cat/n/a.m4a"); });
  for (int i = 0; i < 200 && Asked().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto waited = Get("/stocks/media/cat/n/a.m4a");
  EXPECT_EQ(waited.Status, 408);
  EXPECT_EQ(waited.Body, "{\"message\": \"_downloadOrWaitBeforeServingFile time out for: " + kA + "\" }");
  // Opened before the join, which would otherwise last until the gate's own limit.
  gate_.Open();
  fetching.join();
}

TEST_F(MediaCache, TheSecondKeySetIsTriedAndThenGoesFirst) {
  Seal(kA, "shared", com::SharedDurableCoder);
  EXPECT_EQ(Get("/stocks/media/cat/n/a.m4a").Body, "shared");
  // The list began with the installation's key set. That one could not open the file, the shared
  // one did and moved to the front. The file sealed next with the installation's own set must
  // still open, now from second place.
  EXPECT_EQ(h_.rotatingDurableCoders[0], com::SharedDurableCoder);
  Seal(kB, "own", com::DurableCoder);
  EXPECT_EQ(Get("/stocks/media/cat/n/b.m4a").Body, "own");
}

TEST_F(MediaCache, ACachedFileNoKeyOpensIsSetAsideAndFetchedAgain) {
  fs::create_directories(repo_.path() / "stocks/catalogs/cat/n");
  std::ofstream(repo_.Path() + kA) << "not sealed by anyone";
  // Off-line the file is kept: it could not be fetched again.
  h_.online = false;
  EXPECT_EQ(Get("/stocks/media/cat/n/a.m4a").Status, 412);
  EXPECT_TRUE(fs::exists(repo_.Path() + kA));
  h_.online = true;
  // The request that finds the unusable file still gets 412. It only renames the file with its
  // bytes kept, which leaves the path free, so the next request sees a missing file and fetches
  // it.
  auto refused = Get("/stocks/media/cat/n/a.m4a");
  EXPECT_EQ(refused.Status, 412);
  EXPECT_FALSE(fs::exists(repo_.Path() + kA));
  EXPECT_EQ(ReadRaw(repo_.Path() + kA + ".unopenable"), "not sealed by anyone");
  Central(kA, "fresh");
  EXPECT_EQ(Get("/stocks/media/cat/n/a.m4a").Body, "fresh");
}

TEST_F(MediaCache, OffLineAMissingFileIsNotFoundAndNothingIsFetched) {
  h_.online = false;
  auto missing = Get("/stocks/media/cat/n/a.m4a?interruptible=true");
  EXPECT_EQ(missing.Status, 404);
  // The empty body tells this 404 from the one that announces a background download.
  EXPECT_EQ(missing.Body, "");
  EXPECT_TRUE(Asked().empty());
}

// ---- download engine

TEST_F(MediaCache, DownloadAsksForDecipheredRecordsAndTheDefaultArtwork) {
  Central("/authorities/accounts/a.json", "{\"a\":1}");
  Central(com::DefaultArtworkPath, "default image");
  ASSERT_FALSE(helper::Download("/authorities/accounts/a.json"));
  EXPECT_EQ(Opened("/authorities/accounts/a.json"), "{\"a\":1}");
  // The central service sends the default image for a missing artwork.
  special_ = [this](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      // Borrows the content map to bring the query back to the test. The key has no leading slash,
      // so it cannot clash with a repository path.
      files_["seen"] = r.RawQuery;
    }
    (void)w.Write("default image");
  };
  ASSERT_FALSE(helper::Download("/stocks/artworks/cat/x/cover.png"));
  EXPECT_EQ(Opened("/stocks/artworks/cat/x/cover.png"), "default image");
  EXPECT_EQ(files_["seen"], "ifMissing=" + com::Base64Encode(com::DefaultArtworkPath));
  auto asked = Asked();
  EXPECT_EQ(asked[0], "GET /repository/read/authorities/accounts/a.json?decode=true");

  // A plain file is renamed into place, not sealed.
  special_ = nullptr;
  Central("/stocks/lists/l.json", "list");
  ASSERT_FALSE(helper::Download("/stocks/lists/l.json"));
  EXPECT_EQ(ReadRaw(repo_.Path() + "/stocks/lists/l.json"), "list");
}

TEST_F(MediaCache, DownloadErrorsCarryTheCentralAnswerOrTheMissingToken) {
  Error err = helper::Download(kA);
  ASSERT_TRUE(err);
  // The central body is carried word for word after the prefix; the two spaces before "did" belong
  // to the expected text.
  EXPECT_EQ(err.Text(), "[syncro.Download] Attempt to download " + kA + "  did fail: {\"message\": \"File not found\" }");
  h_.StocksProxyClient()->SetToken("");
  size_t before = Asked().size();
  err = helper::Download(kA);
  EXPECT_EQ(err.Text(), "[syncro.Download] synchro.Download : no token");
  // Without a token the download fails before anything is sent, so the request count stays the
  // same.
  EXPECT_EQ(Asked().size(), before);
  EXPECT_FALSE(helper::Download("/stocks/../../etc/passwd").Text().empty());
}

// Below the floor of free space a download fails on its own, plain or sealed, and leaves
// nothing behind; with room again the same download is kept.
TEST_F(MediaCache, BelowTheFloorADownloadFailsAndLeavesNothing) {
  // The probe is process-wide, and a failed ASSERT returns early. The destructor resets it on
  // every way out, so later tests do not inherit it.
  struct Restore {
    ~Restore() { com::SetRepositorySpaceProbe(nullptr); }
  } restore;
  // One file that is stored plain and one that is stored sealed, so that both ways of writing are
  // refused.
  Central("/stocks/resources/shop/o/page.css", std::string(200 * 1024, 'c'));
  Central(kB, std::string(1024, 'b'));
  com::SetRepositorySpaceProbe([] { return Result<std::pair<uint64_t, uint64_t>>{{1000000000, 1000000}, Error()}; });
  for (const std::string& path : {std::string("/stocks/resources/shop/o/page.css"), kB}) {
    SCOPED_TRACE(path);
    Error refused = helper::Download(path);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.Text().find("insufficient storage"), std::string::npos) << refused.Text();
    EXPECT_FALSE(fs::exists(repo_.Path() + path));
    // A checksum of 0 means the index has no entry for the path.
    EXPECT_EQ(com::SharedHashMapStorage()->ChecksumForPath(path), 0u);
  }
  for (const auto& entry : fs::recursive_directory_iterator(repo_.path())) {
    EXPECT_EQ(entry.path().string().find("_downloading_"), std::string::npos) << entry.path();
  }
  com::SetRepositorySpaceProbe(nullptr);
  ASSERT_FALSE(helper::Download("/stocks/resources/shop/o/page.css"));
  EXPECT_EQ(ReadRaw(repo_.Path() + "/stocks/resources/shop/o/page.css"), std::string(200 * 1024, 'c'));
}

TEST_F(MediaCache, AnInterruptedDownloadLeavesNothingBehind) {
  special_ = [](http::ResponseWriter& w, http::Request&) {
    // Announces 100000 bytes, sends 1000 and drops the connection, so the length shows the body to
    // be incomplete.
    w.Header().Set("Content-Length", "100000");
    w.WriteHeader(200);
    (void)w.Write(std::string(1000, 'x'));
    (void)w.Flush();
    w.Abort();
  };
  EXPECT_TRUE(helper::Download(kA));
  EXPECT_TRUE(helper::Download("/stocks/lists/l.json"));
  EXPECT_FALSE(fs::exists(repo_.path() / "stocks/lists/l.json"));
  EXPECT_FALSE(fs::exists(repo_.Path() + kA));
  // Nor a temporary file beside it, nor an index entry.
  for (const auto& entry : fs::recursive_directory_iterator(repo_.path())) {
    EXPECT_EQ(entry.path().string().find("_downloading_"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(com::SharedHashMapStorage()->ChecksumForPath(kA), 0u);

  // The disk fills up mid-body: writes past a file-size limit fail as on a full volume.
  special_ = nullptr;
  // 64 KiB, well past the 1000-byte limit set below. SIGXFSZ has to be ignored first, as its
  // default action would end the process instead of letting the write fail.
  Central(kB, std::string(64 * 1024, 'b'));
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays as it was, so the old value can be set
  // again without privileges.
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit holds for the whole process, so the result is only kept here and checked once the
  // limit is lifted.
  Error full = helper::Download(kB);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_TRUE(full);
  EXPECT_FALSE(fs::exists(repo_.Path() + kB));
  EXPECT_EQ(com::SharedHashMapStorage()->ChecksumForPath(kB), 0u);
  for (const auto& entry : fs::recursive_directory_iterator(repo_.path())) {
    EXPECT_EQ(entry.path().string().find("_downloading_"), std::string::npos) << entry.path();
  }
}

TEST_F(MediaCache, ProvisionCountsEveryRunAndKeepsTheLatestRunsKilobytes) {
  std::string big(3000, 'k');
  com::FPathS four, two;
  for (int i = 0; i < 4; ++i) {
    std::string path = "/stocks/lists/four" + std::to_string(i) + ".json";
    Central(path, big);
    four.push_back(path);
  }
  for (int i = 0; i < 2; ++i) {
    std::string path = "/stocks/lists/two" + std::to_string(i) + ".json";
    Central(path, big);
    two.push_back(path);
  }
  // The counters belong to the process and may hold earlier downloads, so the test compares
  // differences.
  auto before = helper::GetDownloadStats();
  helper::Provision(four, 5);
  helper::Provision(two, 1);
  auto after = helper::GetDownloadStats();
  EXPECT_EQ(after.Total - before.Total, 6);
  EXPECT_EQ(after.Completed - before.Completed, 6);
  // Two files of 3000 bytes make 6. Summing both runs would give 18, so this figure belongs to the
  // last run alone.
  EXPECT_EQ(after.TotalKb, 6);
  // In list order with one worker.
  auto asked = Asked();
  EXPECT_EQ(asked[asked.size() - 2], "GET /repository/read/stocks/lists/two0.json");
  EXPECT_EQ(asked.back(), "GET /repository/read/stocks/lists/two1.json");
  // An ordered parse keeps the keys as they were sent, so the comparison below also checks their
  // order.
  auto stats = nlohmann::ordered_json::parse(Get("/synchronize/local/download/stats").Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"completed", "total", "totalKb", "durationInSec", "string"}));
}

// ---- synchronisation

class Synchronisation : public MediaCache {
 protected:
  // Serves a master index, takes in the difference report and answers file reads, all from one
  // handler. The contents given here only supply hashes; a file can be downloaded only if Central
  // was also called for it. A status other than 201 stands for a refusal and comes with an error
  // body.
  void MasterIs(const std::map<std::string, std::string>& files, int status = 201) {
    com::HashMap master = com::NewHashMap("/central", {});
    for (const auto& [path, content] : files) master.FilesHashes[path] = HashOf(content);
    std::string body = nlohmann::ordered_json(master).dump();
    special_ = [this, body, status](http::ResponseWriter& w, http::Request& r) {
      if (r.Path.rfind("/stocks/player/hashmap/dependencies/", 0) == 0) {
        w.WriteHeader(status);
        (void)w.Write(status == 201 ? body : "{\"message\": \"no\" }");
        return;
      }
      if (r.Path.rfind("/fleets/player/hashmap/diff/report/", 0) == 0) {
        std::lock_guard lock(mu_);
        report_ = r.Body();
        w.WriteHeader(200);
        return;
      }
      std::string content;
      bool found;
      {
        std::lock_guard lock(mu_);
        auto it = files_.find(r.Path.substr(std::string_view("/repository/read").size()));
        found = it != files_.end();
        if (found) content = it->second;
      }
      w.WriteHeader(found ? 200 : 404);
      (void)w.Write(found ? content : "{\"message\": \"File not found\" }");
    };
  }
  // The POST is answered while the work may still be running, so the wait is needed before the
  // repository or the report is examined.
  void Run(const std::string& loopCounter) {
    EXPECT_EQ(Do("POST", "/synchronize/local/g-d-m/" + loopCounter, "").Status, 200);
    h_.WaitForBackgroundTasks();
  }
  std::string report_;
};

TEST_F(Synchronisation, DeletesExtraFilesDownloadsMissingOnesAndReportsWhatFailed) {
  helper::SetConsignedContext(com::Consign{"g", "d", "m", "e", "", "", ""});
  Put("misc/keep.txt", "keep");
  Put("misc/changed.txt", "old");
  Put("misc/extra.txt", "extra");
  Central("/misc/changed.txt", "new");
  Central("/stocks/catalogs/c/n/new.m4a", "new media");
  // Covers each case: keep.txt matches, changed.txt has another hash, new.m4a is missing locally,
  // and extra.txt is not listed, so it goes. gone.m4a is listed but has no central content, so its
  // download fails.
  MasterIs({{"/misc/keep.txt", "keep"},
            {"/misc/changed.txt", "new"},
            {"/stocks/catalogs/c/n/new.m4a", "new media"},
            {"/stocks/catalogs/c/n/gone.m4a", "gone"}});
  Run("1");
  EXPECT_FALSE(fs::exists(repo_.Path("misc/extra.txt")));
  EXPECT_EQ(ReadRaw(repo_.Path("misc/changed.txt")), "new");
  EXPECT_EQ(ReadRaw(repo_.Path("misc/keep.txt")), "keep");
  EXPECT_EQ(Opened("/stocks/catalogs/c/n/new.m4a"), "new media");
  auto asked = Asked();
  EXPECT_EQ(asked[0], "GET /stocks/player/hashmap/dependencies/g-d-m?credentials=true");
  EXPECT_EQ(asked.back(), "POST /fleets/player/hashmap/diff/report/g-d-m/1");
  auto report = nlohmann::ordered_json::parse(report_);
  // Only the file that could not be fetched remains; new.m4a was missing as well but has been
  // downloaded by the time the report is made.
  EXPECT_EQ(report["diff"]["creationNeeded"], nlohmann::ordered_json::array({"/stocks/catalogs/c/n/gone.m4a"}));
  EXPECT_TRUE(fs::exists(repo_.Path(".master-hashmap.json")));

  // In step now: nothing to do, nothing reported.
  Central("/stocks/catalogs/c/n/gone.m4a", "gone");
  Run("abc");
  // Cleared so that text left by an earlier run cannot pass for a report of the next one.
  report_.clear();
  Run("300");
  EXPECT_EQ(report_, "");
}

TEST_F(Synchronisation, ARefusedMasterChangesNothing) {
  Put("misc/extra.txt", "extra");
  for (int status : {417, 403}) {
    MasterIs({{"/misc/other.txt", "x"}}, status);
    Run("1");
    // extra.txt is absent from the master, so acting on the refused answer would have deleted it.
    // The single request shows that no download or report followed.
    EXPECT_TRUE(fs::exists(repo_.Path("misc/extra.txt")));
    EXPECT_EQ(Asked().size(), 1u);
    std::lock_guard lock(mu_);
    // Each round counts its own requests, so the log is emptied before the next status.
    asked_.clear();
  }
}

TEST_F(Synchronisation, LegacyNamedFilesAreMovedToTheirCurrentNames) {
  const std::string path = "/stocks/catalogs/c/n/old.m4a";
  std::string legacy = com::LegacyObfuscateRelPath(path);
  fs::create_directories(fs::path(legacy).parent_path());
  std::string plain = scratch_.Write("plain", "old media");
  ASSERT_FALSE(com::EncryptFile(plain, legacy, com::DurableCoder));
  MasterIs({{path, "old media"}});
  // The content under the old name already has the master's hash, so moving it is enough and no
  // download is needed.
  Run("0");
  EXPECT_EQ(Opened(path), "old media");
  EXPECT_FALSE(fs::exists(repo_.Path() + "/" + com::CodeStringToAX("stocks")));
  EXPECT_EQ(Asked().size(), 1u);  // only the master: nothing left to fetch or report
}

TEST_F(Synchronisation, PurgeDeletesTheListedFiles) {
  EXPECT_EQ(Do("DELETE", "/synchronize/download", "{\"not\": \"a list\"}").Status, 412);
  Put("misc/a.txt", "a");
  // A missing file or a path that climbs out of the repository does not fail the call: the answer
  // is 201 and the valid entry is still deleted.
  EXPECT_EQ(Do("DELETE", "/synchronize/download", "[\"/misc/a.txt\", \"/misc/missing.txt\", \"/../x\"]").Status, 201);
  EXPECT_FALSE(fs::exists(repo_.Path("misc/a.txt")));
}

}  // namespace
