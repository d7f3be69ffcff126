// The public appliance-replacement guide as a shop's staff opens it from a sticker:
// rendered for any visitor, journalled and mailed for a known member, through the
// service and a capturing SMTP server on loopback.
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com/core/settings.h"
#include "com/test_support.h"
#include "com/lists/transactions_storage.h"
#include "com/web/sec_context.h"
#include "pages/handler.h"
#include "pages/replacement_guide.h"
#include "support/service_fixture.h"
#include "support/smtp_capture.h"

namespace zelvoh::testing {
namespace {

using namespace std::chrono_literals;

// Answers for shop.example alone and fails for any other host, so a test picks whether a mail can
// go out by the domain in the member's address.
class ShopMailOnly : public com::MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    return host == "shop.example" ? Error() : Error("no such host");
  }
};

class ApplianceGuide : public ServiceFixture {
 protected:
  // The pages built again with a resolver that knows the test's mail domain.
  void BeforeServing(service::Zelvo& z) override {
    std::shared_ptr<pages::Handler> handler = pages::NewHandler(com::RealClock(), mx);
    // The lambda holds its own shared_ptr, so the handler lives as long as the service keeps
    // Dynamic.
    z.Dynamic = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    // Saved before it is overwritten: the host is a process-wide variable, and TearDown must hand
    // the old value back to the tests that follow.
    savedMainHost_ = com::SharedMainHost;
    // Differs from the loopback address on purpose, so a link built from the request's own address
    // shows up as an error.
    com::SharedMainHost = "https://main.example";
    ::setenv("ZELVOH_SMTP_HOST", smtp.Address().c_str(), 1);
    ::setenv("ZELVOH_SUPPORT_EMAIL", "support@example.com", 1);
    ::setenv("ZELVOH_SUPPORT_PASSWORD", "pw", 1);
    CopySeedTemplates();
  }
  void TearDown() override {
    // The fixture is taken down first, while the environment and the main host still hold this
    // test's values.
    ServiceFixture::TearDown();
    for (auto name : {"ZELVOH_SMTP_HOST", "ZELVOH_SUPPORT_EMAIL", "ZELVOH_SUPPORT_PASSWORD"}) ::unsetenv(name);
    com::SharedMainHost = savedMainHost_;
  }

  // The member goes into the path through GDM. The tests pass "Z" for a member the service does
  // not know and leave the default "M" for a known one.
  std::string GuidePath(const std::string& image, const std::string& step, const std::string& mid = "M",
                        const std::string& locale = "fr_FR") const {
    return "/public/appliance/" + image + "/" + step + "/" + GDM(mid) + "/" + locale;
  }
  // Sends no token, as a visitor who is not signed in; the fixed User-Agent is what the journal
  // test reads back.
  http::Response Visit(const std::string& path) {
    return Call("GET", path, "", "", {{"User-Agent", "sticker-reader"}});
  }
  // The guide visits journalled for the member, newest first.
  std::vector<com::Transaction> VisitsOf(const std::string& mid) const {
    std::vector<com::Transaction> visits;
    // Keeps the storage's order. Filtering on both nature and member leaves out other kinds of
    // transactions and other members' visits.
    for (const auto& t : com::SharedTransactionStorage().TransactionsList()) {
      if (t.Nature == com::TransactionsNatures.URLAccess && t.ObjectUID == GDM(mid)) visits.push_back(t);
    }
    return visits;
  }
  static bool Holds(const http::Response& response, const std::string& text) {
    return response.Body.find(text) != std::string::npos;
  }

  SmtpCapture smtp;
  ShopMailOnly mx;

 private:
  std::string savedMainHost_;
};

TEST_F(ApplianceGuide, AnImageWithoutAGuideFileShowsTheFallbackGuide) {
  // The image name picks the file: "custom" leads to replace-appliance-custom.html, and its two
  // fields render as "custom sticker".
  Write("/dynamic/tpl/guides/replace-appliance-custom.html", "<p>custom guide {{.IsoName}} {{.Step}}</p>");
  Start();
  auto own = Visit(GuidePath("custom", "sticker", "Z"));
  ASSERT_EQ(own.Status, 200) << own.Body;
  EXPECT_EQ(own.Body, "<p>custom guide custom sticker</p>");
  // The second name decodes to a\custom. It must be taken as one unknown image, not as a path
  // whose last part would open the custom guide.
  for (const std::string& image : {std::string("unknown-image"), std::string("a%5Ccustom")}) {
    auto fallback = Visit(GuidePath(image, "unboxing", "Z"));
    ASSERT_EQ(fallback.Status, 200) << image << fallback.Body;
    EXPECT_TRUE(Holds(fallback, "<main>")) << image;
    EXPECT_TRUE(Holds(fallback, "data-step=\"unboxing\"")) << image;
    EXPECT_FALSE(Holds(fallback, "custom guide")) << image;
    EXPECT_EQ(fallback.Header.Get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(ApplianceGuide, AKnownMembersVisitIsJournalledAndMailedOncePerHour) {
  Start();
  // The query is there to show that the journalled url keeps it.
  auto first = Visit(GuidePath("zelvoos-k7box-fr", "unboxing") + "?from=sticker");
  ASSERT_EQ(first.Status, 200) << first.Body;
  // Without a token, the visitor still sees the guide; its account has no brand.
  EXPECT_TRUE(Holds(first, "data-step=\"unboxing\""));
  EXPECT_FALSE(Holds(first, "class=\"description\""));

  const std::string attempt = "We are sending a link to sign in to your e-mail address";
  EXPECT_TRUE(Holds(first, attempt));
  auto mails = smtp.Mails();
  // Stops the test here when the count is wrong, since the next lines index the first mail.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].Rcpt.front().find("M@shop.example"), std::string::npos);
  EXPECT_NE(mails[0].Data.find("https://main.example/activate/auto-connect/"), std::string::npos);
  // Url("") is the loopback address the request came in on; the mailed link must not carry it.
  EXPECT_EQ(mails[0].Data.find(Url("")), std::string::npos);

  auto visits = VisitsOf("M");
  ASSERT_EQ(visits.size(), 1u);
  const com::Transaction& visit = visits.front();
  // Joined from "Guide-", the image and the step, here zelvoos-k7box-fr and unboxing.
  EXPECT_EQ(visit.TypeOfObject, "Guide-zelvoos-k7box-fr-unboxing");
  EXPECT_FALSE(visit.Pending);
  ASSERT_EQ(visit.Details.size(), 3u);
  EXPECT_EQ(visit.Details.at("url"), Url(GuidePath("zelvoos-k7box-fr", "unboxing") + "?from=sticker"));
  EXPECT_EQ(visit.Details.at("deviceLink"), "https://main.example/e/d/edit/" + GDM("M"));
  EXPECT_NE(visit.Details.at("memberLink").get<std::string>().find(G + "-M"), std::string::npos);
  // The request had no token, so the member and group in these security fields come from the path.
  EXPECT_EQ(visit.Sec.ReqGid, G);
  EXPECT_EQ(visit.Sec.ReqDid, D);
  EXPECT_EQ(visit.Sec.ReqMid, "M");
  EXPECT_EQ(visit.Sec.Payload.Mid, "M");
  EXPECT_EQ(visit.Sec.Payload.Gid, G);
  EXPECT_EQ(visit.Sec.Locale, "fr_FR");
  EXPECT_EQ(visit.Sec.UserAgent, "sticker-reader");

  // Within the hour: journalled again, not mailed again.
  auto second = Visit(GuidePath("other-image", "sticker"));
  ASSERT_EQ(second.Status, 200);
  EXPECT_EQ(VisitsOf("M").size(), 2u);
  // The second visit used another image and another step, so the hour is counted for the member
  // and not for the guide.
  EXPECT_EQ(smtp.Mails().size(), 1u);
  EXPECT_FALSE(Holds(second, attempt));
}

// A mail that does not go out takes no hour: the next visit tries again.
TEST_F(ApplianceGuide, AFailedMailLeavesTheMemberFreeToTryAgain) {
  // Changed before Start. ShopMailOnly knows no nomx.example, so the lookup fails and nothing
  // reaches the capturing server.
  for (auto& m : members) {
    if (m.Mid == "M") m.Email.value = "M@nomx.example";
  }
  Start();
  LogCapture log;
  for (int visit = 0; visit < 2; visit++) {
    auto page = Visit(GuidePath("zelvoos-k7box-fr", "sticker"));
    ASSERT_EQ(page.Status, 200);
    EXPECT_TRUE(Holds(page, "We are sending a link to sign in")) << visit;
  }
  int failed = 0;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("skipped: a link was mailed less than an hour ago"), std::string::npos) << line;
    // Counts a line only when it holds both the address and the failure, so two visits must give
    // two failed attempts.
    if (line.find("M@nomx.example") != std::string::npos && line.find("did fail") != std::string::npos) failed++;
  }
  EXPECT_EQ(failed, 2);
  EXPECT_TRUE(smtp.Mails().empty());
}

TEST_F(ApplianceGuide, TheGenericImageAndUnknownMembersMailNothing) {
  Start();
  auto generic = Visit(GuidePath("ZELVOOS-Generic-FR", "sticker"));
  ASSERT_EQ(generic.Status, 200);
  EXPECT_FALSE(Holds(generic, "We are sending a link"));
  // The generic image holds back the mail but not the journal entry.
  EXPECT_EQ(VisitsOf("M").size(), 1u);
  auto unknown = Visit(GuidePath("zelvoos-k7box-fr", "sticker", "Z"));
  ASSERT_EQ(unknown.Status, 200);
  EXPECT_TRUE(Holds(unknown, "data-step=\"sticker\""));
  EXPECT_TRUE(VisitsOf("Z").empty());
  EXPECT_TRUE(smtp.Mails().empty());
  // Stronger than an empty mailbox: no connection to the mail server was even opened.
  EXPECT_EQ(smtp.Connections(), 0);
}

TEST_F(ApplianceGuide, LanguageLinksReplaceEveryOccurrenceOfTheLocale) {
  Start();
  // The locale stands in the image name and at the path's end, and the link to English must change
  // both.
  auto page = Visit(GuidePath("x-fr_FR", "sticker", "Z"));
  ASSERT_EQ(page.Status, 200);
  EXPECT_TRUE(Holds(page, "href=\"" + GuidePath("x-en_US", "sticker", "Z", "en_US") + "\"")) << page.Body;

  pages::Guide guide;
  guide.L = "fr_FR";
  // Three occurrences, in the image name, the last path segment and the query, all become en_US.
  guide.U = "/public/appliance/zelvoos-fr_FR/sticker/g-d-m/fr_FR?l=fr_FR";
  EXPECT_EQ(guide.LocalizedUrl("en_US"), "/public/appliance/zelvoos-en_US/sticker/g-d-m/en_US?l=en_US");
  guide.IsoName = "zelvoos-k7box-fr";
  guide.Step = "unboxing";
  EXPECT_EQ(guide.TypeString(), "Guide-zelvoos-k7box-fr-unboxing");
  // With no current locale there is nothing to replace, and the URL must come back unchanged.
  guide.L.clear();
  EXPECT_EQ(guide.LocalizedUrl("en_US"), guide.U);
}

TEST_F(ApplianceGuide, TheJournalIsFreeWhileTheMailIsBeingSent) {
  Start();
  // Held before the visit starts, or the exchange could be over before the test looks at it.
  smtp.Hold();
  auto visit = std::async(std::launch::async, [this] { return Visit(GuidePath("zelvoos-k7box-fr", "sticker")); });
  ASSERT_TRUE(smtp.WaitHeld(60s));
  // Another request's transaction while the guide's mail is in its SMTP exchange.
  auto other = std::async(std::launch::async, [] {
    auto t = com::SharedTransactionStorage().BeginTransaction(com::TransactionsNatures.URLAccess, com::NoSec());
    com::SharedTransactionStorage().EndTransaction(t);
  });
  // The result is kept and checked after Release. If the journal were blocked by the mail, a check
  // that ended the test here would leave both tasks waiting on a held server.
  bool startedAtOnce = other.wait_for(60s) == std::future_status::ready;
  smtp.Release();
  EXPECT_TRUE(startedAtOnce);
  EXPECT_EQ(visit.get().Status, 200);
  other.get();
  EXPECT_EQ(smtp.Mails().size(), 1u);
}

}  // namespace
}  // namespace zelvoh::testing
