// The local helper run as the real binary, talking to it over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel/shell_acknowledgement.h"
#include "com/core/coder.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"
#include "http/client.h"
#include "http/server.h"
#include "support/helper_process.h"
#include "support/run_program.h"
#include "support/refused_port.h"

namespace fs = std::filesystem;
using zelvoh::testing::LogMessages;
using zelvoh::testing::RunProgram;

namespace {

// Program path used as the first argument of each launch, by Layout::Args for the helper and
// spelled out in the daemon tests.
const std::string kBin = zelvoh::testing::ZelvohBinary();
// 88 hexadecimal digits, the same shape the first test demands of the generated key files. The
// daemon test also builds its own coder from this string, so what it seals can be opened by the
// process it started.
const std::string kSharedCoder(88, 'a');

using zelvoh::testing::TempDir;

using zelvoh::testing::FreePort;
using zelvoh::testing::HelperProcess;

// Makes a single attempt with no retry, so the helper must already be listening. A transport error
// is recorded as a non-fatal failure and the response is still returned, so the caller's own
// checks run on.
zelvoh::http::Response Get(uint16_t port, const std::string& path, const zelvoh::http::Headers& headers = {}) {
  zelvoh::http::ClientRequest request;
  request.Url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.Header = headers;
  // Redirects stay unfollowed so that callers can check the 303 status and the Location header
  // themselves.
  request.FollowRedirects = false;
  auto [response, err] = zelvoh::http::Perform(std::move(request));
  EXPECT_FALSE(err) << err.Text();
  return response;
}

using zelvoh::testing::ReadRaw;

// The helper listens before its start-up reads the repository: it serves once "/version"
// answers.
bool WaitServing(uint16_t port) {
  // Up to 600 probes with a 50 ms pause after each failure, so the pauses alone allow 30 seconds
  // before giving up.
  for (int i = 0; i < 600; i++) {
    zelvoh::http::ClientRequest probe;
    probe.Url = "http://127.0.0.1:" + std::to_string(port) + "/version";
    // A probe may connect while start-up is still reading the repository; the long timeout lets it
    // wait for its answer.
    probe.Timeout = std::chrono::seconds(30);
    // Only the transport error is looked at: an answer with any status counts as serving.
    if (!zelvoh::http::Perform(std::move(probe)).second) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Private directories and a port for one helper run. tmp is declared first because conf and repo
// are derived from it. Neither directory is created here, so a test decides whether the helper
// meets a fresh start or prepared files. Declare the Layout before its HelperProcess, so that the
// directory outlives the process object.
struct Layout {
  TempDir tmp;
  fs::path conf = tmp.path() / "conf";
  fs::path repo = tmp.path() / "repository";
  // Left mutable so that a test can make two layouts share one port.
  uint16_t port = FreePort();
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {kBin, "-conf", conf.string(), "-repository", repo.string(), "-port",
                                      std::to_string(port), "-hosts", "127.0.0.1,localhost"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Returns a fresh map, which tests alter to blank or add one setting. HOME points into the
  // temporary directory, so files the helper places under it stay out of the real home.
  std::map<std::string, std::string> Env() const {
    return {{"ZELVOH_SHARED_DURABLE_CODER", kSharedCoder}, {"HOME", tmp.path().string()}};
  }
};

TEST(HelperProcess, FreshStartOffLineCreatesKeysServesAndDiesOnKillWord) {
  Layout l;
  HelperProcess p(l.Args({"-off-line"}), l.Env());
  ASSERT_TRUE(p.WaitFor("HTTP server is listening")) << p.err;
  ASSERT_TRUE(WaitServing(l.port)) << p.err;
  // This text belongs to the last start-up line checked below; waiting for it means the log holds
  // the whole sequence before it is parsed.
  ASSERT_TRUE(p.WaitFor("Helper does not have any member")) << p.err;

  // Key files: 88 lower-case hexadecimal characters, readable by their owner only.
  EXPECT_EQ(fs::status(l.conf).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {".coder.durable", ".coder", ".coder.previous"}) {
    std::string text = ReadRaw(l.conf / name);
    // regex_match must cover the whole text, so even a trailing newline after the 88 characters
    // would fail.
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{88}"))) << name << ": " << text;
    // The mask keeps the nine permission bits, so the file mode must be exactly 0600.
    EXPECT_EQ(fs::status(l.conf / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Exactly the three key files: nothing else may be left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(l.conf), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::is_directory(l.repo));

  // Start-up lines, in order.
  auto lines = LogMessages(p.err);
  // The port is taken before the repository is read.
  std::vector<std::string> wanted = {"Creating the coders.", "HTTP server is listening: 127.0.0.1:" + std::to_string(l.port),
                                     "Starting \"zelvo\" offline mode: true", "## preflight",
                                     "Proceeding to Preflight controls and preparation (helperMode: true)",
                                     "[OFFLINE ⛔️ Helper does not have any member ☠️💀☠️💀☠️💀️]"};
  // Ordered subsequence check: the index moves on only when the next wanted line appears, so other
  // lines may stand in between. A line that comes too early is not counted, and the index then
  // stays below 6.
  size_t at = 0;
  for (const auto& line : lines) {
    if (at < wanted.size() && line == wanted[at]) at++;
  }
  EXPECT_EQ(at, wanted.size()) << p.err;
  // Every line, the HTTP layer's included, carries the logger's date and time.
  {
    std::istringstream raw(p.err);
    const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
    for (std::string line; std::getline(raw, line);) EXPECT_TRUE(std::regex_match(line, prefix)) << line;
  }

  // Bodies are compared byte for byte, down to the space before the closing brace in the 410
  // answers.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/cache/x", 410, "{\"message\": \"Endpoints \\\"/cache/\\\" are disabled\" }"},
      {"/synchronize/local/download/stats", 410,
       "{\"message\": \"Endpoints \\\"/synchronize/\\\" are disabled\" }"},
      {"/version", 200, "{\"version\":\"1.3.1-r\"}"},
      {"/reachable", 200, ""},
  };
  for (const auto& c : cases) {
    auto response = Get(l.port, c.path);
    EXPECT_EQ(response.Status, c.status) << c.path;
    EXPECT_EQ(response.Body, c.body) << c.path;
    EXPECT_EQ(response.Header.Get("Cache-Control"), "no-cache, private, max-age=0") << c.path;
  }
  // The site root, the sign-out and the installation guide are pages off-line: a visitor
  // without a token is sent to sign in, and the sign-out clears the cookie.
  for (const char* path : {"/", "/installation/windows"}) {
    auto toSignIn = Get(l.port, path);
    EXPECT_EQ(toSignIn.Status, 303) << path;
    EXPECT_NE(toSignIn.Header.Get("Location").find("/connect/"), std::string::npos) << path;
  }
  auto signedOut = Get(l.port, "/disconnect");
  EXPECT_EQ(signedOut.Status, 303);
  // rfind with position 0 is a prefix test: the cookie value must be empty, while the attributes
  // after the semicolon are left open.
  EXPECT_EQ(signedOut.Header.Get("Set-Cookie").rfind("zelvo-token=;", 0), 0u) << signedOut.Header.Get("Set-Cookie");
  auto redirect = Get(l.port, "/reachable/");
  // Integer division accepts any 3xx status, for example 301 / 100 = 3.
  EXPECT_EQ(redirect.Status / 100, 3);
  EXPECT_EQ(redirect.Header.Get("Location"), "/reachable");

  // Local-only routes refuse other hosts and origins.
  zelvoh::http::Headers foreignHost;
  foreignHost.Set("Host", "evil.example:" + std::to_string(l.port));
  EXPECT_EQ(Get(l.port, "/locally/flavour", foreignHost).Status, 403);
  zelvoh::http::Headers foreignOrigin;
  // The Host header is left at its default here, which isolates the Origin check.
  foreignOrigin.Set("Origin", "http://evil.example");
  EXPECT_EQ(Get(l.port, "/locally/flavour", foreignOrigin).Status, 403);
  zelvoh::http::Headers localOrigin;
  localOrigin.Set("Origin", "http://localhost:3000");
  // Port 3000 is not the helper's port, so a local origin is accepted by its host. Only the
  // absence of a 403 is required; the route's own answer is not pinned.
  EXPECT_NE(Get(l.port, "/locally/flavour", localOrigin).Status, 403);

  // Near misses of the kill word do nothing.
  p.Send("SHUKBP \nshukbp\n");
  EXPECT_EQ(Get(l.port, "/reachable").Status, 200);
  p.Send("SHUKBP\n");
  // Ending on the kill word gives exit status 1, not 0.
  EXPECT_EQ(p.Wait(), 1);
}

// The kill word arrives on standard input, so end of file there must not be taken as a reason to
// stop. The helper is then ended over HTTP instead.
TEST(HelperProcess, ServesOnAfterStandardInputClosesAndStopsSoftly) {
  Layout l;
  HelperProcess p(l.Args({"-off-line"}), l.Env());
  ASSERT_TRUE(p.WaitFor("HTTP server is listening")) << p.err;
  p.CloseStdin();
  zelvoh::http::Response reachable;
  // Up to 100 tries, 50 ms apart. Transport errors are ignored because only a 200 ends the loop
  // early, and the check after it reports a helper that never answered.
  for (int i = 0; i < 100 && reachable.Status != 200; i++) {
    zelvoh::http::ClientRequest probe;
    probe.Url = "http://127.0.0.1:" + std::to_string(l.port) + "/reachable";
    reachable = zelvoh::http::Perform(std::move(probe)).first;
    if (reachable.Status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(reachable.Status, 200);
  zelvoh::http::ClientRequest stop;
  stop.Method = "POST";
  stop.Url = "http://localhost:" + std::to_string(l.port) + "/locally/kill/me/softly";
  stop.Header.Set("X-Requested-With", "zelvoh-player");
  auto [answer, err] = zelvoh::http::Perform(std::move(stop));
  EXPECT_FALSE(err) << err.Text();
  // The 201 must reach the client before the process goes down, so the helper answers first and
  // ends afterwards.
  EXPECT_EQ(answer.Status, 201);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.err.find("Killed Softly."), std::string::npos) << p.err;
}

// What the project ships for a fresh repository is all a first start reads: no string
// bundle is missing.
TEST(HelperProcess, AFreshlySeededRepositoryStartsWithoutLoadingErrors) {
  Layout l;
  // The source directory macro is a string literal joined to the script path at compile time.
  // Seeding has to finish before the helper starts, since start-up reads the repository.
  auto seeded = RunProgram({"/bin/bash", ZELVOH_SOURCE_DIR "/scripts/seed-repository.sh", l.repo.string()});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  HelperProcess p(l.Args({"-off-line"}), l.Env());
  ASSERT_TRUE(p.WaitFor("HTTP server is listening")) << p.err;
  // Listening comes before the repository is read. Sending the kill word without this wait could
  // end the helper before loading errors were logged, and the absence checks below would prove
  // nothing.
  ASSERT_TRUE(WaitServing(l.port)) << p.err;
  p.Send("SHUKBP\n");
  EXPECT_EQ(p.Wait(), 1);
  // Shows that start-up got as far as the preflight, which gives the two absence checks their
  // meaning.
  EXPECT_NE(p.err.find("## preflight"), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("Error while loading"), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("Duplicated key"), std::string::npos) << p.err;
}

// A second helper on a port in use stops at the bind: it never says it listens and never
// reads or writes the repository.
TEST(HelperProcess, APortInUseStopsTheStartBeforeTheRepository) {
  Layout first;
  HelperProcess running(first.Args({"-off-line"}), first.Env());
  ASSERT_TRUE(running.WaitFor("HTTP server is listening")) << running.err;
  // Its own directories with only the port shared, so the port is the one thing the two helpers
  // can clash over.
  Layout second;
  second.port = first.port;
  auto run = RunProgram(second.Args({"-off-line"}), second.Env());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("bind: Address already in use"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("HTTP server is listening"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("## preflight"), std::string::npos) << run.err;
  // Layout never creates this directory, while a complete start does, as the first test shows.
  EXPECT_FALSE(fs::exists(second.repo));
  running.Send("SHUKBP\n");
  // The first helper still obeys the kill word, so the failed start did not bring it down.
  EXPECT_EQ(running.Wait(), 1);
}

// Keys are generated only when the directory itself is absent. An existing directory without them
// is an error, and it must stay empty rather than be filled with new keys.
TEST(HelperProcess, ExistingConfWithoutCoderIsFatal) {
  Layout l;
  fs::create_directories(l.conf);
  auto run = RunProgram(l.Args({"-off-line"}), l.Env());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("⛔️ Invalid coder: "), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(l.conf));
}

TEST(HelperProcess, ConfWithoutPreviousKeyNamesIt) {
  Layout l;
  fs::create_directories(l.conf);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the helper starts. The value is well formed, so the complaint falls on the
  // previous key.
  std::ofstream(l.conf / ".coder") << std::string(88, 'b');
  auto run = RunProgram(l.Args({"-off-line"}), l.Env());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("⛔️ Invalid coder: PreviousCoder"), std::string::npos) << run.err;
}

TEST(HelperProcess, MissingSharedKeySetIsFatal) {
  Layout l;
  auto env = l.Env();
  // The variable is present but empty, and that must be refused like an unusable key set.
  env["ZELVOH_SHARED_DURABLE_CODER"] = "";
  auto run = RunProgram(l.Args({"-off-line"}), env);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("⛔️ MustLoadSharedDurableCoder: "), std::string::npos) << run.err;
}

TEST(HelperProcess, OnlineWithoutCentralAddressStopsNamingTheSetting) {
  Layout l;
  auto env = l.Env();
  env["ZELVOH_MAIN_HOST"] = "";
  // No "-off-line" and no "-proxy" here, so the blank host setting is what stops the start, before
  // the port is announced.
  auto run = RunProgram(l.Args(), env);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing central service address: set the deployment setting MAIN_HOST"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("HTTP server is listening"), std::string::npos) << run.err;
  // Off-line needs no address.
  HelperProcess p(l.Args({"-off-line"}), env);
  // Same environment as the failed run, with only the off-line flag added.
  EXPECT_TRUE(p.WaitFor("HTTP server is listening")) << p.err;
}

TEST(HelperProcess, OnlineForwardsToTheCentralServiceAndAnswers502WhenItIsDown) {
  // Guards the recorded request, written by the server's handler and read by the test thread.
  std::mutex mu;
  std::string seen;
  zelvoh::http::Server central([&](zelvoh::http::ResponseWriter& w, zelvoh::http::Request& r) {
    std::string body = r.Body();
    {
      std::lock_guard lock(mu);
      seen = r.Method + " " + r.Path + "?" + r.RawQuery + " " + r.Header.Get("X-Test") + " " +
             r.Header.Get("X-Forwarded-Proto") + " " + body;
    }
    w.Header().Set("X-Central", "yes");
    w.WriteHeader(201);
    (void)w.Write("central");
  });
  // The helper starts first, so that it does not inherit the central service's listening socket.
  uint16_t centralPort = FreePort();
  std::string centralUrl = "http://127.0.0.1:" + std::to_string(centralPort);
  Layout l;
  HelperProcess p(l.Args({"-proxy", centralUrl, "-stocks-proxy", centralUrl, "-x-forwarded-proto", "http"}),
                  l.Env());
  ASSERT_FALSE(central.Listen("127.0.0.1", centralPort));
  // Serve occupies its own thread until Stop is called, so Stop must come before join or the join
  // would wait forever.
  std::thread serving([&] { central.Serve(); });
  ASSERT_TRUE(p.WaitFor("HTTP server is listening")) << p.err;
  std::fprintf(stderr, "listening\n");
  zelvoh::http::ClientRequest request;
  request.Method = "POST";
  request.Url = "http://127.0.0.1:" + std::to_string(l.port) + "/fleets/x?a=1";
  request.Header.Set("X-Test", "t");
  request.Body = "payload";
  request.Timeout = std::chrono::seconds(20);
  zelvoh::http::Response response;
  for (int i = 0; i < 100; i++) {
    // The request is copied, not moved, so each retry sends the same headers and body. The first
    // answer without a transport error ends the loop, whatever its status.
    auto [r, err] = zelvoh::http::Perform(request);
    if (!err) {
      response = r;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(response.Status, 201);
  EXPECT_EQ(response.Body, "central");
  EXPECT_EQ(response.Header.Get("X-Central"), "yes");
  {
    std::lock_guard lock(mu);
    // Read in order: method, path, query, X-Test header, the protocol given by
    // "-x-forwarded-proto", and body. Losing any one in forwarding changes the string.
    EXPECT_EQ(seen, "POST /fleets/x?a=1 t http payload");
  }
  central.Stop();
  serving.join();
  EXPECT_EQ(Get(l.port, "/anything").Status, 502);
  p.Send("SHUKBP\n");
  EXPECT_EQ(p.Wait(), 1);
}

TEST(HelperProcess, KillWordOnlineSendsAKillReportThenEnds) {
  std::mutex mu;
  std::vector<std::string> stored;
  zelvoh::http::Server central([&](zelvoh::http::ResponseWriter& w, zelvoh::http::Request& r) {
    std::string body = r.Body();
    // Only proof uploads are recorded; other requests the helper makes on-line just get the 200.
    if (r.Path.rfind("/proofs/store/", 0) == 0) {
      std::lock_guard lock(mu);
      // A report without a category is stored with an empty one, which then fails the comparison
      // at the end.
      stored.push_back(r.Path + " " + nlohmann::json::parse(body).value("category", ""));
    }
    w.WriteHeader(200);
  });
  uint16_t centralPort = FreePort();
  std::string centralUrl = "http://127.0.0.1:" + std::to_string(centralPort);
  Layout l;
  HelperProcess p(l.Args({"-proxy", centralUrl, "-stocks-proxy", centralUrl}), l.Env());
  ASSERT_FALSE(central.Listen("127.0.0.1", centralPort));
  std::thread serving([&] { central.Serve(); });
  ASSERT_TRUE(p.WaitFor("HTTP server is listening")) << p.err;
  // The central clients are set up once the start-up is done.
  ASSERT_TRUE(WaitServing(l.port)) << p.err;
  p.Send("SHUKBP\n");
  // The helper has to end before the central service is stopped, because the report is sent on the
  // way out.
  EXPECT_EQ(p.Wait(), 1);
  central.Stop();
  serving.join();
  std::lock_guard lock(mu);
  // The whole vector is compared, so exactly one report must arrive: the path, a space, then the
  // category "kill".
  EXPECT_EQ(stored, std::vector<std::string>{"/proofs/store/kill/NoUID/NoUID kill"});
}

// The device daemon as the real binary: it serves its routes on the port it is given,
// for this machine only, and the scripts it runs do not hold its sockets.
TEST(HelperProcess, DaemonServesOnItsPortForThisMachineOnly) {
  TempDir tmp;
  uint16_t port = FreePort();
  // The daemon takes its port from the environment, where the helper takes it from "-port".
  HelperProcess p({kBin, "daemon"}, {{"ZELVOH_SHARED_DURABLE_CODER", kSharedCoder},
                                     {"ZELVOH_DAEMON_PORT", std::to_string(port)},
                                     {"HOME", tmp.path().string()}});
  ASSERT_TRUE(p.WaitFor("HTTP server is listening")) << p.err;
  // Retries transport errors up to 100 times, so it also covers the moment before the daemon
  // answers. Any HTTP status is returned as it is, including refusals.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& host) {
    zelvoh::http::ClientRequest request;
    request.Method = method;
    request.Url = "http://localhost:" + std::to_string(port) + path;
    // The Host header is set apart from the URL, so a request can connect to localhost while
    // naming another machine.
    request.Header.Set("Host", host);
    request.Body = body;
    request.Timeout = std::chrono::seconds(20);
    for (int i = 0; i < 100; i++) {
      auto [response, err] = zelvoh::http::Perform(request);
      if (!err) return response;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no answer from the daemon";
    // The failure above is non-fatal and the lambda must still return something, so the caller
    // gets a default response.
    return zelvoh::http::Response{};
  };
  const std::string local = "localhost:" + std::to_string(port);
  EXPECT_EQ(send("GET", "/reachable", "", local).Status, 200);
  // Same route and port as the request before it; only the host name differs.
  EXPECT_EQ(send("GET", "/reachable", "", "rebound.example:" + std::to_string(port)).Status, 403);

  auto [coder, coderErr] = zelvoh::com::CoderFrom(kSharedCoder);
  ASSERT_FALSE(coderErr);
  // The script lists its own shell's open descriptors, where a socket shows as a link starting
  // with "socket:", and counts them. grep -c prints 0 when none match but exits with status 1, so
  // the expected case is also a script with a non-zero exit, and the HTTP answer must still be
  // 200.
  zelvoh::channel::CommandBody command{{}, "for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c socket:"};
  auto [sealed, sealErr] = coder.EncryptJsonBtoaString(command);
  ASSERT_FALSE(sealErr);
  // Acknowledgements go to a loopback port where nothing listens: they fail, the answer stands.
  zelvoh::testing::RefusedPort nowhere;
  std::string helperServer = zelvoh::com::Btoa(nowhere.Url());
  // The encoded address is one path segment below. Base64 may contain a slash, which would split
  // it and change the route.
  ASSERT_EQ(helperServer.find('/'), std::string::npos);
  auto run = send("PUT", "/execute/shell/commands/" + helperServer + "/g-d-m/tok/caller", sealed, local);
  ASSERT_EQ(run.Status, 200) << run.Body;
  // The count arrives with the newline grep prints: "0\n" means no socket was inherited.
  EXPECT_EQ(nlohmann::json::parse(run.Body)["stdout"], "0\n") << run.Body;
  // Waits until the run has been logged, so the check that the script's text is absent looks at
  // the relevant output.
  ASSERT_TRUE(p.WaitFor("Script stderr:")) << p.err;
  EXPECT_EQ(p.err.find("readlink"), std::string::npos) << "the script's text is not logged: " << p.err;
}

// The value is neither hexadecimal nor 88 characters long. The daemon must stop with the same
// message and status as the helper does for an empty one.
TEST(HelperProcess, DaemonWithoutTheSharedKeySetStops) {
  auto run = RunProgram({kBin, "daemon"}, {{"ZELVOH_SHARED_DURABLE_CODER", "not a key set"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("⛔️ MustLoadSharedDurableCoder: "), std::string::npos) << run.err;
}

}  // namespace
