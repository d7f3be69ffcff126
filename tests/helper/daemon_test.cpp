// The device daemon served on loopback, with stand-in "mount", "dpkg", "rauc" and
// "shutdown" programs first on PATH (they record their arguments; the real ones never
// run) and a small peer server in place of the helper and the central service.
#include "helper/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "channel/flavour.h"
#include "channel/shell_acknowledgement.h"
#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/encoding.h"
#include "com/core/exec.h"
#include "fleets/shell_commands.h"
#include "http/support.h"
#include "helper/daemon_package.h"
#include "helper/daemon_peer.h"
#include "http/client.h"
#include "http/http_server.h"
#include "http/response_recorder.h"
#include "support/temp_dir.h"
#include "support/refused_port.h"

namespace fs = std::filesystem;
using namespace zelvoh;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

using zelvoh::testing::ReadRaw;

// The stream is a temporary, so it is flushed and closed before the call returns, and a program
// started next reads the whole text. An existing file is replaced, not extended.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Cuts the text at each newline and drops the newline itself. A final newline adds no empty last
// entry, so "a\nb\n" gives {"a", "b"}, while an empty line in the middle is kept: "a\n\nb" gives
// three entries. Empty text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without its newline still counts. With end at the text's size, start then
    // becomes size + 1 and the loop ends.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A liveness wait, generous so that a loaded machine (sanitizers, parallel tests) does
// not fail it for want of time; a condition that holds returns at once.
bool EventuallyTrue(const std::function<bool()>& condition) {
  // 6000 rounds with a sleep of 10 ms make a limit of at least 60 seconds.
  for (int i = 0; i < 6000; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so that a condition which came true during that sleep
  // still counts.
  return condition();
}

// An HTTP server on a loopback port, on its own thread for the life of the object.
class Served {
 public:
  // Serve blocks, so it gets a thread of its own, and the constructor returns once the port is
  // known: a caller can build an address from BoundPort() straight away. The thread's lambda holds
  // "this", so the object has to stay where it was built.
  Served(http::HttpServer& server, http::HandlerFunc handler) : server_(server) {
    thread_ = std::thread([this, handler = std::move(handler)] { server_.Serve(handler); });
    EXPECT_TRUE(EventuallyTrue([&] { return server_.BoundPort() != 0; }));
  }
  // Stop makes Serve return, and join waits for that. Joining first would wait forever, and
  // destroying a thread that was not joined ends the process.
  ~Served() {
    server_.Stop();
    thread_.join();
  }

 private:
  // Not owned: the server has to outlive this object, whose destructor still calls Stop on it.
  http::HttpServer& server_;
  std::thread thread_;
};

// The helper or central service the daemon talks to: it records every request and
// answers with the handler of the test (empty 200 by default).
class Peer {
 public:
  struct Call {
    std::string method, path, query, authorization, contentType, body;
  };
  Peer() {
    // Set before the server starts, since its thread may read the list as soon as it runs.
    server_.Hosts = {"127.0.0.1"};
    served_ = std::make_unique<Served>(server_, [this](http::ResponseWriter& w, http::Request& r) {
      // The handler is copied under the lock and called after the lock is released. A slow answer
      // therefore does not hold up Calls(), and a handler may itself use Calls() or Answer()
      // without a deadlock.
      std::function<void(http::ResponseWriter&, http::Request&)> answer;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is written, so once the daemon has had its answer, the
        // request is already in the list that a test reads.
        calls_.push_back({r.Method, r.Path, r.RawQuery, r.Header.Get("Authorization"), r.Header.Get("Content-Type"),
                          r.Body()});
        answer = answer_;
      }
      if (answer) {
        answer(w, r);
      } else {
        w.WriteHeader(200);
      }
    });
  }
  // Stops the serving thread while the mutex, the list and the handler it uses still exist.
  ~Peer() { served_.reset(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.BoundPort()); }
  // Holds for requests that arrive from now on, and a later call replaces the handler. The lock is
  // needed because the server thread reads answer_ at the same time.
  void Answer(std::function<void(http::ResponseWriter&, http::Request&)> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Returns a copy, which the test can inspect without the lock while further requests arrive.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  http::HttpServer server_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::function<void(http::ResponseWriter&, http::Request&)> answer_;
  // Declared last because it refers to server_ and its handler uses the other members: they must
  // be built before it starts and destroyed after it.
  std::unique_ptr<Served> served_;
};

// Runs a real daemon for each test, in this process, with its folders, programs and shared coder
// pointed at test doubles. Tests talk to it over HTTP through Send and RunShell, then judge it by
// the answer, by the programs that Calls() reports, by the requests the Peer recorded and by what
// is left in the folders.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The coder is a global of the process, so it is kept here and put back in TearDown. The fresh
    // random one serves both sides: RunShell seals with it and the daemon opens with it.
    savedCoder_ = com::SharedDurableCoder;
    com::SharedDurableCoder = com::NewRandomCoder().first;
    root_ = tmp_.path();
    for (const char* folder : {"bin", "scripts", "etc", "packages", "data"}) fs::create_directories(root_ / folder);
    // Each stand-in appends its name and arguments as one line, and fails when a file
    // "<name>.fail" exists. "mount" makes the probe folder writable or not, as a
    // remount would; "dpkg" and "rauc" keep a copy of what they were given.
    std::string record = "echo \"$(basename \"$0\") $*\" >> " + (root_ / "calls").string() + "\n" +
                         "if [ -e " + root_.string() + "/$(basename \"$0\").fail ]; then echo failed >&2; exit 1; fi\n";
    // The daemon calls "mount -o remount,ro /", so "$2" is the mode. Read-only is played by
    // removing the probe folder and read-write by creating it again, which the daemon's own probe
    // then notices. With "mount.fail" present the script exits before this part, so the mode stays
    // as it was.
    Stand("mount", record + "case \"$2\" in remount,ro) rm -rf " + (root_ / "etc").string() +
                       ";; remount,rw) mkdir -p " + (root_ / "etc").string() + ";; esac\n");
    // "$2" is the package path in "dpkg -i <path>". The copy is taken while the program runs, so a
    // test can compare the bytes after the daemon has deleted its download.
    Stand("dpkg", record + "cp \"$2\" " + (root_ / "installed").string() + "\necho dpkg-installed >&2\n");
    Stand("rauc", record + "cp \"$2\" " + (root_ / "installed").string() + "\necho rauc-installed >&2\n");
    Stand("shutdown", record);
    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // setenv that follows.
    savedPath_ = std::getenv("PATH");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + savedPath_).c_str(), 1);

    daemon_ = std::make_unique<helper::Daemon>();
    // The folders are set before the thread starts, so the daemon does not see its default ones
    // while serving.
    daemon_->scriptFolder = (root_ / "scripts").string();
    daemon_->probeFolder = (root_ / "etc").string();
    daemon_->packageFolder = (root_ / "packages").string();
    daemon_->bundleFolder = (root_ / "data").string();
    // A short delay, so that tests waiting for a shutdown call end quickly. Tests that look at the
    // time before the call set a longer one.
    daemon_->powerDelay = 100ms;
    // Port 0 lets the system pick a free port, so tests can run in parallel. The number is read
    // back through BoundPort().
    daemonThread_ = std::thread([this] { daemon_->Serve("127.0.0.1", 0); });
    ASSERT_TRUE(EventuallyTrue([&] { return daemon_->BoundPort() != 0; }));
  }
  void TearDown() override {
    // The order matters: Stop ends Serve, join waits for the thread that uses daemon_, and then
    // the daemon can be destroyed. PATH and the shared coder are restored after that, so the
    // serving thread does not see them change.
    daemon_->Stop();
    daemonThread_.join();
    daemon_.reset();
    ::setenv("PATH", savedPath_.c_str(), 1);
    com::SharedDurableCoder = savedCoder_;
  }

  // Writes an executable shell script into the folder that comes first on PATH. A second call with
  // the same name replaces the script, which is how a test changes the behaviour of one program.
  void Stand(const std::string& name, const std::string& body) {
    fs::path p = root_ / "bin" / name;
    WriteFile(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> Calls() { return Lines(ReadRaw(root_ / "calls")); }

  // Sends one request to the daemon and waits for its answer. Headers given by the caller go out
  // as they are, which lets a test forge Host or Origin. A transport error marks the test as
  // failed but does not stop it, so the returned response may then be empty.
  http::Response Send(const std::string& method, const std::string& path, const std::string& body = "",
                      const http::Headers& headers = {}) {
    http::ClientRequest request;
    request.Method = method;
    request.Url = "http://127.0.0.1:" + std::to_string(daemon_->BoundPort()) + path;
    request.Header = headers;
    // As the player's own calls: a request no web page can send without a preflight.
    if (!request.Header.Has("X-Requested-With")) request.Header.Set("X-Requested-With", "zelvoh-player");
    request.Body = body;
    // The status a test sees has to be the daemon's own, not that of a page it pointed to.
    request.FollowRedirects = false;
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  // The shell route's "HelperServer" segment for the peer. The router matches decoded
  // paths, so a base64 text holding "/" could not be one segment: take a spelling of
  // the same address whose text form has none.
  static std::string HelperServerSegment(const Peer& peer) {
    std::string port = peer.Url().substr(peer.Url().rfind(':'));
    for (std::string base : {peer.Url(), "http://localhost" + port, "HTTP://127.0.0.1" + port}) {
      std::string text = com::Btoa(base);
      if (text.find('/') == std::string::npos) return text;
    }
    ADD_FAILURE() << "no spelling of " << peer.Url() << " fits in one segment";
    return "";
  }

  // Seals the command as encrypted JSON in base64 and puts it to the shell route, as a player
  // would. A default argument is evaluated at each call, so the coder is the random one from SetUp
  // unless a test passes another. The "tok-1" and "caller-9" segments are fixed because tests look
  // for them in the acknowledgement and the log.
  http::Response RunShell(const Peer& peer, const channel::CommandBody& command, const std::string& gidDidMid,
                          const com::Coder& coder = com::SharedDurableCoder) {
    auto [sealed, err] = coder.EncryptJsonBtoaString(command);
    EXPECT_FALSE(err);
    return Send("PUT", "/execute/shell/commands/" + HelperServerSegment(peer) + "/" + gidDidMid + "/tok-1/caller-9",
                sealed);
  }

  // The daemon writes a script to this folder to run it, so an empty folder shows that it cleaned
  // up or wrote none.
  bool NoScriptLeft() { return fs::is_empty(root_ / "scripts"); }

  // Declared before the other members, so the folder is removed after they are gone.
  zelvoh::testing::TempDir tmp_;
  fs::path root_;
  std::string savedPath_;
  com::Coder savedCoder_;
  std::unique_ptr<helper::Daemon> daemon_;
  std::thread daemonThread_;
};

TEST_F(DaemonTest, ShellScriptAnswersItsOutputsAndIsAcknowledged) {
  Peer peer;
  // The argument "b c" holds a space, so "$2" shows whether arguments stay apart on their way to
  // the script. The exit code 3 shows that a failing script is still a successful request: the
  // answer is 200 with the failure in "error".
  auto answer = RunShell(peer, {{"a", "b c"}, "echo \"out $1|$2\"\necho err >&2\nexit 3"}, "g.1.2-d7");
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Json::parse(answer.Body),
            Json::parse(R"({"stdout":"out a|b c\n","stderr":"err\n","error":"exit status 3","args":"a b c"})"));
  EXPECT_TRUE(NoScriptLeft());

  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // Two parts in "Gid-Did-Mid": the member id is "NoUID".
  EXPECT_EQ(calls[0].path, "/fleets/shell/acknowledge/execution/g.1.2-d7-NoUID/caller-9");
  EXPECT_EQ(calls[0].authorization, "tok-1");
  EXPECT_EQ(calls[0].contentType, "application/json");
  auto ack = Json::parse(calls[0].body);
  // Unlike the answer, which joins the arguments into "a b c", the acknowledgement keeps them as a
  // list. The script had no interpreter line, so the text reported is the one that ran, with the
  // line the daemon put before it.
  EXPECT_EQ(ack, Json::parse(R"({"script":"#! /usr/bin/env sh\necho \"out $1|$2\"\necho err >&2\nexit 3",
      "stdout":"out a|b c\n","stderr":"err\n","error":"exit status 3","args":["a","b c"]})"));
  // The plain Json type sorts its keys, so the comparison above cannot see their order. The
  // ordered type keeps the order of the text and shows that "script" was written first.
  EXPECT_EQ(nlohmann::ordered_json::parse(calls[0].body).begin().key(), "script") << calls[0].body;
}

TEST_F(DaemonTest, PatchIsAcknowledgedOnReceptionThenExecution) {
  Peer peer;
  // The "# PatchType=" line makes this a patch: it is acknowledged twice, on the patch routes,
  // with the type as the last segment in place of the caller.
  const std::string script = "#!/bin/sh\n# PatchType=wifi-fix\necho patched";
  auto answer = RunShell(peer, {{}, script}, "g-d-m");
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/fleets/patch/acknowledge/shell/reception/g-d-m/wifi-fix");
  // Sent before the script runs, so the outputs are empty strings. No arguments give an empty
  // list, not null.
  EXPECT_EQ(Json::parse(calls[0].body),
            Json::parse(Json{{"script", script}, {"stdout", ""}, {"stderr", ""}, {"error", ""}, {"args", Json::array()}}
                            .dump()));
  EXPECT_EQ(calls[1].path, "/fleets/patch/acknowledge/shell/execution/g-d-m/wifi-fix");
  auto done = Json::parse(calls[1].body);
  EXPECT_EQ(done["script"], script) << "a script with its own interpreter line is run unchanged";
  EXPECT_EQ(done["stdout"], "patched\n");
}

TEST_F(DaemonTest, TheServicesSheEventRunsAsSent) {
  Peer peer;
  // Puts the coder back even when an ASSERT leaves the test early. TearDown restores just the
  // shared one.
  struct Restore {
    com::Coder saved = com::DurableCoder;
    ~Restore() { com::DurableCoder = saved; }
  } restore;
  com::DurableCoder = com::NewRandomCoder().first;
  // The two texts of the event the service sends to the target's players.
  auto [event, err] = fleets::SealedShellEvent("echo \"$1\"", com::JsonList<std::string>{"from service"}, "tok-9");
  ASSERT_FALSE(err) << err.Text();
  // The event reads: x she ("<body>","<caller>"). For a body AB and a caller C, head is 8
  // characters, so middle is found at 10, and the body is the 10 - 8 = 2 characters from position
  // 8.
  const std::string head = "x she (\"", middle = "\",\"";
  ASSERT_EQ(event.rfind(head, 0), 0u) << event;
  const size_t split = event.find(middle);
  ASSERT_NE(split, std::string::npos);
  const std::string body = event.substr(head.size(), split - head.size());
  // The 2 characters taken off are the closing quote and bracket. In the same example the event
  // has 16 characters, and 16 - 10 - 3 - 2 = 1 is the length of the caller.
  const std::string caller = event.substr(split + middle.size(), event.size() - split - middle.size() - 2);
  auto answer = Send("PUT", "/execute/shell/commands/" + HelperServerSegment(peer) + "/g-d-m/tok-1/" + caller, body);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Json::parse(answer.Body)["stdout"], "from service\n");
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The caller token comes back unread.
  EXPECT_EQ(calls[0].path, "/fleets/shell/acknowledge/execution/g-d-m/" + caller);
}

TEST_F(DaemonTest, WrongSealOrForeignAcknowledgementServerRunsNothing) {
  Peer peer;
  // The script would create this file, so its absence shows that nothing ran. The other refusal
  // tests use the same trick.
  const std::string marker = (root_ / "ran").string();
  channel::CommandBody command{{}, "touch " + marker};
  // Sealed with a coder the daemon does not have, so it cannot be opened, while the rest of the
  // request is in order.
  auto wrongSeal = RunShell(peer, command, "g-d-m", com::NewRandomCoder().first);
  EXPECT_EQ(wrongSeal.Status, 412);
  EXPECT_NE(wrongSeal.Body.find("message"), std::string::npos);

  // This time the seal is right, so the refusal can come only from the server segment: first a
  // foreign address in valid base64, then text that is not base64.
  auto [sealed, err] = com::SharedDurableCoder.EncryptJsonBtoaString(command);
  ASSERT_FALSE(err);
  for (const std::string& server : {com::Btoa("http://example.com"), std::string("not-base64!")}) {
    auto answer = Send("PUT", "/execute/shell/commands/" + server + "/g-d-m/tok/caller", sealed);
    EXPECT_EQ(answer.Status, 412) << server << " " << answer.Body;
  }
  EXPECT_TRUE(peer.Calls().empty());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(NoScriptLeft());
}

TEST_F(DaemonTest, AnOversizedShellBodyIsRefusedUnreadAndRunsNothing) {
  Peer peer;
  const std::string marker = (root_ / "ran").string();
  // A sealed command past the cap, sent whole.
  channel::CommandBody command{{}, "touch " + marker + "\n#" + std::string(3u << 20, 'x')};
  auto large = RunShell(peer, command, "g-d-m");
  EXPECT_EQ(large.Status, 412);
  EXPECT_NE(large.Body.find("http: request body too large"), std::string::npos) << large.Body.substr(0, 200);

  // 30 MiB announced and a few bytes sent: the answer comes without the rest.
  const std::string port = std::to_string(daemon_->BoundPort());
  // A raw connection, because an ordinary client would send as many bytes as it announces. The
  // headers promise 31457280 bytes and 4 follow: a daemon that waited for the whole body would not
  // answer here. The Host line carries the right port, so that the request is not refused for that
  // first.
  http::testing::RawConnection raw(daemon_->BoundPort());
  raw.Send("PUT /execute/shell/commands/" + HelperServerSegment(peer) + "/g-d-m/tok/caller HTTP/1.1\r\nHost: 127.0.0.1:" +
           port + "\r\nContent-Length: 31457280\r\n\r\nAAAA");
  const std::string answer = raw.ReadUntil("too large");
  EXPECT_NE(answer.find("HTTP/1.1 412"), std::string::npos) << answer;
  EXPECT_NE(answer.find("http: request body too large"), std::string::npos) << answer;

  EXPECT_TRUE(peer.Calls().empty());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(NoScriptLeft());
}

TEST_F(DaemonTest, PeersAreThisMachineOrTheCentralService) {
  const std::vector<std::string> central = {"https://central.example", "http://files.example:8080"};
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8972", true},
      {"http://localhost:4000", true},
      {"http://[::1]:8972", true},
      {"https://central.example", true},
      {"https://CENTRAL.example:443", true},
      {"http://files.example:8080", true},
      {"http://central.example", false},          // another scheme, another port
      {"http://files.example", false},            // another port
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example@127.0.0.1", false},   // user info
      {"http://127.0.0.1:8972/fleets", false},    // a path
      {"http://127.0.0.1:8972?x=1", false},
      {"http://127.0.0.1#frag", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8972", false},
      {"", false},
  };
  for (const auto& [address, allowed] : cases) {
    // The check returns an error, which is false when the address is accepted, hence the negation.
    EXPECT_EQ(!helper::CheckPeerBaseAddress(address, central), allowed) << address;
  }
  // Each segment is escaped on its own, slashes included, so a value such as "x/y" stays one
  // segment and cannot lengthen the path.
  EXPECT_EQ(helper::PeerUrl("http://h", {"a b", "x/y", "../z"}), "http://h/a%20b/x%2Fy/..%2Fz");
}

TEST_F(DaemonTest, EveryRouteIsForThisMachineOnly) {
  struct Case {
    std::string host, origin;
    int status;
  };
  std::string port = std::to_string(daemon_->BoundPort());
  const Case cases[] = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "http://localhost:8972", 200},
      {"localhost:" + port, "file://", 200},
      {"evil.example:" + port, "", 403},
      {"localhost:1", "", 403},
      {"localhost:" + port, "http://evil.example", 403},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    headers.Set("Host", c.host);
    // An empty origin in the table means that no Origin header is sent at all.
    if (!c.origin.empty()) headers.Set("Origin", c.origin);
    auto answer = Send("GET", "/reachable", "", headers);
    EXPECT_EQ(answer.Status, c.status) << c.host << " " << c.origin;
    // Checked for refused requests too: the caching header does not depend on the outcome.
    EXPECT_EQ(answer.Header.Get("Cache-Control"), "no-cache, private, max-age=0");
  }
  http::Headers foreign;
  foreign.Set("Host", "evil.example:" + port);
  EXPECT_EQ(Send("POST", "/restart", "", foreign).Status, 403);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DaemonTest, PartitionStatusReadAndSwitched) {
  // SetUp created the probe folder, so the partition starts as writable.
  auto status = Send("GET", "/partition/status");
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(Json::parse(status.Body), Json::parse(R"({"status":"rw"})"));
  EXPECT_TRUE(fs::is_empty(root_ / "etc")) << "the probe leaves nothing behind";

  auto same = Send("PUT", "/partition/status/rw");
  EXPECT_EQ(same.Status, 200);
  EXPECT_EQ(Json::parse(same.Body), Json::parse(R"({"status":"rw"})"));
  EXPECT_TRUE(Calls().empty()) << "nothing runs when the partition already is in that mode";

  // The mode is matched with its case, so "RW" is no known route.
  EXPECT_EQ(Send("PUT", "/partition/status/RW").Status, 404);

  auto switched = Send("PUT", "/partition/status/ro");
  EXPECT_EQ(switched.Status, 201);
  EXPECT_EQ(Json::parse(switched.Body), Json::parse(R"({"status":"ro"})"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"mount -o remount,ro /"});
  EXPECT_EQ(Json::parse(Send("GET", "/partition/status").Body)["status"], "ro");

  // From here "mount" is recorded but exits with 1, and the "failed" it prints to stderr has to
  // reach the caller in the answer.
  WriteFile(root_ / "mount.fail", "");
  auto failed = Send("PUT", "/partition/status/rw");
  EXPECT_EQ(failed.Status, 417);
  EXPECT_NE(failed.Body.find("failed"), std::string::npos) << failed.Body;
}

TEST_F(DaemonTest, DhcpIsRefused) {
  auto answer = Send("POST", "/set/dhcp");
  // Send adds X-Requested-With, so the 417 comes from the route itself. Without a header of that
  // kind the daemon answers 403 before it gets there, as OnlyThisMachineReachesTheDaemon shows.
  EXPECT_EQ(answer.Status, 417);
  EXPECT_EQ(Json::parse(answer.Body)["message"], "This operation is only compatible with Linux OSes");
}

TEST_F(DaemonTest, RestartAndHaltRunShutdownAfterTheirDelay) {
  // Longer than the fixture's 100 ms, to leave time to see that no program has run yet when the
  // answer arrives.
  daemon_->powerDelay = 300ms;
  auto answer = Send("POST", "/restart");
  EXPECT_EQ(answer.Status, 201);
  EXPECT_EQ(answer.Body, "");
  EXPECT_TRUE(Calls().empty()) << "the answer leaves before the machine goes down";
  EXPECT_TRUE(EventuallyTrue([&] { return Calls() == std::vector<std::string>{"shutdown -r now"}; }));
  EXPECT_EQ(Send("POST", "/shutdown").Status, 201);
  // The record grows and is not cleared, so the halt is its second line.
  EXPECT_TRUE(EventuallyTrue([&] { return Calls().size() == 2 && Calls()[1] == "shutdown -h now"; }));
  fs::remove(root_ / "bin" / "shutdown");
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  EXPECT_EQ(Send("POST", "/restart").Status, 412);
}

TEST_F(DaemonTest, DotSegmentsCannotMoveAnAcknowledgement) {
  Peer peer;
  const std::string marker = (root_ / "ran").string();
  // Both the caller and the patch type become segments of the acknowledgement's path. A segment of
  // "." or ".." would make it name another route, so the daemon has to refuse it before running
  // the script.
  struct Case {
    std::string callerSegment, script;
  } cases[] = {
      {"%2E%2E", "touch " + marker},
      {"%2e%2e", "touch " + marker},
      {"%2E", "touch " + marker},
      {"caller", "# PatchType=..\ntouch " + marker},
      {"caller", "# PatchType=.\ntouch " + marker},
  };
  for (const auto& c : cases) {
    auto [sealed, err] = com::SharedDurableCoder.EncryptJsonBtoaString(channel::CommandBody{{}, c.script});
    ASSERT_FALSE(err);
    http::ClientRequest request;
    request.Method = "PUT";
    request.Url = "http://127.0.0.1:" + std::to_string(daemon_->BoundPort()) + "/execute/shell/commands/" +
                  HelperServerSegment(peer) + "/g-d-m/tok/" + c.callerSegment;
    // The dots have to reach the daemon as written: a client that tidied the path would drop them,
    // and the test would check another route. Send does not set this, so the request is built by
    // hand.
    request.PathAsIs = true;
    request.Header.Set("X-Requested-With", "zelvoh-player");
    request.Body = sealed;
    auto [answer, sendErr] = http::Perform(std::move(request));
    ASSERT_FALSE(sendErr) << sendErr.Text();
    EXPECT_EQ(answer.Status, 412) << c.callerSegment << " " << c.script << " " << answer.Body;
  }
  EXPECT_FALSE(fs::exists(marker)) << "a refused command runs nothing";
  EXPECT_TRUE(peer.Calls().empty());
  EXPECT_TRUE(NoScriptLeft());
  // Dots inside a segment are ordinary text.
  auto answer = RunShell(peer, {{}, "# PatchType=..fix\necho ok"}, "g-d-m");
  EXPECT_EQ(answer.Status, 200) << answer.Body;
  auto calls = peer.Calls();
  // Reception and execution, as for any patch: "..fix" begins with dots but is an ordinary name.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "/fleets/patch/acknowledge/shell/execution/g-d-m/..fix");
}

TEST_F(DaemonTest, OnlyThisMachineReachesTheDaemon) {
  const std::string marker = (root_ / "ran").string();
  auto [sealed, err] = com::SharedDurableCoder.EncryptJsonBtoaString(channel::CommandBody{{}, "touch " + marker});
  ASSERT_FALSE(err);
  const std::string port = std::to_string(daemon_->BoundPort());
  // The address is local, so it would pass as a peer, but nothing answers there. Had a refused
  // command run after all, the marker would show it.
  zelvoh::testing::RefusedPort nowhere;
  const std::string shell = "/execute/shell/commands/" + com::Btoa(nowhere.Url()) + "/g-d-m/tok/caller";
  struct Case {
    std::string method, path, remote;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", "/reachable", "192.0.2.1:1234", {}, 403},
      {"GET", "/reachable", "10.0.0.7:80", {}, 403},
      {"GET", "/reachable", "[2001:db8::5]:80", {}, 403},
      {"PUT", shell, "192.0.2.1:1234", {}, 403},
      {"POST", "/restart", "192.0.2.1:1234", {}, 403},
      {"GET", "/reachable", "127.0.0.1:5", {}, 200},
      {"GET", "/reachable", "[::1]:5", {}, 200},
      // Browsers' cross-site requests, and what any page can send, change nothing.
      {"POST", "/restart", "127.0.0.1:5", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/shutdown", "127.0.0.1:5", {{"Content-Type", "text/plain"}}, 403},
      {"POST", "/set/dhcp", "127.0.0.1:5", {}, 403},
      {"POST", "/set/dhcp", "127.0.0.1:5", {{"Origin", "file://"}}, 417},
      {"POST", "/set/dhcp", "127.0.0.1:5", {{"Content-Type", "application/json"}}, 417},
  };
  for (const auto& c : cases) {
    // A connection over loopback has a loopback sender, so requests from other machines cannot be
    // made with Send. They are built here and handed straight to ServeHTTP with the sender's
    // address filled in.
    auto r = http::Request::New(c.method, c.path, c.method == "PUT" ? sealed : "");
    // A correct Host, so that a refusal comes from the sender's address or the headers under test.
    r.Host = "localhost:" + port;
    r.RemoteAddr = c.remote;
    for (const auto& [name, value] : c.headers) r.Header.Set(name, value);
    http::ResponseRecorder w;
    daemon_->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.path << " from " << c.remote;
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(NoScriptLeft());
  EXPECT_TRUE(Calls().empty()) << "no refused restart or shutdown was scheduled";
}

TEST_F(DaemonTest, ACommandRunsOnceWithinTenMinutesAndEachRunIsLogged) {
  // The replay window is measured on this clock, so ten minutes pass without waiting.
  com::ManualClock clock(std::chrono::system_clock::now());
  daemon_->clock = &clock;
  // The hook is called from the daemon's threads while the test runs, so the lines need a lock.
  struct Captured {
    std::mutex mu;
    std::vector<std::string> lines;
  } captured;
  com::SetLogHook(
      [](std::string_view line, void* context) {
        auto* c = static_cast<Captured*>(context);
        std::lock_guard lock(c->mu);
        c->lines.emplace_back(line);
      },
      &captured);
  // Declared after captured and so destroyed before it: the hook is removed while the object it
  // writes to still exists, also when the test ends early.
  struct Unhook {
    ~Unhook() { com::SetLogHook(nullptr, nullptr); }
  } unhook;
  Peer peer;
  const fs::path ran = root_ / "ran";
  // The secret words are in an argument and in a shell comment. They do not change what the script
  // does, but would show up in a log that quoted either one.
  const channel::CommandBody command{{"s3cr3t-arg"}, "echo once >> " + ran.string() + " # s3cr3t-text"};
  // Each run adds one line to the file, so the number of lines is the number of runs.
  auto count = [&] { return Lines(ReadRaw(ran)).size(); };

  EXPECT_EQ(RunShell(peer, command, "g-d-m").Status, 200);
  auto replay = RunShell(peer, command, "g-d-m");
  EXPECT_EQ(replay.Status, 409);
  EXPECT_NE(replay.Body.find("already been run"), std::string::npos) << replay.Body;
  // 9 minutes 59 seconds after the first run, one second short of the window.
  clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(RunShell(peer, command, "g-d-m").Status, 409);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(peer.Calls().size(), 1u) << "a refused replay is not acknowledged";
  // Another command is not a replay; the same one runs again once the window has passed.
  EXPECT_EQ(RunShell(peer, {{"other"}, command.Script}, "g-d-m").Status, 200);
  // Now exactly 10 minutes after the first run, and the command is admitted. The refusal a second
  // earlier did not extend the window, which counts from the run.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(RunShell(peer, command, "g-d-m").Status, 200);
  // The first run, the one with the argument "other", and the repeat after the window.
  EXPECT_EQ(count(), 3u);

  std::lock_guard lock(captured.mu);
  // The digest covers the arguments as well as the script, so lines about the run with "other"
  // carry a different one and are passed over below.
  const std::string digest = channel::CommandDigest(command);
  int runs = 0, refusals = 0;
  for (const auto& line : captured.lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << "logs name a script, never show it: " << line;
    if (line.find(digest) == std::string::npos) continue;
    EXPECT_NE(line.find("\"caller-9\""), std::string::npos) << line;
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
    if (line.find("running script") != std::string::npos) ++runs;
    if (line.find("replayed command refused") != std::string::npos) ++refusals;
  }
  // Two of the three runs had this digest: the first one and the one after the window. The
  // refusals are the replay sent at once and the one at 9:59.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(refusals, 2);
}

TEST(CommandReplays, EachDigestIsForgottenOnceItsWindowHasPassed) {
  // The times below are seconds after t0. A digest admitted at time T is refused until T + 600 and
  // admitted again at T + 600 itself.
  helper::CommandReplays replays(std::chrono::seconds(600));
  const com::TimePoint t0 = std::chrono::system_clock::now();
  EXPECT_TRUE(replays.Admit("a", t0));
  EXPECT_TRUE(replays.Admit("b", t0 + std::chrono::seconds(300)));
  EXPECT_FALSE(replays.Admit("a", t0 + std::chrono::seconds(599)));
  // Exactly 600 seconds on, "a" is admitted and a new window starts, which now runs to 1200. That
  // is why 1199 is refused below.
  EXPECT_TRUE(replays.Admit("a", t0 + std::chrono::seconds(600)));
  EXPECT_FALSE(replays.Admit("b", t0 + std::chrono::seconds(899)));
  EXPECT_FALSE(replays.Admit("a", t0 + std::chrono::seconds(1199)));
  // "b" was admitted at 300, so its window ends at 900. The refusals in between did not move it,
  // and neither did the later time already seen for "a".
  EXPECT_TRUE(replays.Admit("b", t0 + std::chrono::seconds(900)));
}

TEST_F(DaemonTest, SlowScriptsLeaveTheOtherRoutesAnswering) {
  Peer peer;
  // One more than the daemon's server has I/O threads.
  const int slow = std::clamp<int>(int(std::thread::hardware_concurrency()), 2, 8) + 1;
  const std::string release = (root_ / "release").string();
  // Each script waits until the test creates the release file, so how long they block is decided
  // by the test and not by a guessed sleep.
  const std::string script = "while [ ! -e " + release + " ]; do sleep 0.02; done\necho released";
  // Sized in advance, so that each thread writes its own element and no lock is needed. The values
  // are read after the joins.
  std::vector<int> statuses(size_t(slow), 0);
  std::vector<std::thread> runs;
  for (int i = 0; i < slow; ++i) {
    // The index is passed as an argument to make each command different. Equal ones would be
    // refused as replays with 409.
    runs.emplace_back([&, i] { statuses[size_t(i)] = RunShell(peer, {{std::to_string(i)}, script}, "g.1.2-d7").Status; });
  }
  // The scripts run (each has its file) or wait their turn.
  ASSERT_TRUE(EventuallyTrue([&] {
    return std::distance(fs::directory_iterator(root_ / "scripts"), fs::directory_iterator()) >= 2;
  }));
  // The scripts are still held here, so an answer shows that they do not use up the threads that
  // serve the other routes.
  EXPECT_EQ(Send("GET", "/reachable").Status, 200);
  EXPECT_EQ(Send("GET", "/partition/status").Status, 200);
  WriteFile(root_ / "release", "");
  for (auto& t : runs) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_TRUE(NoScriptLeft());
}

TEST_F(DaemonTest, ManyHaltRequestsArmTheirTimersWithoutAThreadEach) {
  daemon_->powerDelay = 200ms;
  // On Linux this folder has one entry for each thread of the process, and the daemon runs in this
  // process.
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  // The port is bound before the server has started all its threads: once it has
  // answered, it has.
  Send("GET", "/");
  auto resting = threads();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Send("POST", i % 2 ? "/shutdown" : "/restart").Status, 201);
  // A thread for each waiting timer would add up to 40. The margin of 8 leaves room for threads
  // that come and go for other reasons.
  EXPECT_LE(threads(), resting + 8);
  // Each request's timer still fires.
  EXPECT_TRUE(EventuallyTrue([&] { return Calls().size() == 40; })) << Calls().size();
}

// ---- updates

class DaemonUpdate : public DaemonTest {
 protected:
  void SetUp() override {
    // The base comes first: it sets root_, where the keys are written, and creates daemon_, which
    // is given the public key.
    DaemonTest::SetUp();
    key_ = (root_ / "key.pem").string();
    // The second part of the result is the error, so false means that openssl succeeded.
    ASSERT_FALSE(com::ExecCommand("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key_}).second);
    auto pub = (root_ / "pub.pem").string();
    ASSERT_FALSE(com::ExecCommand("openssl", {"pkey", "-in", key_, "-pubout", "-out", pub}).second);
    daemon_->packagePublicKey = ReadRaw(pub);
  }

  // The signature header of the bytes, made by the openssl program.
  std::string Sign(const std::string& bytes) {
    // Works in two steps: the bytes are hashed with SHA-256, then the 32 raw bytes of the digest
    // are signed with Ed25519 as the message. The result is base64, as the header needs text. It
    // signs with whatever key_ names at the time, so a test can switch signers by changing key_.
    auto package = root_ / "to-sign";
    WriteFile(package, bytes);
    auto digest = (root_ / "digest").string(), signature = (root_ / "signature").string();
    // A shell is needed for the redirection. The paths are passed as "$0" and "$1" and not pasted
    // into the command, so their characters have no meaning to the shell.
    EXPECT_FALSE(com::ExecCommand("sh", {"-c", "openssl dgst -sha256 -binary \"$0\" > \"$1\"", package.string(), digest})
                     .second);
    EXPECT_FALSE(com::ExecCommand("openssl", {"pkeyutl", "-sign", "-inkey", key_, "-rawin", "-in", digest, "-out",
                                              signature})
                     .second);
    return com::Base64Encode(ReadRaw(signature));
  }

  // The peer serves the package with the signature at any path.
  void Serve(Peer& peer, const std::string& bytes, const std::string& signature) {
    // The bytes and the signature are captured by value, because the handler lives on in the peer
    // after this call returns.
    peer.Answer([bytes, signature](http::ResponseWriter& w, http::Request& r) {
      // The daemon also posts a notice after a system update. It gets an empty 200, not the
      // package.
      if (r.Method != "GET") {
        w.WriteHeader(200);
        return;
      }
      // An empty signature means no header at all, which is the "no signature" case. It is set
      // before WriteHeader, which sends the headers.
      if (!signature.empty()) w.Header().Set(std::string(helper::PackageSignatureHeader), signature);
      w.WriteHeader(200);
      (void)w.Write(bytes);
    });
  }

  // Both servers are the peer. The architecture contains "&" and "=" on purpose, to show that it
  // is escaped when it is put into the download's query.
  std::string UpdateBody(const Peer& peer, bool appliance, bool systemUpdate) {
    return Json{{"mainProxyServer", peer.Url()},
                {"stocksProxyServer", peer.Url()},
                {"arch", "armv7&x=1"},
                {"appliance", appliance},
                {"systemUpdate", systemUpdate}}
        .dump();
  }

  // Packages for dpkg are downloaded to one folder and system bundles to the other, and both have
  // to be empty afterwards.
  bool NothingDownloadedLeft() { return fs::is_empty(root_ / "packages") && fs::is_empty(root_ / "data"); }

  std::string key_;
};

TEST_F(DaemonUpdate, FailedDownloadAnswers400AndInstallsNothing) {
  Peer peer;
  peer.Answer([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(404);
    (void)w.Write("no release");
  });
  auto answer = Send("POST", "/update/g-d-m/tok-2", UpdateBody(peer, true, false));
  EXPECT_EQ(answer.Status, 400);
  EXPECT_EQ(answer.Body, "");
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/stocks/app/last/linux");
  // "&" became %26 and "=" became %3D, so the value stays one parameter and does not add an "x" of
  // its own.
  EXPECT_EQ(calls[0].query, "arch=armv7%26x%3D1&appliance=true");
  EXPECT_EQ(calls[0].authorization, "tok-2");
  // Not even "mount" ran, though this is an appliance: the partition is left alone until there is
  // a package to install.
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(NothingDownloadedLeft());
}

TEST_F(DaemonUpdate, BadBodiesAndForeignServers) {
  Peer peer;
  EXPECT_EQ(Send("POST", "/update/g-d-m/t", "{not json").Status, 417);
  // Valid JSON, but a list where an object is needed, is refused like a broken body.
  EXPECT_EQ(Send("POST", "/update/g-d-m/t", "[1]").Status, 417);
  // The main server is the allowed peer, so the stocks server alone is the reason for the 412.
  auto foreign = Json{{"stocksProxyServer", "https://evil.example"}, {"mainProxyServer", peer.Url()}}.dump();
  EXPECT_EQ(Send("POST", "/update/g-d-m/t", foreign).Status, 412);
  EXPECT_TRUE(peer.Calls().empty());
}

TEST_F(DaemonUpdate, ApplianceInstallsTheVerifiedBytesAndStaysReadOnly) {
  Peer peer;
  // More than 300,000 bytes, so the comparison at the end covers a download of some size and not
  // just a few bytes.
  const std::string package = std::string("!<arch>\n") + std::string(300000, 'p');
  Serve(peer, package, Sign(package));
  fs::remove(root_ / "etc");  // the root partition is read-only
  auto answer = Send("POST", "/update/g-d-m/tok", UpdateBody(peer, true, false));
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Json::parse(answer.Body)["message"], "dpkg-installed\n");
  auto calls = Calls();
  // The partition is writable only around the installation: switched to rw, installed, switched
  // back.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "mount -o remount,rw /");
  // The file lies in a folder whose name the test cannot know in advance, so the start and the end
  // of the path are checked separately.
  EXPECT_EQ(calls[1].rfind("dpkg -i " + (root_ / "packages").string() + "/", 0), 0u) << calls[1];
  EXPECT_TRUE(calls[1].ends_with("/Orvanta.deb")) << calls[1];
  EXPECT_EQ(calls[2], "mount -o remount,ro /");
  EXPECT_EQ(ReadRaw(root_ / "installed"), package);
  EXPECT_TRUE(NothingDownloadedLeft());
}

TEST_F(DaemonUpdate, DesktopUpdateNeverTouchesThePartition) {
  Peer peer;
  Serve(peer, "pkg", Sign("pkg"));
  auto answer = Send("POST", "/update/g-d-m/tok", UpdateBody(peer, false, false));
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(peer.Calls().at(0).query, "arch=armv7%26x%3D1&appliance=false");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("dpkg -i ", 0), 0u);
}

TEST_F(DaemonUpdate, FailedInstallSwitchesBackToReadOnly) {
  Peer peer;
  Serve(peer, "pkg", Sign("pkg"));
  fs::remove(root_ / "etc");
  WriteFile(root_ / "dpkg.fail", "");
  auto answer = Send("POST", "/update/g-d-m/tok", UpdateBody(peer, true, false));
  EXPECT_EQ(answer.Status, 417);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "mount -o remount,rw /");
  EXPECT_EQ(calls[2], "mount -o remount,ro /");
  // Asks the daemon as well as the record: the probe folder was created by the first remount and
  // has to be gone again.
  EXPECT_EQ(Json::parse(Send("GET", "/partition/status").Body)["status"], "ro");
  EXPECT_TRUE(NothingDownloadedLeft());
}

TEST_F(DaemonUpdate, UnverifiedPackagesAreNotInstalled) {
  Peer peer;
  struct Case {
    std::string what, signature, key;
  };
  std::string otherKey = (root_ / "other.pem").string();
  ASSERT_FALSE(com::ExecCommand("openssl", {"genpkey", "-algorithm", "ed25519", "-out", otherKey}).second);
  // Kept because the loop below overwrites the daemon's key, and the last case needs the right one
  // again.
  const std::string trusted = daemon_->packagePublicKey;
  const Case cases[] = {
      {"no signature", "", trusted},
      {"signature of other bytes", Sign("other bytes"), trusted},
      {"malformed signature", "%%%", trusted},
      {"no trusted key", Sign("pkg"), ""},
      {"unreadable key", Sign("pkg"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
  };
  for (const auto& c : cases) {
    // The download itself succeeds in each case, so the 417 comes from the verification.
    Serve(peer, "pkg", c.signature);
    daemon_->packagePublicKey = c.key;
    auto answer = Send("POST", "/update/g-d-m/tok", UpdateBody(peer, false, false));
    EXPECT_EQ(answer.Status, 417) << c.what;
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(NothingDownloadedLeft());
  // A signature by another key.
  key_ = otherKey;
  daemon_->packagePublicKey = trusted;
  Serve(peer, "pkg", Sign("pkg"));
  EXPECT_EQ(Send("POST", "/update/g-d-m/tok", UpdateBody(peer, false, false)).Status, 417);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DaemonUpdate, TwoUpdatesAtOnceUseTheirOwnFiles) {
  Peer peer;
  Serve(peer, "pkg", Sign("pkg"));
  // The pause makes the two installations overlap. The last command fails unless the file still
  // holds "pkg", so an update that removed or replaced the other's file would turn its 200 into a
  // failure.
  Stand("dpkg", "echo \"dpkg $*\" >> " + (root_ / "calls").string() + "\nsleep 0.3\n[ \"$(cat \"$2\")\" = pkg ]\n");
  std::vector<std::thread> updates;
  int statuses[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    updates.emplace_back([&, i] { statuses[i] = Send("POST", "/update/g-d-m/tok", UpdateBody(peer, false, false)).Status; });
  }
  for (auto& t : updates) t.join();
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The recorded paths differ, so each update had a file of its own.
  EXPECT_NE(calls[0], calls[1]);
  EXPECT_TRUE(NothingDownloadedLeft());
}

TEST_F(DaemonUpdate, SystemBundleNotifiesThenReboots) {
  Peer peer;
  Serve(peer, "bundle", Sign("bundle"));
  auto answer = Send("POST", "/update/g-d-m/tok-3", UpdateBody(peer, true, true));
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Json::parse(answer.Body)["message"], "rauc-installed\n");
  // Taken from the running build and not written out, because the daemon puts the same value into
  // both paths.
  const std::string flavour = channel::GetFlavour().String();
  auto peerCalls = peer.Calls();
  // The download first, then the notice that the bundle is installed, sent with the token of the
  // update request.
  ASSERT_EQ(peerCalls.size(), 2u);
  EXPECT_EQ(peerCalls[0].path, "/stocks/rauc/last/g-d-m/" + flavour);
  EXPECT_EQ(peerCalls[1].method, "POST");
  EXPECT_EQ(peerCalls[1].path, "/fleets/rauc/update/installed/g-d-m/" + flavour);
  EXPECT_EQ(peerCalls[1].authorization, "tok-3");
  auto calls = Calls();
  // No "mount" here, although it is an appliance: a bundle is installed without switching the
  // partition. The record is read without waiting, so the restart was already ordered when the
  // answer arrived, unlike on the restart route with its delay.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("rauc install " + (root_ / "data").string() + "/", 0), 0u) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("/Orvanta.raucb"));
  EXPECT_EQ(calls[1], "shutdown -r 0");
  EXPECT_EQ(ReadRaw(root_ / "installed"), "bundle");
  EXPECT_TRUE(NothingDownloadedLeft());
}

}  // namespace
