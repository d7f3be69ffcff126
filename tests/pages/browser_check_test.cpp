// The member pages in a real browser: headless Chromium opens them signed in (its
// cookie jar holding the token cookie the pages set), and the rendered document and the
// browser's console are checked. Run by tests/pages/browser_check.sh, which skips when
// Chromium is not installed; the test shards skip it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "com/core/encoding.h"
#include "com/core/strings.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/cookies.h"
#include "http/support.h"
#include "support/run_program.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {
namespace {

// Fixture for tests that load a page in a real Chromium process and read back what it printed. The
// service runs in this process behind a local HTTP server, so a test can put data in the shared
// stores and then see it on the page. Each test takes the same path: build an address, Open() it,
// then check the exit status, the markup and ScriptErrors().
class BrowserCheck : public ServiceFixture {
 protected:
  // The skip comes first, so without a browser no service is started. GTEST_SKIP returns from
  // SetUp and the test body does not run. Templates and members are put in place before Start().
  void SetUp() override {
    const char* chromium = std::getenv("ZELVOH_CHROMIUM");
    if (chromium == nullptr || *chromium == '\0') GTEST_SKIP() << "run by tests/pages/browser_check.sh";
    chromium_ = chromium;
    ServiceFixture::SetUp();
    CopySeedTemplates();
    // X is the member whose page the deactivated-member test opens; the names set here are the
    // "Xavier Durand" it looks for.
    members.push_back(MakeMember("X"));
    members.back().Deactivated = true;
    members.back().FirstName = "Xavier";
    members.back().LastName = "Durand";
    // A exists for the supervision test, which signs in with TokenFor("A") and needs the
    // permission added here.
    members.push_back(MakeMember("A"));
    members.back().Permissions.push_back("multiAccountAdmin");
    Start();
    // The browser signs in as the sign-in pages do: an answer that sets the token cookie
    // and sends it on. Everything else is the service.
    service::Zelvo* z = service_.get();
    // The handler keeps a raw pointer to the service, so this server must not outlive it;
    // TearDown() stops it first for that reason.
    browserServer_ = std::make_unique<http::testing::RunningServer>([z](http::ResponseWriter& w, http::Request& r) {
      if (r.Path == "/browser-check/sign-in") {
        // The cookie goes on the answer before the redirect is written. The 303 makes the browser
        // fetch the target with a GET, now carrying the token.
        com::SetCookieValue(w, r, com::TokenCookieName, r.Query().Get("token"), std::chrono::hours(1));
        http::Redirect(w, r, r.Query().Get("to"), 303);
        return;
      }
      z->ServeHTTP(w, r);
    });
  }
  // GoogleTest calls this after a skipped SetUp() too; storedLists_ is then empty and
  // browserServer_ null, so the first two steps do nothing.
  void TearDown() override {
    // The list store is the process's: a test that stopped half-way leaves nothing behind.
    for (const auto& lid : storedLists_) com::SharedListsStorage().RemoveList(lid);
    browserServer_.reset();
    ServiceFixture::TearDown();
  }
  void StoreList(const com::List& list) {
    // The id is noted before the store is touched, so TearDown() removes the list even if storing
    // it throws.
    storedLists_.push_back(list.Lid);
    com::SharedListsStorage().StoreList(list);
  }

  // "localhost": the cookie of a local origin is not marked secure, so plain HTTP keeps it.
  std::string SignedIn(const com::Token& token, const std::string& path) const {
    // Both values are joined in without escaping. For "/e/u" the query ends in "&to=/e/u". A path
    // may have its own "?" and "=", as in "/e/u?locale=en_US", but it must hold no "&", which
    // would end the "to" value early.
    return "http://localhost:" + std::to_string(browserServer_->Port()) + "/browser-check/sign-in?token=" + token +
           "&to=" + path;
  }

  // The document as rendered, and the console lines of uncaught errors.
  ProgramRun Open(const std::string& url, const std::vector<std::string>& extra = {"--dump-dom"}) {
    // timeout ends a hung browser after 60 seconds with status 124, so the callers' check for 0
    // fails instead of the run blocking. Logging to stderr is what brings the page's console
    // messages into run.err, where ScriptErrors() reads them.
    std::vector<std::string> args{"/usr/bin/timeout", "60", chromium_, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                  "--disable-sync", "--enable-logging=stderr", "--v=0",
                                  "--user-data-dir=" + profile_.Path(), "--window-size=1000,700"};
    // The caller's flags replace the default "--dump-dom" rather than add to it, so a screenshot
    // run does not print the document.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return RunProgram(args);
  }
  static std::vector<std::string> ScriptErrors(const std::string& log) {
    std::vector<std::string> errors;
    // A line counts only if it has "CONSOLE" and also "Uncaught" or "Error", matched by case. A
    // console line with "Uncaught TypeError" is kept; the browser's own "ERROR" log lines without
    // "CONSOLE" are passed over. Callers compare the result with an empty vector, so a failure
    // prints the offending lines.
    for (const auto& line : com::SplitString(log, "\n")) {
      if (line.find("CONSOLE") != std::string::npos &&
          (line.find("Uncaught") != std::string::npos || line.find("Error") != std::string::npos)) {
        errors.push_back(line);
      }
    }
    return errors;
  }
  // With ZELVOH_BROWSER_SHOTS set, a screenshot of the page is saved there.
  void Screenshot(const std::string& url, const std::string& name) {
    const char* dir = std::getenv("ZELVOH_BROWSER_SHOTS");
    if (dir == nullptr || *dir == '\0') return;
    std::filesystem::create_directories(dir);
    // This is a second, separate load of the page, so the address must work more than once; a
    // sign-in address simply sets the cookie again.
    auto run = Open(url, {"--screenshot=" + std::string(dir) + "/" + name});
    EXPECT_EQ(run.status, 0) << run.err;
  }

  // A page that opens as a dialog: it shows `text` and runs without script errors.
  void ExpectDialogPage(const com::Token& token, const std::string& path, const std::string& text,
                        const std::string& shot) {
    std::string url = SignedIn(token, path);
    auto run = Open(url);
    // A failed ASSERT leaves only this helper, so a caller looping over pages still goes on to the
    // next one.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(text), std::string::npos) << path << run.out;
    EXPECT_NE(run.out.find("role=\"dialog\""), std::string::npos) << path;
    EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>()) << path;
    // An empty name means that no picture is wanted for this page.
    if (!shot.empty()) Screenshot(url, shot);
  }

  std::string chromium_;
  // The browser's profile, cookie jar included. It is shared by every Open() of one test, but
  // GoogleTest builds a new fixture for each test, so no sign-in carries over to another.
  TempDir profile_;
  std::unique_ptr<http::testing::RunningServer> browserServer_;
  // Ids of the lists put in the process-wide store by StoreList(), for TearDown() to remove.
  std::vector<std::string> storedLists_;
};

// The last part of the path, "X", picks the member that SetUp() marked as deactivated.
TEST_F(BrowserCheck, DeactivatedMemberPageRendersWithoutScriptErrors) {
  std::string url = SignedIn(TN, "/e/d/edit/" + G + "-" + D + "-X");
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<h1>This member is deactivated</h1>"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Xavier Durand"), std::string::npos);
  // The consent script ran: its notice is in the document.
  EXPECT_NE(run.out.find("role=\"dialog\""), std::string::npos);
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  Screenshot(url, "deactivated-member.png");
}

TEST_F(BrowserCheck, MessagePageRendersWithoutScriptErrors) {
  std::string url = SignedIn(T, "/v/" + GDM() + "/en_US");
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<h1>Todo</h1>"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Not implemented yet."), std::string::npos);
  EXPECT_NE(run.out.find("role=\"dialog\""), std::string::npos);
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  Screenshot(url, "todo-message.png");
}

// Opened without the sign-in step, so the browser sends no token cookie; the form has to appear
// for a visitor who is not signed in.
TEST_F(BrowserCheck, ConnectPageRendersItsFormWithoutScriptErrors) {
  std::string url = "http://localhost:" + std::to_string(browserServer_->Port()) + "/connect/NoUID/NoUID?r=/e/u";
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("action=\"/authorities/connect\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("name=\"key\""), std::string::npos);
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  Screenshot(url, "connect.png");
}

TEST_F(BrowserCheck, HomePageRendersWithoutScriptErrors) {
  std::string url = SignedIn(T, "/e/u");
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<h1>Your page</h1>"), std::string::npos) << run.out;
  // The heading alone would also match the supervision page; this address is what ties the
  // document to the home page.
  EXPECT_NE(run.out.find("/e/u/histories/" + GDM()), std::string::npos);
  EXPECT_NE(run.out.find("role=\"dialog\""), std::string::npos);
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  Screenshot(url, "home.png");
}

TEST_F(BrowserCheck, SupervisionPageRendersWithoutScriptErrors) {
  std::string url = SignedIn(TokenFor("A"), "/e/supervision");
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<h1>Your page</h1>"), std::string::npos) << run.out;
  // The heading is the same as on the home page, so this address, ending in member A, is what
  // shows that the supervision page was served.
  EXPECT_NE(run.out.find("/e/csv/supervision/" + G + "-A"), std::string::npos);
  EXPECT_NE(run.out.find("role=\"dialog\""), std::string::npos);
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  Screenshot(url, "supervision.png");
}

TEST_F(BrowserCheck, QuoteAndStatisticsPagesRenderWithoutScriptErrors) {
  // Each row is a path, a token, a text to find and a picture name. Rows use different tokens in
  // one profile, which works because every load signs in again and replaces the cookie. In the
  // second row the 10 in the path must come back as "quantity =10".
  for (const auto& [path, token, text, shot] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"/e/a/simulate/quote", T, "31.5976", "quote-simulation.png"},
           {"/e/likes-dislike/*/10/x", TI, "quantity =10", "likes-dislikes.png"},
           {"/e/activities/all", TI, "<h1>Activities</h1>", "activities.png"},
           {"/e/suggestion/" + GDM(), T, "data-did=\"" + D + "\"", "suggestion.png"}}) {
    ExpectDialogPage(token, path, text, shot);
  }
}

}  // namespace
}  // namespace zelvoh::testing

namespace zelvoh::testing {
namespace {

TEST_F(BrowserCheck, StaffTransactionsPageRendersWithoutScriptErrors) {
  std::string url = SignedIn(TI, "/e/admin/transactions");
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<h1>Transactions</h1>"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("class=\"transactions\""), std::string::npos);
  EXPECT_NE(run.out.find("role=\"dialog\""), std::string::npos);
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  Screenshot(url, "staff-transactions.png");
}

// A public page, opened without signing in. The "unboxing" part of the path must return as the
// data-step value, which shows that the step in the address was the one rendered.
TEST_F(BrowserCheck, ApplianceGuideRendersWithoutScriptErrors) {
  std::string url = "http://localhost:" + std::to_string(browserServer_->Port()) +
                    "/public/appliance/zelvoos-k7box-fr/unboxing/" + GDM("Z") + "/en_US";
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("<h1>Replacing your music appliance</h1>"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("data-step=\"unboxing\""), std::string::npos);
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  Screenshot(url, "appliance-guide.png");
}

}  // namespace
}  // namespace zelvoh::testing

// The record edit pages and the list page.
namespace zelvoh::testing {
namespace {

TEST_F(BrowserCheck, RecordAndListPagesRenderWithoutScriptErrors) {
  const std::string lid = accTid + ".browser-list";
  com::List list;
  list.Lid = lid;
  list.Name = "Browser list";
  list.Access = "/@I/" + lid + ".json";
  com::ListTrack track;
  track.Access = "/CAT/o/t0.mp3";
  track.Line1 = "First song";
  track.Lid = lid;
  list.Tracks[0] = track;
  list.AllTracks[0] = track;
  // Stored before the loop, since the last row opens this list by its id and expects the track's
  // Line1 in the page.
  StoreList(list);
  // The expected data-update address is not always the page's own path: the group page is opened
  // with G + "-I", but its updates go to the address with G alone. Rows with an empty last value
  // take no screenshot.
  for (const auto& [path, token, text, shot] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"/e/a/edit/" + accTid, TI, "data-update=\"/authorities/account/" + accTid + "\"", "account-edit.png"},
           {"/e/g/edit/" + G + "-I", TI, "data-update=\"/authorities/group/" + G + "\"", ""},
           {"/e/e/edit/" + G + "-I/" + E, TI, "data-update=\"/authorities/ensemble/" + G + "/" + E + "\"", ""},
           {"/e/d/edit/" + GDM(), T, "data-update=\"/authorities/device/" + G + "/" + D + "\"", "device-edit.png"},
           {"/e/d/proof/" + GDM() + "/daily", TI, "<h1>System informations</h1>", ""},
           {"/e/l/edit/" + lid + "?showId=true", TI, "<span class=\"line1\">First song</span>", "list-edit.png"}}) {
    ExpectDialogPage(token, path, text, shot);
  }
}

}  // namespace
}  // namespace zelvoh::testing

// The player, list-player, remote-control, identification and QR pages.
namespace zelvoh::testing {
namespace {

// These pages are checked for their text and for script errors but not for a dialog, so the loop
// does not use ExpectDialogPage(). Its ASSERT stands in the test body, so a browser run that fails
// ends the test and the remaining pages are not opened.
TEST_F(BrowserCheck, PlayerAndRemotePagesRenderWithoutScriptErrors) {
  com::List list;
  // The id is also part of the list-player address below, so that page finds the stored list and
  // shows "Browser song".
  list.Lid = accTid + "-browser-list";
  list.Access = "/tests/" + list.Lid + ".json";
  list.Name = "Browser songs";
  com::ListTrack track;
  track.Access = "/pop/o/b1.mp3";
  track.Line1 = "Browser song";
  list.Tracks[0] = track;
  StoreList(list);
  for (const auto& [path, text, shot] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/p/" + GDM() + "/en_US?locale=en_US", "id=\"player-start\"", "player.png"},
           {"/r/" + GDM() + "/en_US?locale=en_US", "data-action=\"next\"", "remote.png"},
           {"/i/identify/" + GDM() + "?locale=en_US", "<p class=\"code\">" + D + "</p>", "identification.png"},
           {"/e/lp/list/" + GDM() + "/" + list.Lid + "/o?locale=en_US", "Browser song", "list-player.png"}}) {
    std::string url = SignedIn(T, path);
    auto run = Open(url);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(text), std::string::npos) << path << run.out;
    EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>()) << path;
    Screenshot(url, shot);
  }
}

TEST_F(BrowserCheck, QrPageShowsItsImage) {
  // The link holds "&" characters, which would cut the "to" value of the sign-in address; in
  // Base64 they no longer appear.
  const std::string link = "http://localhost/activate/auto-connect/g-m/0a1b?&replace=true&locale=en_US";
  std::string url = SignedIn(T, "/e/qr/" + com::Btoa(link) + "?locale=en_US");
  auto run = Open(url);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string marker = "<img class=\"qr\" src=\"data:image/png;base64,";
  // The position is kept because the image data is read from just after the marker. The ASSERT
  // that follows must stop the test when it is missing, or the offset would be meaningless.
  const size_t src = run.out.find(marker);
  ASSERT_NE(src, std::string::npos) << run.out;
  EXPECT_EQ(ScriptErrors(run.err), std::vector<std::string>());
  // The image is inside the page: its bytes are a PNG.
  const size_t begin = src + marker.size();
  // The data runs from the end of the marker to the quote that closes the src attribute; the
  // length is that quote's position minus begin.
  auto [png, err] = com::Base64Decode(run.out.substr(begin, run.out.find('"', begin) - begin));
  ASSERT_FALSE(err) << err.Text();
  // The eight bytes of the PNG signature. None of them is zero, so comparing with a plain string
  // literal covers all eight.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  Screenshot(url, "qr-code.png");
}

}  // namespace
}  // namespace zelvoh::testing
