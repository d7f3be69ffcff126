// Identification of a player's shop: the window sent to exactly the route's device, the
// confirmation mailed (through an SMTP server on loopback) and the window closed.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "com/core/settings.h"
#include "fleets/identification.h"
#include "report_support.h"
#include "sending_fixture.h"

namespace zelvoh::fleets {
namespace {

// Checks how a shop's identification is asked for and confirmed, from the HTTP request to the
// device event and the mail. Two tests mount a single handler with StartSending, under the
// authorization passed there, then read the events back through Sent() and the mails through
// smtp_. The window id, "window-identify" followed by the Gid-Did-Mid, ties both halves together:
// the closing event must name the id that the opening event gave. The other tests check the mail's
// text alone and both paths on the server that Start() brings up.
class Identification : public testing::SendingFixture {
 protected:
  void SetUp() override {
    SendingFixture::SetUp();
    // A second device of the group whose id begins like D's.
    ensembles[0].DevicesIds.push_back(D + "0");
    // Both devices sit in one ensemble, so a send that matched ids by prefix, or went to the whole
    // ensemble, would show up in Reached() and fail the exact comparison.
    devices.push_back(MakeDevice(D + "0", E));
  }
  zelvoh::testing::SmtpCapture smtp_;
  // Members are built in declaration order, so smtp_ must stay above mail_, which takes it. The
  // two addresses differ to tell the confirmation's own recipient from the default one.
  testing::MailSettings mail_{
      smtp_, R"({"default": {"Desk": "desk@example.com"}, "Identification confirmation": {"Ids": "ids@example.com"}})"};
};

TEST_F(Identification, TheWindowGoesToExactlyTheRoutesDevice) {
  StartSending("/fleets/identify/:Gid-Did-Mid",
               com::MemberCanSendCommandToTarget(com::RouteParam("Gid-Did-Mid"), false), identify);
  const std::string path = "/fleets/identify/" + GDM() + "?locale=fr";
  // Not strict: internal members only.
  EXPECT_EQ(Send(path, T, "").Status, 403);
  auto done = Send(path, TI, "");
  EXPECT_EQ(done.Status, 200);
  EXPECT_EQ(Message(done), "Done!");

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Reached(sent[0].first), com::GidDidStrings{GD()});
  const std::string host = Url("");
  // The whole text is compared, so key order, the lack of spaces and the locale carried from the
  // request into the window's url are all fixed here.
  EXPECT_EQ(sent[0].second,
            com::Events{"x opu [{\"id\":\"window-identify" + GDM() + "\",\"url\":\"" + host + "/i/identify/" + GDM() +
                        "?locale=fr\",\"width\":800,\"height\":700,\"recycle\":false,\"center\":true,"
                        "\"resizable\":false,\"modal\":true,\"alwaysOnTop\":true,\"fullScreen\":false}]"});
}

TEST_F(Identification, AConfirmationIsMailedThenTheWindowClosed) {
  StartSending("/fleets/i/confirm/identification/:Gid-Did-Mid", com::MemberIsAuthorizedToUseDid,
               confirmIdentification);
  const std::string path = "/fleets/i/confirm/identification/" + GDM();
  auto done = Send(path, T,
                   R"({"externalId":"E-7","addressLine1":"1 rue","city":"<b>Paris</b>","zipCode":"75001",)"
                   R"("country":"FR","phone":"+33 1","email":"shop@shop.example","comment":"hi"})");
  EXPECT_EQ(done.Status, 200);
  EXPECT_EQ(Message(done), "Done!");

  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& data = mails[0].Data;
  EXPECT_NE(mails[0].Rcpt.at(0).find("ids@example.com"), std::string::npos);
  // The HTML part shows what the shop typed as text.
  EXPECT_NE(data.find("&lt;b&gt;Paris&lt;/b&gt;"), std::string::npos) << data;
  // Equal first and last positions mean the unescaped city occurs at most once in the mail.
  EXPECT_EQ(data.find("<b>Paris"), data.rfind("<b>Paris")) << "only the plain-text part carries it as typed";
  EXPECT_NE(data.find("Identification confirmation"), std::string::npos);

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Reached(sent[0].first), com::GidDidStrings{GD()});
  EXPECT_EQ(sent[0].second, com::Events{"x clu [{\"id\":\"window-identify" + GDM() + "\"}]"});

  // A body that does not decode: 404, nothing mailed or sent.
  auto empty = Send(path, T, "");
  EXPECT_EQ(empty.Status, 404);
  EXPECT_EQ(Message(empty).rfind("/i/confirm/identification/" + GDM() + " decoding did fail: ", 0), 0u)
      << empty.Body;
  // Both captures still hold the entry of the confirmation above, so a count of 1 means the
  // refused body added nothing.
  EXPECT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_EQ(Sent().size(), 1u);
}

// Only City is set, which shows that empty fields are still written, in a fixed order and indented
// by tabs.
TEST(IdentificationMessage, HoldsTheNineKeysIndentedAndTheEditionLink) {
  identificationConfirmation c;
  c.City = "Lyon";
  EXPECT_EQ(IdentificationMessage("https://h.example", "g-d-m", c),
            "<br>Identification: <br><code>{\n\t\"externalId\": \"\",\n\t\"addressLine1\": \"\",\n\t\"addressLine2\": "
            "\"\",\n\t\"city\": \"Lyon\",\n\t\"zipCode\": \"\",\n\t\"country\": \"\",\n\t\"phone\": \"\",\n\t"
            "\"email\": \"\",\n\t\"comment\": \"\"\n}</code><br><br>Gid-Did-Mid: https://h.example/e/d/edit/g-d-m");
}

TEST_F(Identification, TheHandlerRoutesAnswer) {
  Start();
  EXPECT_EQ(Call("POST", "/fleets/identify/" + GDM(), TI).Status, 200);
  EXPECT_EQ(Call("POST", "/fleets/i/confirm/identification/" + GDM(), T, "").Status, 404);
  EXPECT_EQ(Call("POST", "/fleets/i/confirm/identification/" + GDM(), T, "{}").Status, 200);
  // Of the two confirmations only "{}" decodes, so one mail is expected: an empty object is
  // accepted where an empty body is not.
  ASSERT_EQ(smtp_.Mails().size(), 1u);
}

}  // namespace
}  // namespace zelvoh::fleets
