#pragma once
// The service over the test account, its administration API built on a clock the test
// moves, and readers of what a sign-in leaves: the token's payload, the token cookie,
// the member's activity and its journal records.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authorities/handler.h"
#include "com/accounts/activities.h"
#include "com/core/clock.h"
#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/lists/transactions_storage.h"
#include "com/web/responders.h"
#include "http/cookie.h"
#include "support/held_writes.h"
#include "support/service_fixture.h"

namespace zelvoh::authorities::testing {

// 2026-06-01 12:00:00 UTC.
inline const com::TimePoint SessionEpoch = com::TimePoint{} + std::chrono::seconds(1780315200);

struct SetCookieLine {
  std::string name, value;
  std::map<std::string, std::string> attributes;  // "HttpOnly" and the like map to ""
};

inline std::optional<SetCookieLine> TokenCookieOf(const http::Response& response) {
  for (const auto& line : response.Header.Values("Set-Cookie")) {
    auto parts = com::SplitString(line, "; ");
    auto eq = parts[0].find('=');
    if (parts[0].substr(0, eq) != "zelvo-token") continue;
    SetCookieLine cookie{parts[0].substr(0, eq), parts[0].substr(eq + 1), {}};
    for (size_t i = 1; i < parts.size(); ++i) {
      auto at = parts[i].find('=');
      cookie.attributes[parts[i].substr(0, at)] = at == std::string::npos ? "" : parts[i].substr(at + 1);
    }
    return cookie;
  }
  return std::nullopt;
}

// The plain JSON of a token, sealed with the shared durable key set.
inline nlohmann::ordered_json OpenedToken(const std::string& token) {
  auto [plain, err] = com::SharedDurableCoder.DecryptHexString(token);
  EXPECT_FALSE(err) << err.Text();
  return err ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(plain);
}

inline std::string MessageOf(std::string_view text) { return com::MessageBody(text); }

class SessionsFixture : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    savedPersistence_ = com::Params.PersistentAutoConnection;
    com::Params.PersistentAutoConnection = false;
    members[0].Phone = com::Phone{"0600000001"};
  }
  void TearDown() override {
    StopServing();
    ServiceFixture::TearDown();
    com::Params.PersistentAutoConnection = savedPersistence_;
  }
  // Stops the server, then the handler, which waits for its background work: what a
  // test set up for them (environment, shared slots, repository) may go afterwards.
  void StopServing() {
    server_.reset();
    service_.reset();
    api.reset();
  }
  void BeforeServing(service::Zelvo& z) override {
    api = NewHandler(clock);
    std::shared_ptr<Handler> handler = api;
    z.Authorities = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }

  // Ciphered credentials of the member with its stored key, valid for an hour.
  std::string CredentialsOf(const com::Mid& mid, com::Nanoseconds validity = std::chrono::hours(1)) {
    auto [member, err] = com::SharedAccountStorage().GetMember(com::GidMid{G, mid});
    EXPECT_FALSE(err) << err.Text();
    return com::NewCredentials(G, mid, member.Key, validity, clock).CipheredHexString();
  }
  http::Response AutoConnect(const std::string& replace, const std::string& credentials,
                             const std::string& token = "",
                             std::initializer_list<std::pair<std::string, std::string>> values = {}) {
    return CallForm("POST", "/authorities/auto-connect/" + replace, token, values,
                    {{"AuthorizationCiphered", "Bearer " + credentials}});
  }

  // Makes the call while `held` holds a write it reaches, checks that the server answers
  // another request meanwhile (the held write would hold it for good were it on the
  // server's one I/O thread), then lets the write through: the call's answer.
  http::Response CallWhileOthersAreServed(zelvoh::testing::HeldFileSystem& held,
                                          const std::function<http::Response()>& call) {
    held.Hold();
    auto answer = std::async(std::launch::async, call);
    const bool reached = held.WaitHeld(1);
    EXPECT_TRUE(reached);
    if (reached) {
      http::ClientRequest other;
      other.Url = Url("/authorities/time");
      other.Timeout = std::chrono::seconds(20);
      auto [served, err] = http::Perform(std::move(other));
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(served.Status, 201) << "the clock's answer";
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    held.Release();
    return answer.get();
  }

  // The journal's latest record of the nature on the member.
  std::optional<com::Transaction> LatestOn(const com::TransactionNature& nature, const com::Mid& mid) {
    for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
      if (t.Nature == nature && t.ObjectUID == mid && t.Sec.ReqGid == G) return t;
    }
    return std::nullopt;
  }

  com::ManualClock clock{SessionEpoch};
  std::shared_ptr<Handler> api;

 private:
  bool savedPersistence_ = false;
};

}  // namespace zelvoh::authorities::testing
