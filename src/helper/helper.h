#pragma once
// The local helper: start-up, its request entry and dispatch, and its proxies to the
// central service.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "com/core/coder.h"
#include "com/core/error.h"
#include "http/reverse_proxy.h"
#include "http/router.h"
#include "service/service.h"

namespace zelvoh::helper {

class Helper : public service::Zelvo {
 public:
  bool online = false;
  bool canCommuteOffLine = false;
  std::vector<std::string> preflightBlockingMessages;
  std::string xForwardedProto;
  std::string cacheUrl;
  // The configuration folder, expanded.
  std::string helperConfPath;
  // Entry 0: this installation's durable key set; entry 1: the shared one.
  std::vector<com::Coder> rotatingDurableCoders;

  // Blocks in the server; returns its error.
  Error StartHelper(const std::string& hosts, unsigned port, const std::string& repositoryPath,
                    const std::string& confPath, const std::string& proxyUrl, const std::string& stocksProxyUrl,
                    const std::string& cacheUrl);

  // The request entry given to the server.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void configureRouter();
  void configureMainProxyAndClient(const std::string& proxyUrl);
  void configureStocksReverseProxyAndClient(const std::string& stocksProxyUrl, const std::string& cacheUrl);
  void handleWithProxy(http::ResponseWriter& w, http::Request& r);
  // Records a failure that broke off a request.
  void logOnPanic(const std::string& what, const http::Request& r);

  std::string ProxyHost() const;
  std::string StocksProxyHost() const;

  // Ends the process after the kill word (status 1).
  [[noreturn]] void kill();

  http::Router helperRouter;
  unsigned listenPort = 0;

 private:
  mutable std::shared_mutex proxiesMu_;
  std::shared_ptr<http::ReverseProxy> proxy_, stocksProxy_;
  std::string proxyHost_, stocksProxyHost_;
};

// The file where request failures are recorded when it exists.
std::string LogsFolderPath();

// Makes the helper; with killableByStdin, a line "SHUKBP" on standard input ends the process.
std::shared_ptr<Helper> NewHelper(bool killableByStdin);

// Parses the helper options and starts the helper. When parsing ends the run (help or
// a bad option), exitStatus receives the status to end with; otherwise it stays -1 and
// the server's error is returned.
Error NewCli(const std::vector<std::string>& args, int& exitStatus);

// The line-reading rule of the standard-input watcher: whether `line` (without its end)
// is the kill word.
bool IsKillWord(std::string_view line);

}  // namespace zelvoh::helper
