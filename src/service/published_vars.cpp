/*
 * Keeps named reader functions and calls them to build one JSON object per request. A mutex guards
 * the registry and the command line.
 */
#include "service/published_vars.h"

#include <malloc.h>
#include <sys/resource.h>

#include <map>
#include <mutex>

namespace zelvoh::service {

namespace {

std::mutex mu;
std::vector<std::string> commandLine;

// Built on first use, so a publication during static initialization finds the map ready. Callers
// hold mu.
std::map<std::string, std::function<nlohmann::ordered_json()>>& Readers() {
  static std::map<std::string, std::function<nlohmann::ordered_json()>> readers;
  return readers;
}

nlohmann::ordered_json MemStats() {
  struct mallinfo2 heap = mallinfo2();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kibibytes: 2048 becomes 2097152 bytes.
  return {{"HeapAlloc", heap.uordblks},
          {"HeapIdle", heap.fordblks},
          {"HeapMapped", heap.hblkhd},
          {"HeapSys", heap.arena + heap.hblkhd},
          {"MaxRSS", static_cast<int64_t>(usage.ru_maxrss) * 1024}};
}

}  // namespace

void PublishCommandLine(const std::vector<std::string>& args) {
  std::lock_guard lock(mu);
  commandLine = args;
}

void Publish(const std::string& name, std::function<nlohmann::ordered_json()> read) {
  std::lock_guard lock(mu);
  Readers()[name] = std::move(read);
}

nlohmann::ordered_json PublishedVars() {
  std::map<std::string, std::function<nlohmann::ordered_json()>> readers;
  nlohmann::ordered_json cmdline;
  {
    // The readers run on a copy after the lock is released, so a slow one does not block
    // publishing.
    std::lock_guard lock(mu);
    readers = Readers();
    cmdline = commandLine;
  }
  // emplace keeps an existing entry, so a variable published under either built-in name wins.
  readers.emplace("cmdline", [cmdline] { return cmdline; });
  readers.emplace("memstats", MemStats);
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  for (const auto& [name, read] : readers) vars[name] = read();
  return vars;
}

}  // namespace zelvoh::service
