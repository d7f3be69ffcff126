#include "helper/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "channel/shell_acknowledgement.h"
#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "com/core/exec.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/web/responders.h"
#include "helper/daemon_package.h"
#include "helper/daemon_peer.h"
#include "helper/local_gate.h"
#include "http/client.h"
#include "service/zelvo.h"

namespace zelvoh::helper {

using namespace com;
using channel::CommandBody;
using channel::ShellAcknowledgementBody;

namespace {

// A sealed script with its arguments, in base64: scripts and patches are texts of a few
// kilobytes; a body past this is refused before it is read.
constexpr uint64_t shellBodyLimit = 2ull << 20;

std::string ErrnoText(int code) { return std::strerror(code); }

// A temporary file that is removed when the request ends, whatever the outcome.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Creates "<folder>/<prefix><random>" readable and writable by its owner only.
  Error Create(const std::string& folder, const std::string& prefix) {
    std::string pattern = folder + "/" + prefix + "XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return Error("open " + pattern + ": " + ErrnoText(errno));
    path_ = pattern;
    return Error();
  }
  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error("write " + path_ + ": " + ErrnoText(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Close() {
    if (fd_ < 0) return Error();
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : Error("close " + path_ + ": " + ErrnoText(errno));
  }
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// One acknowledgement: a POST of the JSON with the member token, done (or timed out)
// before the run goes on. Its answer and its failure change nothing.
void Acknowledge(const std::string& url, const std::string& token, const std::string& json) {
  http::ClientRequest request;
  request.Method = "POST";
  request.Url = url;
  request.Header.Set("Authorization", token);
  request.Header.Set("Content-Type", "application/json");
  request.Body = json;
  request.Timeout = std::chrono::seconds(60);
  (void)http::Perform(std::move(request));
}

// The program at the path, retried while another thread's fork briefly holds the
// freshly written file open for writing ("text file busy").
ExecOutput RunScript(const std::string& path, const std::vector<std::string>& args) {
  ExecOutput out;
  for (int attempt = 0; attempt < 20; attempt++) {
    ExecOptions options;
    options.MaxOutput = ScriptOutputLimit;
    out = ExecCommandWithStdIn(nullptr, path, args, options);
    if (!out.Err || out.Err.Text().find("text file busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

}  // namespace

Daemon::Daemon() = default;

Daemon::~Daemon() {
  // Armed power timers still fire, as they would have in a running daemon.
  {
    std::lock_guard lock(timersMu_);
    timersEnding_ = true;
  }
  timersCv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

void Daemon::armPowerTimer(std::string shutdown, std::string mode) {
  std::lock_guard lock(timersMu_);
  timers_.push_back(powerTimer{std::chrono::steady_clock::now() + powerDelay, std::move(shutdown), std::move(mode)});
  // One thread fires them all in turn, however many requests armed one.
  if (!timerThread_.joinable()) timerThread_ = std::thread([this] { firePowerTimers(); });
  timersCv_.notify_all();
}

void Daemon::firePowerTimers() {
  std::unique_lock lock(timersMu_);
  for (;;) {
    if (timers_.empty()) {
      if (timersEnding_) return;
      timersCv_.wait(lock, [&] { return timersEnding_ || !timers_.empty(); });
      continue;
    }
    // Armed one after the other with one delay: the first one is the next due.
    auto due = timers_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      timersCv_.wait_until(lock, due);
      continue;
    }
    powerTimer timer = std::move(timers_.front());
    timers_.pop_front();
    lock.unlock();
    (void)ExecCommand(timer.shutdown, {timer.mode, "now"});
    lock.lock();
  }
}

void Daemon::configureRouter() {
  if (routed_) return;
  routed_ = true;
  auto route = [this](auto method) {
    return [this, method](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      (this->*method)(w, r, p);
    };
  };
  // Routes that run child processes or call other services run on a pool of their kind:
  // a full pool refuses that kind only, and the I/O threads stay free for the rest.
  auto pooled = [this](http::WorkPool& pool, auto method) {
    return [this, &pool, method](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      http::RunOn(pool, w, r, [this, method, &w, &r, p] {
        service::Zelvo::Guarded([&] { (this->*method)(w, r, p); },
                                [&](const std::string& what) {
                                  if (w.Status() == 0) w.WriteHeader(500);
                                  service::Zelvo::LogFailure(what, r);
                                });
      });
    };
  };
  router.PUT("/execute/shell/commands/:HelperServer/:Gid-Did-Mid/:Token/:CallerToken",
             pooled(scripts_, &Daemon::executeArbitraryCommands), http::BodyRule{.Limit = shellBodyLimit});
  router.POST("/update/:Gid-Did-Mid/:Token", pooled(updates_, &Daemon::updateHandler));
  router.GET("/reachable", ReachableHandler);
  router.GET("/partition/status", route(&Daemon::getStatusHandler));
  router.PUT("/partition/status/:Value", pooled(partition_, &Daemon::setStatusHandler));
  router.POST("/shutdown", route(&Daemon::shutDown));
  router.POST("/restart", route(&Daemon::restart));
  router.POST("/set/dhcp", route(&Daemon::setDHCP));
}

Error Daemon::Serve(const std::string& host, unsigned port) {
  configureRouter();
  server_.Hosts = {host};
  server_.Port = port;
  return server_.Serve([this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); });
}

void Daemon::Stop() { server_.Stop(); }

unsigned Daemon::BoundPort() const { return server_.BoundPort(); }

void Daemon::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  service::Zelvo::Guarded(
      [&] {
        WipeOutCacheHeader(w, r);
        // Every route changes the machine: only the player of this machine may call them.
        if (!IsLocalRequest(r, BoundPort())) {
          RespondMessage(w, r, "Local requests only", 403);
          return;
        }
        router.ServeHTTP(w, r);
      },
      [&](const std::string& what) { service::Zelvo::LogFailure(what, r); });
}

Error Daemon::CheckPeerAddress(std::string_view baseAddress) const {
  return CheckPeerBaseAddress(baseAddress, centralAddresses);
}

// ---- shell commands

void Daemon::executeArbitraryCommands(http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  auto [helperServer, decodeErr] = Atob(p.ByName("HelperServer"));
  if (decodeErr) {
    RespondErrorAsAMessage(w, r, decodeErr, 412);
    return;
  }
  // The acknowledgements carry the member token and the script's outputs: they go to
  // this machine's helper or to the central service, never to a host the request names.
  if (Error err = CheckPeerAddress(helperServer)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  const std::string& body = r.Body();
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 412);
    return;
  }
  CommandBody command;
  if (Error err = SharedDurableCoder.DecryptJsonAtobString(body, command)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  Log("received body for command:", channel::ScriptIdentity(command.Script));
  const std::string gidDidMid = NewGidDidMidFromString(p.ByName("Gid-Did-Mid")).String();
  auto [addresses, addressErr] =
      ShellAcknowledgementAddressesFor(helperServer, gidDidMid, p.ByName("CallerToken"), channel::ScriptPatchType(command.Script));
  if (addressErr) {
    RespondErrorAsAMessage(w, r, addressErr, 412);
    return;
  }
  if (Error err = AdmitShellCommand(replays_, command, clock->Now(), gidDidMid, p.ByName("CallerToken"), r.RemoteAddr)) {
    RespondErrorAsAMessage(w, r, err, 409);
    return;
  }

  TemporaryFile file;
  if (Error err = file.Create(scriptFolder, "zelvo_shell")) {
    Log(err.Text());
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  std::string script = HasPrefix(command.Script, "#!") ? command.Script : "#! /usr/bin/env sh\n" + command.Script;
  if (Error err = file.Write(script)) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  if (Error err = file.Close()) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  if (::chmod(file.Path().c_str(), 0744) != 0) {
    RespondErrorAsAMessage(w, r, Error("chmod " + file.Path() + ": " + ErrnoText(errno)), 417);
    return;
  }

  const std::string token = p.ByName("Token");
  ShellAcknowledgementBody ack;
  ack.Script = script;
  ack.Args = command.Args;
  const std::string patchType = ack.PatchType();
  const bool isPatch = ack.IsPatch();
  if (isPatch) {
    Logf("[Patch] received patch {}", patchType);
    auto [json, err] = EncodeJson(OJson(ack), false);
    if (!err) {
      Acknowledge(addresses.Reception, token, json);
    }
  }

  ExecOutput run = RunScript(file.Path(), command.Args);
  if (run.Err) Log("Script execution error:", run.Err.Text());
  Log("Script std:", run.Stdout);
  Log("Script stderr:", run.Stderr);

  ack.StdOut = run.Stdout;
  ack.StdErr = run.Stderr;
  ack.Error = run.Err.Text();
  auto [json, encodeErr] = EncodeJson(OJson(ack), false);
  if (encodeErr) {
    RespondErrorAsAMessage(w, r, encodeErr, 417);
    return;
  }
  if (!isPatch) {
    Acknowledge(addresses.Execution, token, json);
  } else {
    if (!ack.Error.empty()) {
      Logf("[Patch] Patch {} FAILED", patchType);
    } else {
      Logf("[Patch] Patch {} successfull", patchType);
    }
    Acknowledge(addresses.Execution, token, json);
  }
  OJson answer{{"stdout", ack.StdOut}, {"stderr", ack.StdErr}, {"error", ack.Error}, {"args", JoinStrings(ack.Args, " ")}};
  RespondJsonEncodedObject(w, r, answer, 200);
}

// ---- root partition

PartitionStatus Daemon::getPartitionStatus() const {
  std::string pattern = probeFolder + "/writetestXXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return "ro";
  ::close(fd);
  ::unlink(pattern.c_str());
  return "rw";
}

Result<bool> Daemon::setPartitionStatus(const PartitionStatus& status) const {
  if (getPartitionStatus() == status) return {false, Error()};
  auto [mount, lookErr] = LookPath("mount");
  if (lookErr) return {false, lookErr};
  auto [_, err] = ExecCommand(mount, {"-o", "remount," + status, "/"});
  if (err) return {false, err};
  return {true, Error()};
}

void Daemon::getStatusHandler(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  RespondJsonEncodedObject(w, r, OJson{{"status", getPartitionStatus()}}, 200);
}

void Daemon::setStatusHandler(http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  const std::string value = p.ByName("Value");
  if (value != "ro" && value != "rw") {
    RespondMessage(w, r, "Unexisting partition status", 404);
    return;
  }
  auto [switched, err] = setPartitionStatus(value);
  if (err) {
    LogJoined("Root partition mode switching error: ", err.Text());
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  if (switched) {
    Logf("Root partition has been switched to {} mode", value);
  } else {
    Logf("Root partition was already in {} mode", value);
  }
  RespondJsonEncodedObject(w, r, OJson{{"status", value}}, switched ? 201 : 200);
}

void Daemon::setDHCP(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  // No network manager is driven from here: the route keeps its refusal.
  Log("/set/dhcp can only be executed on Linux OSes, with NetworkManager installed.");
  RespondMessage(w, r, "This operation is only compatible with Linux OSes", 417);
}

// ---- start

Error NewDaemon(unsigned port) {
  FatalLogMustLoadSharedDurableCoder();
  Daemon daemon;
  if (auto main = DeploymentSetting(settings::MainHost); main && !main->empty()) {
    daemon.centralAddresses.push_back(*main);
  }
  for (auto& address : DeploymentSettingList(settings::CentralAddresses)) daemon.centralAddresses.push_back(address);
  daemon.packagePublicKey = DeploymentSettingOr(settings::PackagePublicKey, "");
  return daemon.Serve("localhost", port);
}

}  // namespace zelvoh::helper
