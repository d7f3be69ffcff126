#pragma once
// The player handler behind a real server on a loopback port, over a temporary
// repository and fresh key sets, with one account per test (support/test_account.h).
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channel/event_archive.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/token.h"
#include "fleets/handler.h"
#include "http/client.h"
#include "http/support.h"
#include "support/process_keys.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace zelvoh::fleets::testing {

// A channel that keeps what it is handed.
class RecordingChannel : public com::Dispatcher {
 public:
  void Dispatch(const com::Events& events) override {
    std::lock_guard lock(mu);
    batches.push_back(events);
  }
  std::vector<com::Events> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }

 private:
  std::mutex mu;
  std::vector<com::Events> batches;
};

class FleetsFixture : public ::testing::Test, public zelvoh::testing::TestAccount {
 protected:
  void SetUp() override {
    keys_.emplace(repo_.Path());
    InitAccount("0.fl");
  }
  void TearDown() override {
    server_.reset();
    handler_.reset();
    // Events of this test are written before its repository goes.
    channel::SharedEventArchiver().Flush();
    keys_.reset();
  }

  // Stores the account in the process registry.
  void StoreAccount() { StoreAccountRecords(); }

  // Stores the account and starts the handler behind a server.
  void Start() {
    StoreAccount();
    handler_ = NewHandler();
    auto handler = handler_;
    server_ = std::make_unique<http::testing::RunningServer>(
        [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); });
  }

  http::Response Call(const std::string& method, const std::string& path, const std::string& token = "",
                      const std::string& body = "",
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    return CallAt(*server_, method, path, token, body, headers);
  }
  // The same request to another server of the test.
  http::Response CallAt(const http::testing::RunningServer& server, const std::string& method,
                        const std::string& path, const std::string& token = "", const std::string& body = "",
                        std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.Method = method;
    request.Url = server.Url(path);
    request.Body = body;
    if (!token.empty()) request.Header.Set("Authorization", token);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  zelvoh::testing::TempDir repo_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<http::testing::RunningServer> server_;

 private:
  std::optional<zelvoh::testing::FreshProcessKeys> keys_;
};

}  // namespace zelvoh::fleets::testing
