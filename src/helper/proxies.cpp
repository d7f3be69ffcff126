// The reverse proxies and the clients of the central service: made at start-up,
// re-pointed by the service-map answer, used by every request that leaves the helper.
#include <chrono>
#include <mutex>

#include "com/core/log.h"
#include "com/core/token.h"
#include "helper/helper.h"
#include "http/url.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

constexpr std::chrono::seconds kOffLineMainTimeout{60};
constexpr std::chrono::seconds kStocksTimeout{1800};

std::shared_ptr<http::ReverseProxy> MustMakeProxy(const std::string& option, const std::string& address) {
  auto [url, parseErr] = http::ParseUrl(address);
  if (parseErr) {
    Fatal("⛔️ Helper parsing error ☠️💀☠️💀☠️💀️ " + option + ": " + address + " err:" + parseErr.Text());
  }
  return std::make_shared<http::ReverseProxy>(url);
}

}  // namespace

void Helper::configureMainProxyAndClient(const std::string& proxyUrl) {
  auto proxy = MustMakeProxy("proxyUrl", proxyUrl);
  auto client = std::make_shared<http::HttpClient>(proxyUrl, std::chrono::milliseconds(0));
  std::unique_lock lock(proxiesMu_);
  proxy_ = proxy;
  proxyHost_ = proxyUrl;
  proxyClient_ = client;
}

void Helper::configureStocksReverseProxyAndClient(const std::string& stocksProxyUrl, const std::string&) {
  auto proxy = MustMakeProxy("stocksProxyUrl", stocksProxyUrl);
  std::unique_lock lock(proxiesMu_);
  // The client keeps its token and time-out; a new one replaces it so that a task
  // still holding the old client never sees its address change under it.
  auto client = std::make_shared<http::HttpClient>(
      stocksProxyUrl, stocksProxyClient_ ? stocksProxyClient_->Timeout()
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(kStocksTimeout));
  if (stocksProxyClient_) client->SetToken(stocksProxyClient_->GetToken());
  stocksProxy_ = proxy;
  stocksProxyHost_ = stocksProxyUrl;
  stocksProxyClient_ = client;
}

void Helper::configureOffLineClients(const std::string& proxyUrl, const std::string& stocksProxyUrl) {
  auto main = std::make_shared<http::HttpClient>(
      proxyUrl, std::chrono::duration_cast<std::chrono::milliseconds>(kOffLineMainTimeout));
  auto stocks = std::make_shared<http::HttpClient>(
      stocksProxyUrl, std::chrono::duration_cast<std::chrono::milliseconds>(kStocksTimeout));
  std::unique_lock lock(proxiesMu_);
  proxyClient_ = main;
  stocksProxyClient_ = stocks;
}

void Helper::configureProxyClientsForRequest(http::Request& r) {
  if (!online) return;
  TokenPayload payload;
  auto [token, err] = DecodeToken(r, payload);
  // A token that does not open with the process key sets is not a member's: it must
  // not become the helper's voice towards the central service.
  if (err || token.empty()) return;
  std::shared_lock lock(proxiesMu_);
  if (proxyClient_) proxyClient_->SetToken(token);
  if (stocksProxyClient_) stocksProxyClient_->SetToken(token);
}

void Helper::handleWithProxy(http::ResponseWriter& w, http::Request& r) {
  // Every forwarded request logs this line: it is made in one piece, before the request
  // is handed on (the answer may end, and the request go, before ServeHTTP returns). The
  // address in it is the proxy's, read with it.
  std::shared_ptr<http::ReverseProxy> proxy;
  std::string line = "Handling with main proxy ";
  {
    std::shared_lock lock(proxiesMu_);
    proxy = proxy_;
    line.reserve(line.size() + r.Method.size() + proxyHost_.size() + r.Path.size() + 32);
    line += r.Method;
    line += ' ';
    line += proxyHost_;
  }
  r.Header.Add("X-Forwarded-Proto", xForwardedProto);
  if (proxy == nullptr) {
    http::HttpError(w, "Bad Gateway", 502);
    return;
  }
  line += r.Path;
  line += " bytes: ";
  line += std::to_string(r.ContentLength);
  proxy->ServeHTTP(w, r);
  LogLine(line);
}

std::string Helper::ProxyHost() const {
  std::shared_lock lock(proxiesMu_);
  return proxyHost_;
}

std::string Helper::StocksProxyHost() const {
  std::shared_lock lock(proxiesMu_);
  return stocksProxyHost_;
}

std::shared_ptr<http::HttpClient> Helper::ProxyClient() const {
  std::shared_lock lock(proxiesMu_);
  return proxyClient_;
}

std::pair<std::shared_ptr<http::HttpClient>, std::string> Helper::MainClientAndHost() const {
  std::shared_lock lock(proxiesMu_);
  return {proxyClient_, proxyHost_};
}

std::shared_ptr<http::HttpClient> Helper::StocksProxyClient() const {
  std::shared_lock lock(proxiesMu_);
  return stocksProxyClient_;
}

bool Helper::HasProxies() const {
  std::shared_lock lock(proxiesMu_);
  return proxy_ != nullptr && stocksProxy_ != nullptr;
}

}  // namespace zelvoh::helper
