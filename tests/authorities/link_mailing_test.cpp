// Auto-connection links mailed to one member or to a batch, through the service and a
// capturing SMTP server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "authorities/member_api_support.h"
#include "com/core/settings.h"
#include "com/lists/universe.h"
#include "com/web/mail.h"
#include "support/smtp_capture.h"

namespace zelvoh::authorities::testing {
namespace {

// Drives the auto-connection link routes through the running service and compares the two things
// each call leaves behind: the JSON report lines in the answer and the mails a loopback SMTP
// capture received. SetUp prepares members and settings first, and each test then calls
// StartMailing before its requests. The members get ids derived from the account id, so a batch
// that reads the whole registry can still be checked. The main address and the mail settings
// belong to the process, which is why TearDown puts them back once the base fixture has stopped
// the service.
class LinkMailing : public MemberApiFixture {
 protected:
  void SetUp() override {
    MemberApiFixture::SetUp();
    savedMainHost_ = com::SharedMainHost;
    com::SharedMainHost = "https://main.example";
    // The three settings overridden here are the ones TearDown clears by name. Another override
    // added here needs its name in that loop, or it stays in force for later tests.
    com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, smtp.Address());
    com::SetDeploymentSettingOverride(com::mailsettings::SupportEmail, "support@example.com");
    com::SetDeploymentSettingOverride(com::mailsettings::SupportPassword, "pw");
    // The batches read every member of the process: these ids are this test's alone.
    plain = "p" + accTid;
    internal = "i" + accTid;
    multi = "x" + accTid;
    identified = "h" + accTid;
    invalid = "v" + accTid;
    // Apart from the first, each of these members differs from a plain one in a single property,
    // so a member missing from a mailing points to one rule.
    members.push_back(MakeMember(plain));
    members.push_back(MakeMember(internal));
    // members.back() is the record just pushed, so each property line has to stay directly after
    // its own push_back.
    members.back().IsInternal = true;
    members.push_back(MakeMember(multi));
    members.back().Permissions.push_back("multiAccountAdmin");
    members.push_back(MakeMember(identified));
    members.back().HasBeenIdentified = true;
    members.push_back(MakeMember(invalid));
    // ShopOnlyMx resolves shop.example alone, so this address is well formed but its look-up
    // fails. The batches are expected to report it as an invalid recipient.
    members.back().Email = com::Email{invalid + "@nowhere.example"};
  }
  void TearDown() override {
    // The base fixture goes first because it stops the service: no request can then read the main
    // address or the mail settings while they change.
    MemberApiFixture::TearDown();
    for (auto name : {com::mailsettings::SmtpHost, com::mailsettings::SupportEmail, com::mailsettings::SupportPassword})
      com::SetDeploymentSettingOverride(name, std::nullopt);
    com::SharedMainHost = savedMainHost_;
  }
  // The templates are copied before the service starts; the tests here call this instead of Start.
  void StartMailing() {
    CopySeedTemplates();
    Start();
  }
  // Holds for members that keep the default address. `invalid` is the exception, since SetUp moves
  // it to another domain.
  std::string EmailOf(const com::Mid& mid) const { return mid + "@shop.example"; }
  // Builds the JSON array the batch routes take as their body: two ids a and b give ["a","b"].
  // Repeated items stay repeated.
  static std::string ListOf(std::initializer_list<std::string> items) { return nlohmann::json(items).dump(); }
  // The member ids of the report lines, checking that the indexes run from 0.
  static std::set<std::string> MidsOf(const http::Response& answer) {
    // The set drops order and repeats, so a test that cares about the sequence of lines, or their
    // number, reads the body itself.
    std::set<std::string> mids;
    auto lines = nlohmann::json::parse(answer.Body);
    for (size_t i = 0; i < lines.size(); ++i) {
      // EXPECT, not ASSERT: the fatal macros return without a value and do not compile in a
      // function that returns one.
      EXPECT_EQ(lines[i]["index"], i);
      mids.insert(lines[i]["gidMid"]["mid"].get<std::string>());
    }
    return mids;
  }

  zelvoh::testing::SmtpCapture smtp;
  com::Mid plain, internal, multi, identified, invalid;

 private:
  std::string savedMainHost_;
};

// The first call has no token and an unknown locale and gets the locale's 412, so the locale is
// judged first. The second has a known locale and gets the guard's 401.
TEST_F(LinkMailing, TheSingleRouteChecksItsLocaleBeforeItsGuard) {
  StartMailing();
  auto answer = Call("POST", "/authorities/send/auto-connect-link/" + G + "-" + plain + "/xyz");
  EXPECT_EQ(answer.Status, 412);
  EXPECT_EQ(answer.Body, MessageOf("Invalid locale: xyz"));
  EXPECT_EQ(Call("POST", "/authorities/send/auto-connect-link/" + G + "-" + plain + "/en_US", TN).Status, 401);
}

TEST_F(LinkMailing, TheSingleRouteMailsALinkOnTheMainAddress) {
  StartMailing();
  auto answer = Call("POST", "/authorities/send/auto-connect-link/" + G + "-" + plain + "/en_US", TI);
  ASSERT_EQ(answer.Status, 201) << answer.Body;
  auto line = nlohmann::json::parse(answer.Body);
  // The single route answers one bare object, not an array, but with the fields of a batch line.
  EXPECT_EQ(line["index"], 0);
  EXPECT_EQ(line["email"], EmailOf(plain));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(line["gidMid"], (nlohmann::json{{"gid", G}, {"mid", plain}}));
  EXPECT_EQ(line["error"], "");
  EXPECT_EQ(line["time"], "2026-06-01T12:00:00Z");
  auto mails = smtp.Mails();
  // Fatal on purpose: the next checks index mails[0].
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<" + EmailOf(plain) + ">"});
  EXPECT_NE(mails[0].Data.find("https://main.example/activate/auto-connect/" + G + "-" + plain + "/"),
            std::string::npos)
      << mails[0].Data;
}

TEST_F(LinkMailing, ABatchAnswersALinePerMemberAndFailsOnAnInvalidAddress) {
  StartMailing();
  // In the registry's order `invalid` lies between the two others (ids starting with p, v and x),
  // so the mail to `multi` also shows that a failure does not end the batch.
  auto answer =
      Call("POST", "/authorities/send/auto-connect-links/from-member-ids/en_US", TI, ListOf({plain, invalid, multi}));
  // One failed line makes the whole answer 417, although the other two members are mailed: three
  // lines, one error, two mails.
  EXPECT_EQ(answer.Status, 417);
  EXPECT_EQ(MidsOf(answer), (std::set<std::string>{plain, invalid, multi}));
  int failed = 0;
  for (const auto& line : nlohmann::json::parse(answer.Body)) {
    if (line["error"] == "") continue;
    ++failed;
    EXPECT_EQ(line["error"], "Invalid recipient: " + invalid + "@nowhere.example");
  }
  EXPECT_EQ(failed, 1);
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 2u);
  for (const auto& mail : mails)
    EXPECT_NE(mail.Data.find("https://main.example/activate/auto-connect/"), std::string::npos);
}

TEST_F(LinkMailing, APlainHttpMainAddressSendsNothingAndSaysSo) {
  com::SharedMainHost = "http://main.example";
  StartMailing();
  auto answer = Call("POST", "/authorities/send/auto-connect-links/from-member-ids/en_US", TI, ListOf({plain, multi}));
  EXPECT_EQ(answer.Status, 417);
  for (const auto& line : nlohmann::json::parse(answer.Body)) EXPECT_EQ(line["error"], "not sent: plain HTTP address");
  // The loop above would also pass on an empty report; this makes sure both members got their
  // line.
  EXPECT_EQ(MidsOf(answer).size(), 2u);
  // Counts connections rather than mails, so the refusal has to come before the mail server is
  // contacted at all.
  EXPECT_EQ(smtp.Connections(), 0);
}

TEST_F(LinkMailing, AddressAndUniverseFormsLeaveStaffAndIdentifiedMembersOut) {
  StartMailing();
  ASSERT_FALSE(com::SharedUniversesStorage().Commit(com::Universe{"Shops", "/tests/" + accTid + ".json", {G}}));
  ASSERT_FALSE(com::SharedUniversesStorage().Commit(
      com::Universe{"Broken", "/tests/broken-" + accTid + ".json", {G, accTid + ".gone"}}));
  // `mailed` holds the ids of the report lines, failed ones included. That is why the universe row
  // lists `invalid` and expects 417.
  struct Row {
    const char* name;
    std::string path, body;
    int status;
    std::set<std::string> mailed;
  };
  const std::string all = ListOf({EmailOf(plain), EmailOf(internal), EmailOf(multi), EmailOf(identified)});
  // The address and universe forms drop the internal, multiAccountAdmin and identified members,
  // while the member-id form keeps them. A selection that ends up empty, a null body or an unknown
  // universe gives 201 with no lines.
  const std::vector<Row> rows = {
      {"by address", "from-emails/en_US", all, 201, {plain}},
      {"by address, staff only", "from-emails/en_US", ListOf({EmailOf(internal), EmailOf(multi)}), 201, {}},
      {"by member id",
       "from-member-ids/en_US",
       ListOf({plain, internal, multi, identified, plain}),
       201,
       {plain, internal, multi, identified}},
      {"null body", "from-member-ids/en_US", "null", 201, {}},
      // The universe's group holds the account's default members M and N besides.
      {"by universe", "from-universe/en_US/tests/" + accTid + ".json", "", 417, {"M", "N", plain, invalid}},
      {"unknown universe", "from-universe/en_US/tests/none.json", "", 201, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Call("POST", "/authorities/send/auto-connect-links/" + row.path, TI, row.body);
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    EXPECT_EQ(MidsOf(answer), row.mailed);
  }
  // The lines come in the registry's order (member ids within the account), not the group's.
  // The collected ids are looked up in the whole registry, so the other tests' accounts'
  // members M and N are mailed too: only this account's lines are checked here.
  auto ordered = Call("POST", "/authorities/send/auto-connect-links/from-universe/en_US/tests/" + accTid + ".json", TI);
  std::vector<std::string> sequence;
  for (const auto& line : nlohmann::json::parse(ordered.Body)) {
    if (line["gidMid"]["gid"] == G) sequence.push_back(line["gidMid"]["mid"]);
  }
  // Capital letters sort before small ones, so M and N come ahead of the ids starting with p and
  // v.
  EXPECT_EQ(sequence, (std::vector<std::string>{"M", "N", plain, invalid}));
  EXPECT_EQ(Call("POST", "/authorities/send/auto-connect-links/from-emails/en_US", T, all).Status, 403);
  // An object where an array is expected: refused with 412 and an empty object, unlike the null
  // body above, which counts as an empty list.
  auto unreadable = Call("POST", "/authorities/send/auto-connect-links/from-emails/en_US", TI, "{\"a\": 1}");
  EXPECT_EQ(unreadable.Status, 412);
  EXPECT_EQ(unreadable.Body, "{}");

  // A group of the universe that is gone stops the mailing before any mail.
  const size_t before = smtp.Mails().size();
  auto broken =
      Call("POST", "/authorities/send/auto-connect-links/from-universe/en_US/tests/broken-" + accTid + ".json", TI);
  EXPECT_EQ(broken.Status, 417);
  EXPECT_EQ(broken.Body, MessageOf("unexisting group " + accTid + ".gone"));
  // The broken universe also names G, which has members to mail. An unchanged count therefore
  // shows that the groups are resolved before the first mail leaves.
  EXPECT_EQ(smtp.Mails().size(), before);
}

// The member-id form mails every member holding the id; the address and universe forms
// mail exactly the members they selected, never another account's member that only
// shares a member id with one of them.
TEST_F(LinkMailing, AMemberIdKeptInTwoAccountsMailsBothOnlyWhenChosenByMemberId) {
  // Another account holds a member with the same member id, under another address, in
  // no group of the universe, and an internal member sharing the id of a selected one.
  zelvoh::testing::TestAccount other;
  other.InitAccount("0.lm");
  other.members = {other.MakeMember(plain), other.MakeMember("M")};
  // The addresses must differ between the accounts, or the recipients could not tell which holder
  // of the shared id was mailed.
  other.members[0].Email = com::Email{"other-" + plain + "@shop.example"};
  other.members[1].Email = com::Email{"other-M-" + accTid + "@shop.example"};
  other.members[1].IsInternal = true;
  other.StoreAccountRecords();
  ASSERT_FALSE(com::SharedUniversesStorage().Commit(com::Universe{"Shops", "/tests/" + accTid + ".json", {G}}));
  StartMailing();
  const std::string mine = G + " " + EmailOf(plain);
  const std::string theirs = other.G + " other-" + plain + "@shop.example";
  struct Row {
    const char* name;
    std::string path, body;
    // A multiset of "gid address" entries, so a member reported twice fails the comparison, which
    // a plain set would hide.
    std::multiset<std::string> mailed;
  };
  const std::vector<Row> rows = {
      {"by address", "from-emails/en_US", ListOf({EmailOf(plain), EmailOf("M")}), {mine, G + " " + EmailOf("M")}},
      {"by member id", "from-member-ids/en_US", ListOf({plain}), {mine, theirs}},
      {"by universe", "from-universe/en_US/tests/" + accTid + ".json", "",
       {mine, G + " " + EmailOf("M"), G + " " + EmailOf("N"), G + " " + invalid + "@nowhere.example"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = smtp.Mails().size();
    auto answer = Call("POST", "/authorities/send/auto-connect-links/" + row.path, TI, row.body);
    ASSERT_TRUE(answer.Status == 201 || answer.Status == 417) << answer.Body;
    std::multiset<std::string> lines;
    for (const auto& line : nlohmann::json::parse(answer.Body)) {
      const std::string gid = line["gidMid"]["gid"];
      if (gid != G && gid != other.G) continue;
      lines.insert(gid + " " + line["email"].get<std::string>());
    }
    EXPECT_EQ(lines, row.mailed);
    std::set<std::string> recipients;
    const auto mails = smtp.Mails();
    // The capture keeps the mails of earlier rows; those of this row start at index `before`.
    for (size_t i = before; i < mails.size(); ++i) recipients.insert(mails[i].Rcpt.begin(), mails[i].Rcpt.end());
    // Both counts are 0 or 1. `theirs` is expected in the member-id row alone, so the other
    // account's address must be absent from the other two.
    EXPECT_EQ(recipients.count("RCPT TO:<other-" + plain + "@shop.example>"), row.mailed.count(theirs));
    EXPECT_EQ(recipients.count("RCPT TO:<other-M-" + accTid + "@shop.example>"), 0u);
  }
}

// The locale segment decodes to "><script>. The batch route takes it where the single route
// answers 412 to an unknown locale, so the link must carry it percent-encoded again: written raw,
// the quote would end a quoted attribute around the link.
TEST_F(LinkMailing, BatchLinksCarryTheLocaleQueryEscaped) {
  StartMailing();
  auto answer = Call("POST", "/authorities/send/auto-connect-links/from-member-ids/%22%3E%3Cscript%3E", TI,
                     ListOf({plain}));
  ASSERT_EQ(answer.Status, 201) << answer.Body;
  const auto mails = smtp.Mails();
  ASSERT_FALSE(mails.empty());
  // A reference into the local copy of the mails, which has to outlive it.
  const std::string& data = mails.back().Data;
  EXPECT_NE(data.find("locale=%22%3E%3Cscript%3E"), std::string::npos) << data;
  EXPECT_EQ(data.find("locale=\"><script>"), std::string::npos) << data;
}

}  // namespace
}  // namespace zelvoh::authorities::testing
