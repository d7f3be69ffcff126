#pragma once
// The helper served on loopback, online, in front of a small central service that
// records every request; the repository and the configuration folder "c" lie side by
// side in a temporary installation folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "com/core/coder.h"
#include "com/core/hash_index.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "helper/helper.h"
#include "http/client.h"
#include "loopback_server.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {

// Writes the file, making its folders.
inline void WriteRaw(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct CentralCall {
  std::string method, path, query, authorization, contentType, body;
};

class LocalHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(repo);
    std::filesystem::create_directories(conf);
    savedRepository_ = com::RepositoryPath;
    savedConf_ = com::ConfPath;
    com::SetRepositoryPaths(repo);
    com::ConfPath = conf;
    savedDurable_ = com::DurableCoder;
    com::DurableCoder = com::NewRandomCoder().first;
    com::SetSharedHashMapStorage(
        std::make_shared<com::HashMapStorage>("helper", com::NewHashMap(repo, com::DefaultHashExclusions())));
    savedConsign_ = helper::ConsignedContext();
    helper::SetConsignedContext(com::Consign{"0.shop.g1", "0.shop.d1", "0.shop.m1", "0.shop.e1", "fr_FR", "en_US",
                                             "consign-token"});
    h_.online = true;
    h_.xForwardedProto = "http";
    h_.RegisterHandlers({}, {}, {}, "");
    h_.configureRouter();
    h_.configureMainProxyAndClient(central_.Url());
    h_.configureStocksReverseProxyAndClient(central_.Url(), "");
    h_.ProxyClient()->SetToken("client-token");
    h_.StocksProxyClient()->SetToken("client-token");
    h_.listenPort = helper_.Port();
  }
  void TearDown() override {
    helper::SetConsignedContext(savedConsign_);
    com::SetSharedHashMapStorage(nullptr);
    com::DurableCoder = savedDurable_;
    com::SetRepositoryPaths(savedRepository_);
    com::ConfPath = savedConf_;
  }

  // How the central service answers a path beginning with the prefix (the longest
  // prefix wins); unknown paths answer 404.
  void Central(const std::string& prefix, http::HandlerFunc handler) {
    std::lock_guard lock(mu_);
    handlers_[prefix] = std::move(handler);
  }
  std::vector<CentralCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<CentralCall> CallsTo(const std::string& prefix) {
    std::vector<CentralCall> found;
    for (const auto& call : Calls()) {
      if (call.path.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  }

  http::Response Send(const std::string& method, const std::string& path, const std::string& body = "") {
    http::ClientRequest request;
    request.Method = method;
    request.Url = helper_.Url() + path;
    request.Body = body;
    // As the player's own calls: a request no web page can send without a preflight.
    request.Header.Set("X-Requested-With", "zelvoh-player");
    request.FollowRedirects = false;
    request.Timeout = std::chrono::seconds(30);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  uint16_t HelperPort() const { return helper_.Port(); }

  TempDir base_;
  std::string repo = base_ / "repository";
  std::string conf = base_ / "c";
  helper::Helper h_;

 private:
  void Record(http::ResponseWriter& w, http::Request& r) {
    CentralCall call{r.Method, r.Path, r.RawQuery, r.Header.Get("Authorization"), r.Header.Get("Content-Type"),
                     r.Body()};
    http::HandlerFunc handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      size_t best = 0;
      for (const auto& [prefix, h] : handlers_) {
        if (r.Path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          handler = h;
        }
      }
    }
    if (handler) {
      handler(w, r);
      return;
    }
    w.WriteHeader(404);
  }

  std::mutex mu_;
  std::map<std::string, http::HandlerFunc> handlers_;
  std::vector<CentralCall> calls_;
  std::string savedRepository_, savedConf_;
  com::Coder savedDurable_;
  com::Consign savedConsign_;
  LoopbackServer central_{[this](http::ResponseWriter& w, http::Request& r) { Record(w, r); }};
  // The helper reads bodies as it does when it serves: forwarded ones stream through.
  LoopbackServer helper_{[this](http::ResponseWriter& w, http::Request& r) { h_.ServeHTTP(w, r); }, 0,
                         [this](const http::Request& r) { return h_.bodyRuleFor(r); }};
};

}  // namespace zelvoh::testing
