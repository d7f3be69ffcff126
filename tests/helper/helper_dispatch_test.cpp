// The helper's request entry, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "channel/event_archive.h"
#include "channel/flavour.h"
#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/settings.h"
#include "helper/helper.h"
#include "http/response_recorder.h"

namespace fs = std::filesystem;
using zelvoh::helper::Helper;

namespace {

class HelperDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("zelvoh-dispatch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp_ / "AppData/Roaming/Orvanta/logs");
    ::setenv("USERPROFILE", tmp_.c_str(), 1);
    h_.RegisterHandlers({}, {}, {}, "");
    h_.configureRouter();
    h_.listenPort = 8972;
    h_.helperRouter.GET("/locally/boom", [](zelvoh::http::ResponseWriter&, zelvoh::http::Request&,
                                            const zelvoh::http::Params&) { throw std::runtime_error("boom"); });
  }
  void TearDown() override {
    ::unsetenv("USERPROFILE");
    fs::remove_all(tmp_);
  }
  struct Answer {
    int code;
    std::string body;
    int Code() const { return code; }
    const std::string& Body() const { return body; }
  };
  Answer Serve(const std::string& target, const std::string& host = "localhost:8972",
               const std::string& origin = "", const std::string& method = "GET") {
    auto r = zelvoh::http::Request::New(method, target);
    r.Host = host;
    r.RemoteAddr = "127.0.0.1:50000";
    if (!origin.empty()) r.Header.Set("Origin", origin);
    zelvoh::http::ResponseRecorder w;
    h_.ServeHTTP(w, r);
    return {w.Code(), w.Body()};
  }
  fs::path PanicLog() const { return tmp_ / "AppData/Roaming/Orvanta/logs/panic.log"; }

  fs::path tmp_;
  Helper h_;
};

TEST_F(HelperDispatch, AFailingRequestIsRecordedOnlyWhenPanicLogExists) {
  std::vector<std::string> logged;
  zelvoh::com::SetLogHook(
      [](std::string_view line, void* context) { static_cast<std::vector<std::string>*>(context)->emplace_back(line); },
      &logged);
  auto w = Serve("/locally/boom");
  zelvoh::com::SetLogHook(nullptr, nullptr);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "boom GET /locally/boom"), logged.end());
  // Nothing was written: the failure answers 500, not an empty success.
  EXPECT_EQ(w.Code(), 500);
  EXPECT_FALSE(fs::exists(PanicLog()));
  std::ofstream(PanicLog()) << "";
  Serve("/locally/boom");
  std::ifstream in(PanicLog());
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "boom GET /locally/boom\n");
}

TEST_F(HelperDispatch, LocalOnlyRoutesCheckHostAndOrigin) {
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"localhost:8972", "", 200},
      {"127.0.0.1:8972", "http://localhost:3000", 200},
      {"127.0.0.1:8972", "file://", 200},
      // The desktop player's origins, as the cross-origin rule trusts them.
      {"localhost:8972", "app://-", 200},
      {"localhost:8972", "https://localhost:8972", 200},
      {"localhost:8972", "http://127.0.0.1:8972", 200},
      {"[::1]:8972", "http://[::1]:8972", 200},
      {"localhost:8972", "http://localhost.evil.example", 403},
      {"localhost:8972", "http://localhost:3000@evil.example", 403},
      {"localhost:8972", "app://evil", 403},
      {"localhost:8972", "null", 403},
      {"[::1]:8080", "", 403},
      {"localhost:8972x", "", 403},
      {"localhost:8972", "https://evil.example", 403},
      {"evil.example:8972", "", 403},
      {"localhost:8080", "", 403},
      {"localhost", "", 403},
  };
  h_.helperRouter.GET("/locally/ok", [](zelvoh::http::ResponseWriter& w, zelvoh::http::Request&,
                                        const zelvoh::http::Params&) { w.WriteHeader(200); });
  for (const auto& c : cases) {
    EXPECT_EQ(Serve("/locally/ok", c.host, c.origin).Code(), c.status) << c.host << " " << c.origin;
  }
  // The browser's preflight of a desktop-player call passes the gate too.
  EXPECT_EQ(Serve("/locally/ok", "localhost:8972", "app://-", "OPTIONS").Code(), 200);
  EXPECT_NE(Serve("/synchronize/local/download/stats", "localhost:8972", "app://-", "OPTIONS").Code(), 403);
  EXPECT_EQ(Serve("/locally/ok", "localhost:8972", "https://evil.example", "OPTIONS").Code(), 403);
}

TEST_F(HelperDispatch, LocalOnlyRoutesAnswerThisMachineAndNoOtherSite) {
  int acted = 0;
  auto act = [&acted](zelvoh::http::ResponseWriter& w, zelvoh::http::Request&, const zelvoh::http::Params&) {
    ++acted;
    w.WriteHeader(200);
  };
  h_.helperRouter.GET("/locally/ok", [](zelvoh::http::ResponseWriter& w, zelvoh::http::Request&,
                                        const zelvoh::http::Params&) { w.WriteHeader(200); });
  h_.helperRouter.POST("/locally/act", act);
  h_.helperRouter.DELETE("/locally/act", act);
  fs::create_directories(tmp_ / "data/inner");
  const std::string cleanup = "/locally/cleanup/" + zelvoh::com::Btoa((tmp_ / "data").string());
  const std::string infos = "/locally/current/infos/daily/5000000";
  const std::string loopback = "127.0.0.1:40000";
  struct Case {
    std::string method, path, remote;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      // The Host is the caller's text: another machine naming "localhost" is still another machine.
      {"GET", "/locally/ok", "192.0.2.1:1234", {}, 403},
      {"GET", "/locally/ok", "10.1.2.3:5", {}, 403},
      {"GET", "/locally/ok", "[2001:db8::1]:5", {}, 403},
      {"GET", "/locally/ok", "", {}, 403},
      {"GET", "/synchronize/local/download/stats", "192.0.2.1:1234", {}, 403},
      {"POST", cleanup, "192.0.2.1:1234", {{"X-Requested-With", "x"}}, 403},
      {"GET", "/locally/ok", "[::1]:5", {}, 200},
      {"GET", "/locally/ok", "127.0.0.2:5", {}, 200},
      // What a browser marks as coming from another site needs a local Origin.
      {"GET", "/locally/ok", loopback, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/locally/ok", loopback, {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", "/locally/act", loopback, {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}}, 403},
      {"GET", "/locally/ok", loopback, {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", "/locally/ok", loopback, {{"Sec-Fetch-Site", "none"}}, 200},
      {"GET", "/locally/ok", loopback, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "app://-"}}, 200},
      {"GET", "/locally/ok", loopback, {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://localhost:3000"}}, 200},
      // Requests that act: what any page can send (an image, a form) does not reach them.
      {"GET", infos, loopback, {}, 403},
      {"GET", infos, loopback, {{"Accept", "image/*"}}, 403},
      {"GET", infos, loopback, {{"X-Requested-With", "player"}}, 200},
      {"GET", infos, loopback, {{"Authorization", "Bearer x"}}, 200},
      {"GET", infos, loopback, {{"Origin", "http://localhost:3000"}}, 200},
      {"GET", infos, loopback, {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", infos, loopback, {{"Sec-Fetch-Site", "none"}}, 403},
      {"POST", "/locally/act", loopback, {}, 403},
      {"POST", "/locally/act", loopback, {{"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {"POST", "/locally/act", loopback, {{"Content-Type", "Text/Plain; charset=utf-8"}}, 403},
      {"POST", "/locally/act", loopback, {{"Content-Type", "multipart/form-data; boundary=b"}}, 403},
      {"POST", cleanup, loopback, {{"Content-Type", "text/plain"}}, 403},
      {"POST", "/locally/act", loopback, {{"Content-Type", "application/json"}}, 200},
      {"POST", "/locally/act", loopback, {{"Origin", "file://"}}, 200},
      {"POST", "/locally/act", loopback, {{"Origin", "https://evil.example"}, {"X-Requested-With", "x"}}, 403},
      {"DELETE", "/locally/act", loopback, {}, 200},
  };
  int allowedActs = 0;
  for (const auto& c : cases) {
    auto r = zelvoh::http::Request::New(c.method, c.path);
    r.Host = "localhost:8972";
    r.RemoteAddr = c.remote;
    for (const auto& [name, value] : c.headers) r.Header.Set(name, value);
    zelvoh::http::ResponseRecorder w;
    h_.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.path << " from " << c.remote;
    if (c.path == "/locally/act" && c.status == 200) ++allowedActs;
  }
  EXPECT_EQ(acted, allowedActs);
  EXPECT_TRUE(fs::exists(tmp_ / "data/inner")) << "no refused clean-up ran";
}

TEST_F(HelperDispatch, OffLineRootsAndAbsentHandlers) {
  EXPECT_EQ(Serve("/p/x").Code(), 404);
  EXPECT_EQ(Serve("/fleets/x").Code(), 404);
  EXPECT_EQ(Serve("/fleets/reachable").Code(), 200);
  EXPECT_EQ(Serve("/stocks/x").Code(), 404);
  EXPECT_EQ(Serve("/anything").Code(), 410);
  EXPECT_EQ(Serve("/Version").Code(), 410);
  EXPECT_EQ(Serve("/locally/boom/").Code() / 100, 3);
  // The roots the shipped pages link to reach the pages off-line: without a token each
  // sends the visitor on to sign in.
  for (const char* target : {"/", "/installation/windows", "/activate/auto-connect/g-m/00"}) {
    EXPECT_EQ(Serve(target).Code(), 303) << target;
  }
}

TEST_F(HelperDispatch, AFailingPageAnswers500OffLine) {
  h_.Dynamic = [](zelvoh::http::ResponseWriter&, zelvoh::http::Request&) {
    throw std::runtime_error("template missing");
  };
  EXPECT_EQ(Serve("/e/u").Code(), 500);
  h_.Dynamic = [](zelvoh::http::ResponseWriter& w, zelvoh::http::Request&) {
    w.WriteHeader(201);
    throw std::runtime_error("late failure");
  };
  // An answer already under way keeps its status.
  EXPECT_EQ(Serve("/e/u").Code(), 201);
}

TEST_F(HelperDispatch, LanguageFileFromTheRepositoryOrBuiltIn) {
  zelvoh::com::SetRepositoryPaths(tmp_.string());
  zelvoh::http::ResponseRecorder builtIn;
  auto r = zelvoh::http::Request::New("GET", "/assets/lang/app-lang.json");
  r.Host = "localhost:8972";
  h_.ServeHTTP(builtIn, r);
  EXPECT_EQ(builtIn.Code(), 200);
  EXPECT_EQ(builtIn.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(builtIn.Header().Get("Cache-Control"), "no-cache, private, max-age=0");
  auto lang = nlohmann::ordered_json::parse(builtIn.Body());
  std::vector<std::string> locales;
  for (const auto& [locale, texts] : lang.items()) locales.push_back(locale);
  EXPECT_EQ(locales, (std::vector<std::string>{"ar_SA", "de_DE", "en_US", "es_ES", "fr_FR", "it_IT", "ja_JP", "ko_KR",
                                               "pt_PT", "ru_RU", "zh_CN"}));
  // Values are the percent-encoded text in base64: "Lecture" as is, "Réglages" escaped.
  EXPECT_EQ(lang["fr_FR"]["Play"], "TGVjdHVyZQ==");
  EXPECT_EQ(lang["fr_FR"]["Settings"], "UiVDMyVBOWdsYWdlcw==");

  fs::create_directories(tmp_ / "static/assets/lang");
  std::ofstream(tmp_ / "static/assets/lang/app-lang.json") << "{\"en_US\": {}}";
  zelvoh::http::ResponseRecorder copy;
  auto again = zelvoh::http::Request::New("GET", "/assets/lang/app-lang.json");
  again.Host = "localhost:8972";
  h_.ServeHTTP(copy, again);
  EXPECT_EQ(copy.Code(), 200);
  EXPECT_EQ(copy.Body(), "{\"en_US\": {}}");
  EXPECT_EQ(copy.Header().Get("Cache-Control"), "public, max-age=300");
}

TEST_F(HelperDispatch, OffLineStaticFiles) {
  zelvoh::com::SetRepositoryPaths(tmp_.string());
  fs::create_directories(tmp_ / "static/assets/p/app");
  std::ofstream(tmp_ / "static/assets/p/app/index.html") << "<p>player</p>";
  fs::create_directories(tmp_ / "static/assets/img");
  std::ofstream(tmp_ / "static/assets/img/a.txt") << "asset";
  std::ofstream(tmp_ / "secret.txt") << "secret";
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/p/app/index.html", 200, "<p>player</p>"},
      {"/assets/img/a.txt", 200, "asset"},
      {"/p/missing.html", 404, "{\"message\": \"Invalid path for http://localhost:8972/p/missing.html\" }"},
      {"/assets/../../secret.txt", 400, "invalid URL path\n"},
      {"/stocks/media/../../secret.txt", 400, "invalid URL path\n"},
  };
  for (const auto& c : cases) {
    auto r = zelvoh::http::Request::New("GET", "/");
    r.Path = c.path;
    r.RequestUri = c.path;
    r.Host = "localhost:8972";
    zelvoh::http::ResponseRecorder w;
    h_.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.status) << c.path;
    EXPECT_EQ(w.Body(), c.body) << c.path;
  }
}

TEST_F(HelperDispatch, LinksThatLeadOutOfTheRepositoryAreRefused) {
  fs::create_directories(tmp_ / "repository/static/assets/img");
  fs::create_directories(tmp_ / "repository/stocks/catalogs");
  zelvoh::com::SetRepositoryPaths((tmp_ / "repository").string());
  std::ofstream(tmp_ / "outside.txt") << "outside";
  std::ofstream(tmp_ / "repository/static/assets/img/in.txt") << "inside";
  fs::create_symlink(tmp_ / "outside.txt", tmp_ / "repository/static/assets/img/out.txt");
  fs::create_symlink(tmp_, tmp_ / "repository/static/assets/up");
  fs::create_symlink(tmp_ / "outside.txt", tmp_ / "repository/stocks/catalogs/out.mp3");
  fs::create_symlink("in.txt", tmp_ / "repository/static/assets/img/alias.txt");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/assets/img/in.txt", 200},        {"/assets/img/alias.txt", 200}, {"/assets/img/out.txt", 403},
      {"/assets/up/outside.txt", 403},    {"/stocks/media/out.mp3", 403},
  };
  h_.online = false;
  for (const auto& c : cases) {
    auto w = Serve(c.path);
    EXPECT_EQ(w.Code(), c.status) << c.path;
    EXPECT_EQ(w.Body().find("outside"), std::string::npos) << c.path;
  }
}

TEST_F(HelperDispatch, StocksRequestsMapToRepositoryFiles) {
  zelvoh::com::SetRepositoryPaths(tmp_.string());
  zelvoh::com::DurableCoder = zelvoh::com::NewRandomCoder().first;
  h_.rotatingDurableCoders = {zelvoh::com::DurableCoder, zelvoh::com::NewRandomCoder().first};
  // Media and artworks are stored sealed with the installation's durable key set.
  auto seal = [&](const std::string& relative, const std::string& content) {
    fs::path plain = tmp_ / "plain";
    std::ofstream(plain) << content;
    ASSERT_FALSE(zelvoh::com::EncryptFile(plain.string(), (tmp_ / relative).string(), zelvoh::com::DurableCoder));
  };
  seal("stocks/catalogs/cat/n/a.m4a", "media");
  seal("stocks/artworks/cat/x/cover.png", "cover");
  seal("stocks/artworks/_default/x/missing-artwork.png", "default");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/stocks/media/cat/n/a.m4a", 200, "media"},
      {"/stocks/artwork/cat/300/cover", 200, "cover"},
      {"/stocks/artwork/cat/120/unknown", 200, "default"},
      // Off-line a missing file is simply not there, and nothing is fetched.
      {"/stocks/media/cat/n/missing.m4a", 404, ""},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.path);
    EXPECT_EQ(w.Code(), c.status) << c.path;
    EXPECT_EQ(w.Body(), c.body) << c.path;
  }
}

TEST_F(HelperDispatch, HelperRoutesAnswerTheirState) {
  h_.canCommuteOffLine = false;
  h_.preflightBlockingMessages = {"OFFLINE ⛔️ no list found for the group", "g1"};
  EXPECT_EQ(Serve("/locally/can/perform/offline").Body(),
            "{\"can\":false,\"messages\":[\"OFFLINE ⛔️ no list found for the group\",\"g1\"]}");
  h_.preflightBlockingMessages.clear();
  h_.canCommuteOffLine = true;
  EXPECT_EQ(Serve("/locally/can/perform/offline").Body(), "{\"can\":true,\"messages\":null}");
  EXPECT_EQ(Serve("/locally/is/performing/offline").Body(), "{\"offline\":true}");
  EXPECT_EQ(Serve("/locally/kill/me/softly").Code(), 405);
  auto flavour = Serve("/locally/flavour");
  EXPECT_EQ(flavour.Code(), 200);
  EXPECT_EQ(flavour.Body(), "\"" + zelvoh::channel::GetFlavour().String() + "\"");
  EXPECT_EQ(Serve("/locally/nothing/here").Code(), 404);
}

// Both ways of ending the helper write the archive records still queued: 10,000 records
// queued just before the end are all in the device's file.
TEST_F(HelperDispatch, EndingTheHelperWritesTheQueuedArchiveFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the writer thread exists there
  constexpr int kRecords = 10000;
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Case> cases{
      {"kill word", [this] { h_.kill(); }},
      {"softly", [this] { Serve("/locally/kill/me/softly", "localhost:8972", "file://", "POST"); }},
  };
  for (const auto& c : cases) {
    // The child process is this test run again, with a folder of its own: the parent's is
    // handed down by the environment.
    if (::getenv("ZELVOH_TEST_ARCHIVE_REPOSITORY") == nullptr)
      ::setenv("ZELVOH_TEST_ARCHIVE_REPOSITORY", (tmp_ / "repository").c_str(), 1);
    const fs::path repo = ::getenv("ZELVOH_TEST_ARCHIVE_REPOSITORY");
    fs::remove_all(repo);
    EXPECT_EXIT(
        {
          zelvoh::com::SetRepositoryPaths(::getenv("ZELVOH_TEST_ARCHIVE_REPOSITORY"));
          for (int i = 0; i < kRecords; ++i) {
            zelvoh::channel::EventArchive record;
            record.Id = i;
            record.LocalTime = zelvoh::com::TimePoint{} + std::chrono::hours(24 * 20000);
            record.Gid = "0.g";
            record.Did = "0.d";
            record.Mid = "0.m";
            record.EventsBytes = std::to_string(i) + " x ply";
            zelvoh::channel::SharedEventArchiver().Archive(std::move(record));
          }
          c.end();
        },
        ::testing::ExitedWithCode(1), "")
        << c.name;
    size_t lines = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(repo / "fleets/events", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path());
      lines += std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    }
    EXPECT_EQ(lines, size_t(kRecords)) << c.name;
  }
  ::unsetenv("ZELVOH_TEST_ARCHIVE_REPOSITORY");
}

TEST_F(HelperDispatch, OffLineClientsKeepTheirTimeOutsAndTakeNoToken) {
  h_.configureOffLineClients("https://main.example", "https://files.example");
  EXPECT_EQ(h_.ProxyClient()->Timeout(), std::chrono::seconds(60));
  EXPECT_EQ(h_.StocksProxyClient()->Timeout(), std::chrono::seconds(1800));
  EXPECT_FALSE(h_.HasProxies());
  auto r = zelvoh::http::Request::New("GET", "/stocks/media/a/b.mp3");
  r.Header.Set("Authorization", "Bearer 0123456789");
  zelvoh::http::ResponseRecorder w;
  h_.ServeHTTP(w, r);
  EXPECT_EQ(h_.ProxyClient()->GetToken(), "");
  EXPECT_EQ(h_.StocksProxyClient()->GetToken(), "");
}

}  // namespace
