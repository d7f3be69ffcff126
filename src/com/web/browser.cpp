/*
 * Hands a URL to the first browser command that accepts it. Open walks the candidates of Commands
 * in order, spawns each with a reduced environment and polls it for up to timeOut. A failed spawn,
 * or an end other than exit status 0, moves on to the next candidate.
 */
#include "com/web/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "com/core/exec.h"

namespace zelvoh::com::browser {

std::vector<std::vector<std::string>> Commands() {
  std::vector<std::vector<std::string>> out;
  if (const char* b = std::getenv("BROWSER"); b != nullptr && *b != '\0') out.push_back({b});
  out.push_back({"xdg-open"});
  for (const char* name : {"chrome", "google-chrome", "chromium", "firefox"}) out.push_back({name});
  return out;
}

bool Open(const std::string& url, std::chrono::milliseconds timeOut) {
  // What a browser needs to reach the desktop session, and nothing of this process's keys.
  std::vector<std::string> environment =
      MinimalEnvironment({"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                          "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "BROWSER"});
  // These pointers lead into the strings of environment, which must stay unchanged until the last
  // spawn.
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  for (auto args : Commands()) {
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) continue;
    const auto deadline = std::chrono::steady_clock::now() + timeOut;
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the child runs; its pid or -1 ends the polling early.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      // Still running: the browser took the URL. A watcher reaps it when it ends.
      std::thread([pid] {
        int ignored = 0;
        waitpid(pid, &ignored, 0);
      }).detach();
      return true;
    }
    // The test of done matters: after a waitpid failure status is still 0, which would read as a
    // clean exit.
    if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  }
  return false;
}

}  // namespace zelvoh::com::browser
