#pragma once
// The whole service router behind a real server on a loopback port, over a temporary
// repository, a temporary configuration folder, fresh key sets the test knows, and an
// empty repository index the test fills. The file service, the administration API and
// the member pages are tested through it as clients reach them.
//
// One account per test (support/test_account.h), its record files written sealed; add
// records to its vectors before Start() (or call StoreAccount() again), and mint more
// tokens with TokenFor(). The mail tests' capture server is support/smtp_capture.h.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channel/event_archive.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/hash_index.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "http/client.h"
#include "http/url.h"
#include "http/support.h"
#include "service/zelvo.h"
#include "support/process_keys.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace zelvoh::testing {

class ServiceFixture : public ::testing::Test, public TestAccount {
 protected:
  void SetUp() override {
    if (nestedRepository) std::filesystem::create_directories(Root());
    keys_.emplace(Root());
    savedConf_ = com::ConfPath;
    savedIndex_ = com::SharedHashMapStorage();
    com::ConfPath = conf_.Path();
    durable = com::DurableCoder;
    shared = com::SharedDurableCoder;
    index = std::make_shared<com::HashMapStorage>("server", com::NewHashMap(Root(), com::DefaultHashExclusions()));
    com::SetSharedHashMapStorage(index);
    InitAccount("0.sv");
  }
  void TearDown() override {
    server_.reset();
    service_.reset();
    com::SetSharedHashMapStorage(savedIndex_);
    com::ConfPath = savedConf_;
    // Events of this test are written before its repository goes.
    channel::SharedEventArchiver().Flush();
    keys_.reset();
  }

  // Stores the account in the process registry and mints the three tokens. With
  // `sealedFiles`, the account's record files are also written sealed with the durable
  // key set, as the registry keeps them ("authorities/accounts/<account>/...").
  void StoreAccount(bool sealedFiles = true) {
    StoreAccountRecords();
    if (!sealedFiles) return;
    auto& registry = com::SharedAccountStorage();
    WriteSealedJson(AccountFile("account.json"), nlohmann::ordered_json(registry.GetAccount(accTid).first).dump());
    WriteSealedJson(AccountFile("groups/" + G + ".json"), nlohmann::ordered_json(registry.GetGroup(G).first).dump());
    for (const auto& m : members) WriteSealedJson(AccountFile("members/" + m.Mid + ".json"), nlohmann::ordered_json(m).dump());
    for (const auto& d : devices) WriteSealedJson(AccountFile("devices/" + d.Did + ".json"), nlohmann::ordered_json(d).dump());
    for (const auto& e : ensembles) {
      WriteSealedJson(AccountFile("ensembles/" + e.Eid + ".json"), nlohmann::ordered_json(e).dump());
    }
  }

  // Stores the account, builds every handler of the service and serves its router on
  // host ("127.0.0.1" or "::1").
  void Start(const std::string& host = "127.0.0.1") {
    StoreAccount();
    service_ = std::make_unique<service::Zelvo>();
    service_->RegisterHandlers({}, {}, {}, "");
    BeforeServing(*service_);
    service::Zelvo* z = service_.get();
    server_ = std::make_unique<http::testing::RunningServer>(
        [z](http::ResponseWriter& w, http::Request& r) { z->ServeHTTP(w, r); }, http::Timeouts{}, ioThreads, host,
        // As the helper serves them: the routes' rules, their admission included.
        [](const http::Request& r) { return http::DeclaredBodyRule(r).value_or(http::BodyRule{}); });
  }
  // Called between building the handlers and serving: a test may replace one (with an
  // injected clock, say).
  virtual void BeforeServing(service::Zelvo&) {}

  // ---- repository files (relative paths begin with "/")

  // The repository: the temporary folder, or its folder "r" when the test set
  // nestedRepository in its constructor (code that writes beside the repository then
  // writes in this test's folder, never in the shared temporary folder).
  std::string Root() const { return nestedRepository ? repo_.Path() + "/r" : repo_.Path(); }
  std::string Full(const std::string& relative) const { return Root() + relative; }
  // The repository-relative path of a record file of the account.
  std::string AccountFile(const std::string& below) const { return "/authorities/accounts/" + accTid + "/" + below; }
  void Write(const std::string& relative, const std::string& content) {
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(content, Full(relative)));
  }
  void WriteSealedJson(const std::string& relative, const std::string& plain) {
    auto [sealed, err] = durable.Encrypt(plain);
    ASSERT_FALSE(err) << err.Text();
    Write(relative, sealed);
  }
  // The shipped templates ("seed/repository/dynamic/tpl") copied into the repository's
  // templates folder, as the run command does for a fresh repository.
  void CopySeedTemplates() {
    std::filesystem::create_directories(Full("/dynamic/tpl"));
    std::filesystem::copy(std::string(ZELVOH_SOURCE_DIR) + "/seed/repository/dynamic/tpl", Full("/dynamic/tpl"),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  // Loads the repository's accounts into a fresh registry, as a start would, and expects
  // every account folder on disk to give a loaded account.
  void ExpectEveryAccountLoads() {
    com::AccountsDataStorage fresh({Root(), &durable, nullptr});
    ASSERT_FALSE(fresh.LoadAllTheAccounts(false));
    std::vector<std::string> folders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Full("/authorities/accounts"), ec)) {
      folders.push_back(entry.path().filename().string());
    }
    std::sort(folders.begin(), folders.end());
    auto loaded = fresh.AccTidS();
    std::vector<std::string> ids(loaded.begin(), loaded.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, folders);
  }
  // Hashes the files into the repository index, as the start-up walk would have.
  void Index(const std::vector<std::string>& relatives) { index->ComputeHashFiles(relatives, false); }

  // ---- requests

  http::Response Call(const std::string& method, const std::string& path, const std::string& token = "",
                      const std::string& body = "",
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.Method = method;
    request.Url = server_->Url(path);
    request.Body = body;
    request.FollowRedirects = false;
    if (!token.empty()) request.Header.Set("Authorization", token);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    return Send(std::move(request));
  }
  // A URL-encoded form body.
  http::Response CallForm(const std::string& method, const std::string& path, const std::string& token,
                          std::initializer_list<std::pair<std::string, std::string>> values,
                          std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::Values form;
    for (const auto& [key, value] : values) form.Add(key, value);
    http::ClientRequest request;
    request.Method = method;
    request.Url = server_->Url(path);
    request.Body = form.Encode();
    request.FollowRedirects = false;
    request.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!token.empty()) request.Header.Set("Authorization", token);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    return Send(std::move(request));
  }
  // A multipart form with one file part.
  http::Response Upload(const std::string& path, const std::string& token, const std::string& field,
                        const std::string& fileName, const std::string& content) {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = server_->Url(path);
    if (!token.empty()) request.Header.Set("Authorization", token);
    http::MultipartPart part;
    part.Name = field;
    part.FileName = fileName;
    part.Value = content;
    request.Multipart.push_back(part);
    return Send(std::move(request));
  }
  http::Response Send(http::ClientRequest request) {
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  std::string Url(const std::string& path) const { return server_->Url(path); }

  TempDir repo_, conf_;
  bool nestedRepository = false;
  // The server's I/O threads; 0 leaves the server's own number. With one, a request that
  // waited on its I/O thread would hold every other.
  int ioThreads = 0;
  com::Coder durable, shared;
  std::shared_ptr<com::HashMapStorage> index;
  std::unique_ptr<service::Zelvo> service_;
  std::unique_ptr<http::testing::RunningServer> server_;

 private:
  std::optional<FreshProcessKeys> keys_;
  std::string savedConf_;
  std::shared_ptr<com::HashMapStorage> savedIndex_;
};

}  // namespace zelvoh::testing
