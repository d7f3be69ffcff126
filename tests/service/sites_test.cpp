// The public sites, the static assets and the package pass-through through real servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "channel/captured_log.h"
#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/web/page_messages.h"
#include "http/client.h"
#include "http/server.h"
#include "http/support.h"
#include "service/sites.h"
#include "support/temp_dir.h"
#include "support/refused_port.h"

namespace zelvoh::service {
namespace {

namespace fs = std::filesystem;

// Sends real requests to two servers, one for the public sites and one for the static assets, over
// a temporary repository. SetUp points the process-wide paths at that folder, fills it and starts
// both servers; call() then passes targets on unchanged and returns the response. The page texts
// name their language and locale, so a body shows which site or fallback answered. Two tests stand
// outside the fixture: one runs the sites on the seed repository, the other forwards package
// requests to a small upstream server.
class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    com::SetRepositoryPaths(repo.Path());
    // Its "links" template is defined in dynamic/tpl/shared/links.html, written below, so the page
    // renders only if the shared files are parsed along with it.
    write("sites/fr/FR/index.html", R"(FR index {{.L}} {{.UserPageUrl}} {{template "links"}})");
    write("sites/fr/FR/404.html", "FR missing {{.L}}");
    write("sites/fr/FR/only-fr.html", "FR only page for {{.L}}");
    write("sites/fr/FR/static/site.css", "body{}");
    write("sites/en/US/index.html", "EN index {{.L}} at {{.H}}");
    write("sites/en/US/404.html", "EN missing");
    // Asks for a field below the locale, which has none: the page is found, but building it fails.
    write("sites/en/US/broken.html", "{{.L.Nope.Deeper}}");
    write("dynamic/tpl/shared/links.html", R"({{define "links"}}LINKS{{end}})");
    write("dynamic/tpl/u/footer.html", R"({{define "footer"}}F{{end}})");
    // Empty but needed: a later test removes this file and every page build it then tries fails.
    write("dynamic/tpl/shared/apps-list.html", "");
    write("dynamic/tpl/shared/chat-widget.html", "");
    write("static/assets/app.js", "console.log(1)");
    write("static/404.html", "static not found");
    // Lies at the root of the repository, outside the served folders, as the target of the
    // requests that try to climb out.
    write("secret.txt", "do not serve");
    auto sites = NewSitesHandler({"site.example"}, {{"en.site.example", "en_US"}}, {}, "https://u.example");
    server = std::make_unique<http::testing::RunningServer>(sites.Handler);
    staticServer = std::make_unique<http::testing::RunningServer>(NewStaticHandler());
  }
  void TearDown() override { com::SetRepositoryPaths(""); }
  void write(const std::string& relative, const std::string& content) {
    fs::create_directories((repo.path() / relative).parent_path());
    std::ofstream(repo.path() / relative) << content;
  }
  static http::Response call(const http::testing::RunningServer& s, const std::string& target,
                             const std::string& host = "", const std::string& method = "GET") {
    http::ClientRequest request;
    request.Method = method;
    request.Url = s.Url(target);
    // Keeps the client from resolving dot segments itself; otherwise the climbing paths would be
    // shortened before the server saw them.
    request.PathAsIs = true;
    if (!host.empty()) request.Header.Set("Host", host);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  testing::TempDir repo;
  // Declared after the folder, so the servers are destroyed before it.
  std::unique_ptr<http::testing::RunningServer> server, staticServer;
};

TEST_F(SitesTest, MainPageByHostWithTheFrenchFallback) {
  // A host with no locale of its own gets fr_FR. The link is the base address given to
  // NewSitesHandler followed by "/locale/" and the locale.
  auto fr = call(*server, "/", "unknown.example");
  EXPECT_EQ(fr.Status, 200);
  EXPECT_EQ(fr.Body, "FR index fr_FR https://u.example/locale/fr_FR LINKS");
  auto en = call(*server, "/", "en.site.example");
  EXPECT_EQ(en.Body, "EN index en_US at http://en.site.example");
}

TEST_F(SitesTest, PagesInTwoLocalesWithTheNotFoundFallbacks) {
  struct Case { std::string path, body; };
  // The rows walk down the fallbacks: the locale's own page, the French page still rendered with
  // the asked locale, the locale's 404 page, and the French 404 page for a locale that has no
  // folder.
  for (const auto& c : std::vector<Case>{{"/p/en/US/index.html", "EN index en_US at http://127.0.0.1"},
                                         {"/p/en/US/only-fr.html", "FR only page for en_US"},
                                         {"/p/en/US/nothing.html", "EN missing"},
                                         {"/p/de/DE/nothing.html", "FR missing de_DE"}}) {
    auto r = call(*server, c.path);
    EXPECT_EQ(r.Status, 200) << c.path;
    // Only the start is compared, because the first page ends with the address of the server,
    // whose port differs from run to run.
    EXPECT_EQ(r.Body.substr(0, c.body.size()), c.body) << c.path;
  }
  // A page that exists but cannot be built answers 417, whereas the missing pages above answer 200
  // with the not-found text.
  EXPECT_EQ(call(*server, "/p/en/US/broken.html").Status, 417);
  EXPECT_EQ(call(*server, "/p/en/US/%2e%2e/%2e%2e/%2e%2e/secret.txt").Status, 400);
}

TEST_F(SitesTest, APageThatCannotBeBuiltShowsAPlainMessageAndLogsTheDetail) {
  // Must exist before the requests, so that the lines they log are captured.
  channel::CapturedLog log;
  auto broken = call(*server, "/p/en/US/broken.html");
  EXPECT_EQ(broken.Status, 417);
  // Removed while the server runs, and the next request already fails: the shared templates are
  // read anew rather than kept from the start.
  fs::remove(repo.path() / "dynamic/tpl/shared/apps-list.html");
  auto missing = call(*server, "/p/en/US/index.html");
  EXPECT_EQ(missing.Status, 500);
  for (const auto& page : {broken, missing}) {
    EXPECT_NE(page.Body.find(com::PageFailureMessage), std::string::npos) << page.Body;
    // None of these may reach the visitor: the repository path, the file names and the words of
    // the template error. The log checked below has to carry the detail instead.
    for (const std::string& detail : {repo.Path(), std::string("broken.html"), std::string("apps-list.html"),
                                      std::string("Nope"), std::string("template")})
      EXPECT_EQ(page.Body.find(detail), std::string::npos) << detail << " in " << page.Body;
  }
  // Held while the lines are read, as the server can log from threads of its own.
  std::lock_guard lock(log.mu);
  std::string logged;
  for (const auto& line : log.lines) logged += line + "\n";
  EXPECT_NE(logged.find("[sites] template: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("broken.html"), std::string::npos) << logged;
  EXPECT_NE(logged.find("apps-list.html"), std::string::npos) << logged;
}

TEST_F(SitesTest, SiteFilesFallBackToTheDefaultSiteWithALifetime) {
  // The en/US site has no static folder, so the file comes from fr/FR; a name missing from both
  // answers 404.
  auto r = call(*server, "/static/en/US/site.css");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "body{}");
  EXPECT_EQ(r.Header.Get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(call(*server, "/static/en/US/none.css").Status, 404);
  EXPECT_EQ(call(*server, "/static/en/US/%2e%2e/%2e%2e/%2e%2e/secret.txt").Status, 400);
}

TEST_F(SitesTest, StaticAssetsStayUnderTheirFolder) {
  auto js = call(*staticServer, "/assets/app.js");
  EXPECT_EQ(js.Status, 200);
  EXPECT_EQ(js.Body, "console.log(1)");
  EXPECT_EQ(js.Header.Get("Cache-Control"), "public, max-age=3600");
  // OPTIONS succeeds with an empty body even for a name that does not exist, so the file is not
  // looked up.
  auto options = call(*staticServer, "/assets/anything", "", "OPTIONS");
  EXPECT_EQ(options.Status, 200);
  EXPECT_TRUE(options.Body.empty());
  // A path outside /assets gets the content of static/404.html.
  auto other = call(*staticServer, "/elsewhere");
  EXPECT_EQ(other.Body, "static not found");
  // Two spellings of the same climb: encoded dots with plain slashes, and plain dots with encoded
  // slashes. The second looks like a single path component until it is decoded.
  for (const std::string path : {"/assets/%2e%2e/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt"}) {
    auto r = call(*staticServer, path);
    EXPECT_NE(r.Body, "do not serve") << path;
    EXPECT_NE(r.Status, 200) << path;
  }
}

TEST_F(SitesTest, LinksThatLeadOutOfTheirFolderAreNotFollowed) {
  testing::TempDir outside;
  std::ofstream(outside.path() / "passwd") << "root:x:0:0";
  std::ofstream(outside.path() / "page.html") << "outside page";
  fs::create_symlink(outside.path() / "passwd", repo.path() / "static/assets/pw.txt");
  // A link to a folder, so the file asked for below it is an ordinary one: checking the last
  // component alone would miss it.
  fs::create_symlink(outside.path(), repo.path() / "static/assets/up");
  fs::create_symlink(outside.path() / "passwd", repo.path() / "sites/fr/FR/static/pw.css");
  fs::create_symlink(outside.path() / "page.html", repo.path() / "sites/fr/FR/out.html");
  // A link that stays inside is an ordinary file.
  fs::create_symlink(repo.path() / "static/assets/app.js", repo.path() / "static/assets/alias.js");
  // The en/US row reaches the French link through the site fallback and must still answer 403, not
  // 404. The alias shows that links as such are not refused.
  struct Case {
    const http::testing::RunningServer* server;
    std::string path;
    int status;
  } cases[] = {
      {staticServer.get(), "/assets/pw.txt", 403},     {staticServer.get(), "/assets/up/passwd", 403},
      {server.get(), "/static/fr/FR/pw.css", 403},     {server.get(), "/static/en/US/pw.css", 403},
      {staticServer.get(), "/assets/alias.js", 200},
  };
  for (const auto& c : cases) {
    auto r = call(*c.server, c.path);
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_EQ(r.Body.find("root:x"), std::string::npos) << c.path;
  }
  // A page that leads out is not one: the site's page of missing ones answers.
  auto page = call(*server, "/p/fr/FR/out.html");
  EXPECT_EQ(page.Body.find("outside page"), std::string::npos);
  EXPECT_EQ(page.Body, "FR missing fr_FR");
}

// A repository holding only what the project ships for a fresh one answers its site
// pages, and its string bundles load without an error.
TEST(SeededRepository, SitePagesAnswerAndBundlesLoad) {
  testing::TempDir repo;
  // ZELVOH_SOURCE_DIR is set by the build. The test works on a copy, so nothing it does can change
  // the shipped folder.
  fs::copy(fs::path(ZELVOH_SOURCE_DIR) / "seed/repository", repo.path(), fs::copy_options::recursive);
  com::SetRepositoryPaths(repo.Path());
  struct Reset {
    ~Reset() { com::SetRepositoryPaths(""); }  // also when an assertion ends the test early
  } reset;
  auto sites = NewSitesHandler({"site.example"}, {{"en.site.example", "en_US"}}, {}, "https://u.example");
  {
    http::testing::RunningServer server(sites.Handler);
    // An empty host leaves the server's own address in the request. The last path names no page
    // and must still answer 200, through the not-found page.
    for (const auto& [path, host] : std::vector<std::pair<std::string, std::string>>{
             {"/", "site.example"}, {"/", "en.site.example"}, {"/p/fr/FR/index.html", ""},
             {"/p/en/US/nowhere.html", ""}}) {
      http::ClientRequest request;
      request.Url = server.Url(path);
      if (!host.empty()) request.Header.Set("Host", host);
      auto [response, err] = http::Perform(std::move(request));
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(response.Status, 200) << path << " " << host << ": " << response.Body;
      EXPECT_NE(response.Body.find("Velmora"), std::string::npos) << path;
    }
  }
  const std::vector<com::Locale> locales{"en_US", "fr_FR", "it_IT", "es_ES"};
  // Two bundles in four locales make 8 files, named like main_en_US.strings.
  for (const std::string bundle : {"main", "support"}) {
    for (const auto& locale : locales) {
      auto [table, err] = com::LoadStringFile(repo.Path() + "/stocks/locales/" + bundle + "_" + locale + ".strings", false);
      EXPECT_FALSE(err) << bundle << " " << locale << ": " << err.Text();
    }
  }
  auto [french, err] = com::LoadStringFile(repo.Path() + "/stocks/locales/main_fr_FR.strings", false);
  // The key is the English text itself and the value its translation.
  EXPECT_EQ(french["Top of the page"], "Haut de la page");
}

TEST(PackageSource, ForwardsToThePackageServiceAndAnswers502WhenItIsDown) {
  ::unsetenv("ZELVOH_PACKAGE_SERVICE_ADDRESS");
  // The default that applies when the environment variable is not set.
  EXPECT_EQ(PackageServiceAddress(), "http://localhost:9999");
  // Echoes the request target, so the body seen at the front proves that path and query were
  // passed on whole.
  http::Server upstream([](http::ResponseWriter& w, http::Request& r) { w.Write("pkg:" + r.RequestUri); });
  // Port 0 lets the system choose a free one. Listening comes before the thread starts, so Port()
  // is known and early connections wait in the queue.
  auto listenErr = upstream.Listen("127.0.0.1", 0);
  ASSERT_FALSE(listenErr) << listenErr.Text();
  std::thread t([&] { upstream.Serve(); });
  {
    // The service's address is a deployment setting.
    ::setenv("ZELVOH_PACKAGE_SERVICE_ADDRESS", ("http://127.0.0.1:" + std::to_string(upstream.Port())).c_str(), 1);
    // The variable is cleared right after this line and the request still arrives, so the address
    // is read when the handler is made, not at each request.
    http::testing::RunningServer front(NewPackageSource());
    ::unsetenv("ZELVOH_PACKAGE_SERVICE_ADDRESS");
    http::ClientRequest release;
    release.Url = front.Url("/debian/dists/stable/Release?x=1");
    auto [r, err] = http::Perform(std::move(release));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "pkg:/debian/dists/stable/Release?x=1");
  }
  // Stop makes Serve return; without it the join would wait forever.
  upstream.Stop();
  t.join();
  zelvoh::testing::RefusedPort closed;
  // The address is passed directly here, which leaves the environment out of it. Its port refuses
  // connections, and the front must turn that into a 502.
  http::testing::RunningServer down(NewPackageSource(closed.Url()));
  http::ClientRequest security;
  security.Url = down.Url("/debian-security/x");
  auto [r, err] = http::Perform(std::move(security));
  EXPECT_EQ(r.Status, 502);
}

}  // namespace
}  // namespace zelvoh::service
