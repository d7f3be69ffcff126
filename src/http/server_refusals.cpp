/*
 * Builds one line per refusal and hands it to the sink held in an atomic pointer, read afresh on
 * each call, so threads may report while another installs a sink.
 */
#include "http/server_refusals.h"

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "http/host_port.h"
#include "http/log.h"

namespace zelvoh::http {

namespace {

class eachLineLogged final : public ServerRefusals {
 public:
  void Refused(std::string_view, std::string_view, const Request*, std::string_view line) override { LogLine(line); }
};

std::atomic<ServerRefusals*> installedRefusals{nullptr};

}  // namespace

ServerRefusals& SharedServerRefusals() {
  static eachLineLogged fallback;
  // One load serves both the null test and the dereference, so a concurrent store cannot slip a
  // null in between.
  ServerRefusals* installed = installedRefusals.load();
  return installed != nullptr ? *installed : fallback;
}

void SetSharedServerRefusals(ServerRefusals* refusals) { installedRefusals.store(refusals); }

void LogServerRefusal(std::string_view what, std::string_view remote, const Request* request, std::string_view detail) {
  const std::string address = HostOf(remote);
  const std::string line = detail.empty() ? fmt::format("http: {} from {}", what, address)
                                          : fmt::format("http: {} from {}: {}", what, address, detail);
  // `address` and `line` are locals: a sink that keeps either past this call must copy it.
  SharedServerRefusals().Refused(what, address, request, line);
}

}  // namespace zelvoh::http
