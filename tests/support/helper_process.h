#pragma once
// The helper binary run in a process of its own, and a loopback port for it to listen on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zelvoh::testing {

// One figure of what the process did through its system calls so far, from /proc/<pid>/io:
// "wchar:" is every byte it wrote (files, pipes and sockets alike), "write_bytes:" what
// it sent to the disk.
inline uint64_t ProcessIo(pid_t pid, const std::string& key) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// A loopback port free when asked (the helper binary takes its port as an option).
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The helper running in its own process; stopped with its kill word.
class HelperProcess {
 public:
  // `workingFolder`: where the process starts (empty: the test's own).
  HelperProcess(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                const std::string& workingFolder = "") {
    int errPipe[2], inPipe[2];
    EXPECT_EQ(pipe(errPipe), 0);
    EXPECT_EQ(pipe(inPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The helper holds its standard streams and nothing else of this process: a test's
    // sockets and other helpers' pipes would take from its open-file limit, and a pipe
    // it held would keep another helper's reader from ever seeing the end.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    for (char** e = environ; *e != nullptr; e++) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos && env.count(entry.substr(0, eq)) == 0) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::vector<std::string> envStrings, argCopy = args;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argCopy) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    close(errPipe[1]);
    in_ = inPipe[1];
    err_ = errPipe[0];
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (in_ >= 0) close(in_);
    close(err_);
  }
  // Reads the standard error until the text appears (true) or the process ends (false).
  bool WaitFor(const std::string& text) {
    char buf[4096];
    while (err.find(text) == std::string::npos) {
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      err.append(buf, size_t(n));
    }
    return true;
  }
  // A helper that died is a failure of the test, not a signal that ends every test.
  void Send(const std::string& text) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size())) << "the helper is gone";
  }
  void CloseStdin() {
    close(in_);
    in_ = -1;
  }
  // Sends the signal, then waits as Wait does.
  int Kill(int signal) {
    EXPECT_EQ(::kill(pid_, signal), 0);
    return Wait();
  }
  // The exit status once the process ends; the rest of its standard error is read.
  int Wait() {
    WaitFor(std::string(1, '\0'));
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // The process's id while it runs (its /proc entries tell what it holds).
  pid_t Pid() const { return pid_; }

  std::string err;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int err_ = -1;
};

}  // namespace zelvoh::testing
