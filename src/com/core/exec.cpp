#include "com/core/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/unique_fd.h"
#include "com/core/strings.h"

namespace zelvoh::com {

namespace {

using SteadyClock = std::chrono::steady_clock;

using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

std::optional<Pipe> MakePipe(std::string& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = "pipe: " + ErrnoText(errno);
    return std::nullopt;
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::string NotFoundInPath(const std::string& name) {
  return "exec: \"" + name + "\": executable file not found in $PATH";
}

struct Spawned {
  pid_t pid = -1;
  std::string startError;
};

// Limits are set by a fixed shell line that then replaces itself with the program (same
// process, same group), so they hold from the program's first instruction on; the
// program and its arguments stay separate words, never part of the line. A program that
// cannot start then fails with the shell's "exit status 127" instead of a start error.
std::vector<std::string> LimitedCommand(const ExecLimits& limits) {
  std::string line;
  if (limits.PrivateFiles) line += "umask 077 && ";
  if (limits.AddressSpaceBytes != 0) line += "ulimit -v " + std::to_string((limits.AddressSpaceBytes + 1023) / 1024) + " && ";
  return {"/bin/sh", "-c", line + "exec \"$0\" \"$@\""};
}

// stdinFd, stdoutFd, stderrFd: the child's ends; -1 for /dev/null.
Spawned Spawn(const std::string& name, const std::vector<std::string>& args, int stdinFd, int stdoutFd, int stderrFd,
              const std::vector<std::string>& environment, const ExecLimits& limits) {
  Spawned s;
  const std::vector<std::string> prefix = limits.Any() ? LimitedCommand(limits) : std::vector<std::string>{};
  std::vector<std::string> envTexts = MinimalEnvironment(environment);
  std::vector<char*> envp;
  envp.reserve(envTexts.size() + 1);
  for (auto& text : envTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(prefix.size() + args.size() + 2);
  for (const auto& p : prefix) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  auto wire = [&](int fd, int target, int openFlags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", openFlags, 0);
    }
  };
  wire(stdinFd, 0, O_RDONLY);
  wire(stdoutFd, 1, O_WRONLY);
  wire(stderrFd, 2, O_WRONLY);
  // Descriptors opened without close-on-exec (the server's sockets among them) must
  // not outlive this call in the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so a time-out stops whatever it started too; default
  // signal handling and mask whatever this process uses.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const char* file = prefix.empty() ? name.c_str() : argv[0];
  int rc = name.find('/') == std::string::npos && prefix.empty()
               ? posix_spawnp(&s.pid, file, &actions, &attr, argv.data(), envp.data())
               : posix_spawn(&s.pid, file, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    s.pid = -1;
    if (rc == ENOENT && name.find('/') == std::string::npos) {
      s.startError = NotFoundInPath(name);
    } else {
      s.startError = "fork/exec " + name + ": " + ErrnoText(rc);
    }
  }
  return s;
}

// Writes to a pipe without letting a closed reader raise SIGPIPE in this process.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

struct RunResult {
  std::string out, err;
  std::string readError;  // a failure reading either output
  std::string waitError;  // "exit status N", "signal: killed", ...
};

// The inode of a pipe end, 0 when it is none.
ino_t PipeInode(const Fd& fd) {
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  return st.st_ino;
}

// Whether the process whose /proc folder is given holds one of the wanted pipes.
bool HoldsPipe(const std::string& procFolder, const std::vector<std::string>& wanted) {
  const std::string fdFolder = procFolder + "/fd";
  DIR* fds = ::opendir(fdFolder.c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  while (!holds) {
    struct dirent* fdEntry = ::readdir(fds);
    if (fdEntry == nullptr) break;
    if (fdEntry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fdFolder + "/" + fdEntry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, size_t(n));
    for (const auto& pipe : wanted) holds = holds || text == pipe;
  }
  ::closedir(fds);
  return holds;
}

// Kills every other process that holds one of the pipes: what a program started and
// set apart from its group (setsid) would otherwise keep its output open, and run on.
// A holder is signalled through a handle on the process itself, taken before its
// holding is checked again, so an id that ended and was given to another process
// meanwhile is never signalled.
void KillPipeHolders(const std::vector<ino_t>& pipes) {
  std::vector<std::string> wanted;
  for (ino_t inode : pipes) {
    if (inode != 0) wanted.push_back("pipe:[" + std::to_string(inode) + "]");
  }
  if (wanted.empty()) return;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    if (!HoldsPipe(folder, wanted)) continue;
    Fd handle(int(::syscall(SYS_pidfd_open, pid_t(pid), 0)));
    if (handle.get() < 0) {
      // Gone already; where process handles are missing or barred, the plain signal.
      if (errno != ESRCH) ::kill(pid_t(pid), SIGKILL);
      continue;
    }
    if (!HoldsPipe(folder, wanted)) continue;
    if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      ::kill(pid_t(pid), SIGKILL);
    }
  }
  ::closedir(proc);
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* desc = sigdescr_np(sig);
    std::string text = desc ? desc : ("signal " + std::to_string(sig));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "unexpected wait status " + std::to_string(status);
}

// Feeds the input, drains the outputs and waits for the program, killing its process
// group when the time-out passes.
RunResult Drive(pid_t pid, Fd inWrite, std::istream* input, Fd outRead, Fd errRead, const ExecOptions& options) {
  RunResult r;
  const auto timeout = options.Timeout;
  const auto deadline = SteadyClock::now() + timeout;
  bool timedOut = false;
  bool overflowed = false;
  bool ended = false;
  const std::vector<ino_t> pipes = {PipeInode(outRead), PipeInode(errRead)};
  // The program and everything it started, whichever group they are in now.
  auto killAll = [&] {
    ::kill(-pid, SIGKILL);
    KillPipeHolders(pipes);
  };
  std::string pending;
  size_t pendingAt = 0;
  bool inputDone = input == nullptr;
  if (inWrite.get() >= 0) ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  char buffer[65536];

  while (inWrite.get() >= 0 || outRead.get() >= 0 || errRead.get() >= 0) {
    if (inWrite.get() >= 0 && pendingAt == pending.size()) {
      pending.clear();
      pendingAt = 0;
      if (!inputDone) {
        input->read(buffer, sizeof(buffer));
        pending.assign(buffer, static_cast<size_t>(input->gcount()));
        if (!*input) inputDone = true;
      }
      if (pending.empty() && inputDone) inWrite.reset();  // end of input for the program
    }
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (inWrite.get() >= 0) fds[inIdx = n++] = {inWrite.get(), POLLOUT, 0};
    if (outRead.get() >= 0) fds[outIdx = n++] = {outRead.get(), POLLIN, 0};
    if (errRead.get() >= 0) fds[errIdx = n++] = {errRead.get(), POLLIN, 0};
    if (n == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      timedOut = true;
      killAll();
      break;
    }
    int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      r.readError = "poll: " + ErrnoText(errno);
      killAll();
      break;
    }
    if (rc == 0 && !ended) {
      // Quiet outputs: the program may have ended while something it started holds them.
      // Not reaped yet, so its group id cannot be taken by another meanwhile.
      siginfo_t info{};
      if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        ended = true;
        killAll();
      }
      continue;
    }
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = WriteNoSigpipe(inWrite.get(), pending.data() + pendingAt, pending.size() - pendingAt);
      if (w > 0) {
        pendingAt += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The program stopped reading: the rest of the input is not wanted.
        inWrite.reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLERR | POLLHUP))) return;
      ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
      if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
      } else if (got == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        r.readError = "read: " + ErrnoText(errno);
        fd.reset();
      }
    };
    drain(outIdx, outRead, r.out);
    drain(errIdx, errRead, r.err);
    if (options.MaxOutput > 0 && r.out.size() + r.err.size() > options.MaxOutput) {
      overflowed = true;
      killAll();
      break;
    }
  }
  inWrite.reset();
  outRead.reset();
  errRead.reset();
  // Nothing it started outlives it: the group is killed once the program ended, before
  // it is reaped (while its id still names the group).
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.waitError = "wait: " + ErrnoText(errno);
      return r;
    }
  }
  r.waitError = StatusText(status);
  if (overflowed) {
    if (r.out.size() > options.MaxOutput) r.out.resize(options.MaxOutput);
    if (r.out.size() + r.err.size() > options.MaxOutput) r.err.resize(options.MaxOutput - r.out.size());
    r.waitError = "output larger than " + std::to_string(options.MaxOutput) + " bytes";
  } else if (timedOut) {
    r.waitError += " (time-out after " + std::to_string(timeout.count()) + " ms)";
  }
  return r;
}

// Empty when the path is an executable regular file, else why not.
std::string NotExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoText(errno);
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return "permission denied";
  return "";
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    std::string why = NotExecutable(name);
    if (why.empty()) return {name, Error()};
    return {"", Error("exec: \"" + name + "\": stat " + name + ": " + why)};
  }
  const char* path = std::getenv("PATH");
  for (const std::string& folder : SplitString(path ? path : "", ":")) {
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (NotExecutable(candidate).empty()) return {candidate, Error()};
  }
  return {"", Error(NotFoundInPath(name))};
}

std::vector<std::string> MinimalEnvironment(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto pass = [&](const std::string& name) {
    if (const char* value = std::getenv(name.c_str()); value != nullptr) out.push_back(name + "=" + value);
  };
  for (const char* name : {"PATH", "LANG", "HOME"}) pass(name);
  for (const auto& entry : names) {
    if (entry.find('=') != std::string::npos) {
      out.push_back(entry);
    } else if (!entry.empty()) {
      pass(entry);
    }
  }
  return out;
}

std::string OutputExcerpt(std::string_view output, size_t max) {
  if (output.size() <= max) return QuoteText(output);
  std::string_view tail = output.substr(output.size() - max);
  // Never begin inside a UTF-8 sequence.
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  return "..." + QuoteText(tail);
}

Result<std::string> ExecCommand(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) {
  ExecOptions options;
  options.Timeout = timeout;
  return ExecCommand(name, args, options);
}

Result<std::string> ExecCommand(const std::string& name, const std::vector<std::string>& args,
                                const ExecOptions& options) {
  std::string pipeErr;
  auto errPipe = MakePipe(pipeErr);
  if (!errPipe) return {"", Error(name + "cmd.StderrPipe: " + pipeErr)};
  Spawned s = Spawn(name, args, -1, -1, errPipe->write.get(), options.Environment, options.Limits);
  errPipe->write.reset();
  if (s.pid < 0) return {"", Error(name + "cmd.Start: " + "- error: " + s.startError)};
  RunResult r = Drive(s.pid, Fd(), nullptr, Fd(), std::move(errPipe->read), options);
  if (!r.readError.empty()) return {"", Error(name + "ioutil.ReadAll: " + "- error: " + r.readError)};
  if (!r.waitError.empty()) {
    return {r.err, Error(name + " ioutil.ReadAll.out: " + r.err + " cmd.Wait: " + "- error: " + r.waitError)};
  }
  return {r.err, Error()};
}

ExecOutput ExecCommandWithStdIn(std::istream* input, const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) {
  ExecOptions options;
  options.Timeout = timeout;
  return ExecCommandWithStdIn(input, name, args, options);
}

ExecOutput ExecCommandWithStdIn(std::istream* input, const std::string& name, const std::vector<std::string>& args,
                                const ExecOptions& options) {
  std::string pipeErr;
  auto outPipe = MakePipe(pipeErr);
  if (!outPipe) return {"", "", Error(name + "cmd.StdoutPipe: " + pipeErr)};
  auto errPipe = MakePipe(pipeErr);
  if (!errPipe) return {"", "", Error(name + "cmd.StderrPipe: " + pipeErr)};
  std::optional<Pipe> inPipe;
  if (input != nullptr) {
    inPipe = MakePipe(pipeErr);
    if (!inPipe) return {"", "", Error(name + "cmd.StdinPipe: " + pipeErr)};
  }
  Spawned s = Spawn(name, args, inPipe ? inPipe->read.get() : -1, outPipe->write.get(), errPipe->write.get(),
                    options.Environment, options.Limits);
  outPipe->write.reset();
  errPipe->write.reset();
  if (inPipe) inPipe->read.reset();
  if (s.pid < 0) return {"", "", Error(s.startError)};
  RunResult r = Drive(s.pid, inPipe ? std::move(inPipe->write) : Fd(), input, std::move(outPipe->read),
                      std::move(errPipe->read), options);
  if (!r.readError.empty()) return {"", "", Error(name + "ioutil.ReadAll: " + "- error: " + r.readError)};
  return {std::move(r.out), std::move(r.err), r.waitError.empty() ? Error() : Error(r.waitError)};
}

}  // namespace zelvoh::com
