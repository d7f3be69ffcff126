// Outgoing mail and the contact form against an SMTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/web/mail.h"
#include "http/client.h"
#include "http/router.h"
#include "http/support.h"
#include "support/smtp_capture.h"
#include "support/run_program.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// Each test works on process-wide state: repository path, configuration path, coder and setting
// overrides. SetUp points it at two fresh temporary folders and TearDown undoes it while the
// folders still exist, since the fixture's fields are destroyed after TearDown. The SMTP host is
// left to the tests.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepositoryPaths(repo.Path());
    ConfPath = conf.Path();
    savedCoder = DurableCoder;
    // One coder has to serve the whole test: the stored form is ciphered with it by the handler
    // and read back with it by the test.
    DurableCoder = NewRandomCoder().first;
    // Three situations for the recipient lookup: a group for services not listed, a service with
    // two addresses and a service with none. The stream is a temporary, so the file is flushed and
    // closed at the end of this statement, before a test reads it.
    std::ofstream(conf / "recipients.json")
        << R"({"default": {"Desk": "desk@example.com"}, "Installers": {"Ann": "ann@example.com", "Bob": "bob@example.com"}, "Empty": {}})";
    // Set in the process, not in the environment: server and logger threads of earlier
    // tests may be reading the environment meanwhile.
    SetDeploymentSettingOverride(mailsettings::SupportEmail, "support@example.com");
    SetDeploymentSettingOverride(mailsettings::SupportPassword, "s3cret-pass");
    // A different address from the support account, so a test can tell which of the two was used.
    SetDeploymentSettingOverride(settings::SupportMailbox, "fallback@example.com");
  }
  void TearDown() override {
    // The SMTP host is in the list though SetUp does not set it: useServer and some tests do, and
    // an override left behind would point later tests at a server that is gone.
    for (auto name :
         {mailsettings::SmtpHost, mailsettings::SupportEmail, mailsettings::SupportPassword, settings::SupportMailbox})
      SetDeploymentSettingOverride(name, std::nullopt);
    DurableCoder = savedCoder;
    SetRepositoryPaths("");
    ConfPath = "";
  }
  void useServer(const testing::SmtpCapture& smtp) { SetDeploymentSettingOverride(mailsettings::SmtpHost, smtp.Address()); }

  http::Response postForm(const std::string& body) {
    http::Router router;
    router.POST("/api/send/mail",
                [](http::ResponseWriter& w, http::Request& r, const http::Params&) { HttpHandleFormMessage(w, r); });
    http::testing::RunningServer server(router.AsHandler());
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = server.Url("/api/send/mail");
    request.Header.Set("User-Agent", "RealAgent/1.0");
    request.Header.Set("Content-Type", "application/json");
    request.Body = body;
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  std::vector<fs::path> storedFiles() {
    std::vector<fs::path> out;
    // A refused form may leave no folder at all, and directory_iterator throws on a missing one;
    // the result is then empty.
    if (fs::exists(repo / "sites/mails"))
      for (auto& e : fs::directory_iterator(repo / "sites/mails")) out.push_back(e.path());
    // Directory order is unspecified. Sorted, two files of the same stem come as .json, then .txt,
    // which the form test relies on.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir repo, conf;
  Coder savedCoder;
};

TEST_F(MailTest, ContactFormIsStoredAndMailedWithReplyToTheVisitor) {
  testing::SmtpCapture smtp;
  useServer(smtp);
  testing::LogCapture log;
  // The last three fields are ones the server has to fill in itself; the visitor's values for them
  // must not survive.
  auto response = postForm(
      R"({"email":"visitor@shop.example","message":"Hello<br>second line","service":"Installers","sendCopy":true,)"
      R"("userAgent":"Forged","remoteAddr":"6.6.6.6","timeStamp":"1999-01-01 00:00:00"})");
  EXPECT_EQ(response.Status, 200);
  EXPECT_NE(response.Body.find("email has been transmitted to the SMTP server"), std::string::npos);

  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_EQ(m.From, "MAIL FROM:<support@example.com>");
  // One mail carries both recipients in its envelope. They are sorted as their order does not
  // matter here, and the visitor is not among them although sendCopy is true.
  std::vector<std::string> rcpt = m.Rcpt;
  std::sort(rcpt.begin(), rcpt.end());
  EXPECT_EQ(rcpt, (std::vector<std::string>{"RCPT TO:<ann@example.com>", "RCPT TO:<bob@example.com>"}));
  // The login is NUL, user, NUL, password: 1 + 19 + 1 + 11 = 32 bytes. The length is given because
  // a plain C string would end at the first NUL.
  EXPECT_EQ(Base64Decode(m.Auth).first, std::string("\0support@example.com\0s3cret-pass", 32));
  EXPECT_NE(m.Data.find("Subject: New Message from Velmora messenger\r\n"), std::string::npos) << m.Data;
  EXPECT_NE(m.Data.find("Reply-To: visitor@shop.example\r\n"), std::string::npos);
  EXPECT_NE(m.Data.find("Agent: RealAgent/1.0"), std::string::npos);
  EXPECT_NE(m.Data.find("Ip: 127.0.0.1"), std::string::npos);
  EXPECT_EQ(m.Data.find("Forged"), std::string::npos);
  EXPECT_NE(m.Data.find("text/html"), std::string::npos);
  // Mark-up typed by the visitor arrives escaped, so a mail reader shows it as text.
  EXPECT_NE(m.Data.find("Message: Hello&lt;br&gt;second line"), std::string::npos);

  auto files = storedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].extension(), ".json");
  EXPECT_EQ(files[1].extension(), ".txt");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(files[1].filename().string().rfind("visitor@shop.example-", 0), 0u);
  FormMessage stored;
  // The Error is false on success. The JSON copy is ciphered, so it takes the fixture's coder to
  // read it.
  ASSERT_FALSE(LoadFromCipheredJsonFile(stored, files[0].string(), DurableCoder));
  EXPECT_EQ(stored.UserAgent, "RealAgent/1.0");
  EXPECT_EQ(stored.RemoteAddr, "127.0.0.1");
  EXPECT_NE(stored.TimeStamp, "1999-01-01 00:00:00");
  EXPECT_TRUE(stored.SendCopy);

  bool sawPreview = false, sawPassword = false;
  for (const auto& line : log.Lines()) {
    sawPreview = sawPreview || line.find("[WE HAVE A MAIL]: visitor@shop.example Hello") != std::string::npos;
    sawPassword = sawPassword || line.find("s3cret-pass") != std::string::npos;
  }
  EXPECT_TRUE(sawPreview);
  EXPECT_FALSE(sawPassword);
}

// A Python SMTP server that refuses lines over 998 characters and reads each message
// with Python's email parser; one JSON description per message, in order.
class ParsedMails {
 public:
  // Starts the server for the given number of messages and blocks until its port is known, at most
  // 60 seconds. RunProgram returns when the program has ended, hence the thread.
  explicit ParsedMails(int count) {
    const std::string portFile = dir_.Path() + "/port";
    server_ = std::thread([this, portFile, count] {
      run_ = testing::RunProgram(
          {"/usr/bin/python3", ZELVOH_SOURCE_DIR "/tests/support/smtp_capture.py", portFile, std::to_string(count)});
    });
    // The port file appears once the server listens (renamed into place whole).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(portFile) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the file never came, the stream fails to open and port_ keeps its 0; the test checks for
    // that address before it sends.
    std::ifstream(portFile) >> port_;
  }
  ~ParsedMails() {
    // Destroying a std::thread that is still joinable ends the process, so a test that stops early
    // waits here for the program. After Messages there is nothing left to join.
    if (server_.joinable()) server_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the server to have taken its messages.
  std::vector<nlohmann::json> Messages() {
    // Works once per object, as a second join throws. It has to follow the last send, because the
    // program ends after its count of messages.
    server_.join();
    EXPECT_EQ(run_.status, 0) << run_.err;
    std::vector<nlohmann::json> out;
    std::istringstream lines(run_.out);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  testing::TempDir dir_;
  std::thread server_;
  // Written by the thread, so it may be read only after the join.
  testing::ProgramRun run_;
  int port_ = 0;
};

TEST_F(MailTest, ARealParserReadsLongBodiesQuotedNamesAndFoldedHeaders) {
  ParsedMails server(2);
  ASSERT_NE(server.Address(), "127.0.0.1:0");
  // The accents and the "=" need escaping in quoted-printable, and over 3000 bytes without a break
  // would exceed the server's 998-character limit if sent as they are.
  std::string longLine;
  while (longLine.size() < 3000) longLine += "Le café de l'équipe = 100% ouvert ";
  // A line starting with a dot is special in SMTP: the sender doubles the dot and the receiver
  // removes one, so the text must come back unchanged.
  const std::string text = "Bonjour,\n" + longLine + "\n.dot at the start\nFin";
  const std::string html = "<p>" + longLine + "</p>";
  const std::string subject =
      "Réunion trimestrielle des équipes: ordre du jour, présentations et questions diverses à préparer";
  // The recipients cover a comma inside a name, which would split the address list if unquoted,
  // quotes and a non-ASCII letter in a name, a bare address, and a name long enough to need
  // folding.
  ASSERT_FALSE(SendRichMail(server.Address(), "Support, Desk", "support@example.com", "p", "support@example.com",
                            subject,
                            {"Dupont, Jean <jean@example.com>", "Zoë \"Z\" Doe <zoe@example.com>",
                             "plain@example.com", "Another Long Recipient Name <another.long.recipient@example.com>"},
                            text, html));
  const std::string json(5000, '7');
  std::string plainSubject = "HashMapDiffReport for";
  for (int i = 0; i < 20; ++i) plainSubject += " site-" + std::to_string(i);
  // The attachment functions take no address and read the host from the settings, unlike
  // SendRichMail above.
  SetDeploymentSettingOverride(mailsettings::SmtpHost, server.Address());
  Error sent = SendEmailWithAttachedJsonFile(plainSubject, {"ops@example.com"}, json, "report.json", "", "");
  ASSERT_FALSE(sent) << sent.Text();

  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto& m = messages[0];
  ASSERT_FALSE(m.contains("refused")) << m.dump();
  // Parts are encoded in lines of at most 76 characters; the headers written here are
  // folded within 78 (the multipart header the mail library writes is its own).
  EXPECT_LE(m["longestLine"].get<int>(), 998) << m.dump();
  for (const char* name : {"Subject", "To", "From", "Date", "Message-ID"}) {
    // A missing header counts as 1000, so it fails the limit instead of passing unnoticed.
    EXPECT_LE(m["longestHeaderLines"].value(name, 1000), 78) << name << " " << m.dump();
  }
  EXPECT_TRUE(m["defects"].empty()) << m.dump();
  EXPECT_TRUE(m["dateReads"].get<bool>()) << m.dump();
  const std::string id = m["messageId"].get<std::string>();
  EXPECT_EQ(id.front(), '<');
  // The identifier ends in the sender's domain; "@example.com>" is 13 characters.
  EXPECT_EQ(id.substr(id.size() - 13), "@example.com>");
  EXPECT_EQ(m["subject"], subject);
  EXPECT_EQ(m["from"], nlohmann::json::parse(R"([["Support, Desk", "support@example.com"]])"));
  EXPECT_EQ(m["to"], nlohmann::json::parse(R"([["Dupont, Jean", "jean@example.com"], ["Zoë \"Z\" Doe", "zoe@example.com"],
      ["", "plain@example.com"], ["Another Long Recipient Name", "another.long.recipient@example.com"]])"));
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(m["parts"][0]["type"], "text/plain");
  EXPECT_EQ(m["parts"][0]["encoding"], "quoted-printable");
  EXPECT_EQ(m["parts"][0]["content"], text);
  EXPECT_EQ(m["parts"][1]["type"], "text/html");
  EXPECT_EQ(m["parts"][1]["content"], html);

  const auto& a = messages[1];
  ASSERT_FALSE(a.contains("refused")) << a.dump();
  EXPECT_LE(a["longestLine"].get<int>(), 998) << a.dump();
  EXPECT_LE(a["longestHeaderLines"].value("Subject", 1000), 78) << a.dump();
  EXPECT_TRUE(a["defects"].empty()) << a.dump();
  EXPECT_EQ(a["subject"], plainSubject);  // folded at its blanks, read back whole
  // Text, HTML, then the attachment. The two empty bodies passed to the call give the default text
  // in the first part.
  ASSERT_EQ(a["parts"].size(), 3u);
  EXPECT_EQ(a["parts"][0]["content"], "Attached file");
  EXPECT_EQ(a["parts"][2]["filename"], "report.json");
  EXPECT_EQ(Base64Decode(a["parts"][2]["base64"].get<std::string>()).first, json);
}

TEST_F(MailTest, RefusedLoginIsReportedAsAFailure) {
  // With false the server refuses the login.
  testing::SmtpCapture smtp(false);
  useServer(smtp);
  auto response = postForm(R"({"email":"v@shop.example","message":"hi","service":"x"})");
  EXPECT_EQ(response.Status, 502);
  EXPECT_TRUE(smtp.Mails().empty());

  http::Request r;
  // Called without HTTP, to read the error itself: the server's 535 reply has to reach the
  // caller's text.
  auto err = SendFormMessageByEmail(r, FormMessage{"v@shop.example", "hi", "x", false, "", "", ""});
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("535"), std::string::npos) << err.Text();
}

TEST_F(MailTest, ContactFormRefusesBadBodiesAndHeaderInjection) {
  testing::SmtpCapture smtp;
  useServer(smtp);
  EXPECT_EQ(postForm("{not json").Status, 412);
  EXPECT_EQ(postForm("null").Status, 412);
  // In the raw string \r\n are JSON escapes. The parser turns them into a real line break, which
  // could start a header of its own in the mail.
  EXPECT_EQ(postForm(R"({"email":"a@b.c\r\nBcc: victim@example.com","message":"x"})").Status, 412);
  // Blanks alone are not JSON either, so 417 instead of 412 shows that the size is judged first.
  EXPECT_EQ(postForm(std::string(MaxFormMessageBody + 10, ' ')).Status, 417);
  EXPECT_TRUE(storedFiles().empty());
  EXPECT_EQ(smtp.Connections(), 0);

  EXPECT_TRUE(SendRichMail(smtp.Address(), "Team", "s@example.com", "p", "r@example.com", "Hi\r\nBcc: x@example.com",
                           {"a@example.com"}, "t", "h"));
  EXPECT_TRUE(SendRichMail(smtp.Address(), "Team\n", "s@example.com", "p", "r@example.com", "Hi", {"a@example.com"},
                           "t", "h"));
  // A line break in the subject or in the sender's name is refused before a connection is opened.
  EXPECT_EQ(smtp.Connections(), 0);
}

TEST_F(MailTest, TarAttachmentWithDefaultBodies) {
  testing::SmtpCapture smtp;
  useServer(smtp);
  // 7 + 1 + 5 + 1 = 14 bytes, with a NUL and a byte that is not valid UTF-8, so treating the
  // content as text would show.
  const std::string tarBytes = std::string("archive\0bytes\xff", 14);
  ASSERT_FALSE(SendEmailWithAttachedTarFile("Report", {"Ops <ops@example.com>"}, tarBytes, "report.tar", "", ""));
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& d = mails[0].Data;
  EXPECT_NE(d.find("From: Support Orvanta <support@example.com>"), std::string::npos) << d;
  EXPECT_NE(d.find("Reply-To: support@example.com"), std::string::npos);
  EXPECT_NE(d.find("\r\nAttached file\r\n"), std::string::npos);
  EXPECT_NE(d.find("<p>Attached file</p>"), std::string::npos);
  EXPECT_NE(d.find("Content-Type: application/x-tar"), std::string::npos);
  EXPECT_NE(d.find("filename=\"report.tar\""), std::string::npos);
  // 14 bytes make 20 Base64 characters, short enough to stand unbroken on one line of the mail.
  EXPECT_NE(d.find(Base64Encode(tarBytes)), std::string::npos);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<ops@example.com>"});

  // One byte over the limit is refused, and the server still has just the first mail.
  const std::string big(MaxAttachmentSize + 1, 'x');
  EXPECT_TRUE(SendEmailWithAttachedJsonFile("Report", {"ops@example.com"}, big, "a.json", "", ""));
  EXPECT_EQ(smtp.Mails().size(), 1u);
}

TEST_F(MailTest, RecipientsPerService) {
  testing::LogCapture log;
  EXPECT_EQ(EmailRecipientsMapPerService("Installers").size(), 2u);
  EXPECT_EQ(EmailRecipientsMapPerService("Unknown"), (std::map<std::string, std::string>{{"Desk", "desk@example.com"}}));
  // An unlisted service falls back to the default group silently; the one line counted below
  // therefore belongs to the empty service.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(EmailRecipientsMapPerService("Empty"),
            (std::map<std::string, std::string>{{"support", "fallback@example.com"}}));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("[com.EmailRecipientsMapPerService] error on loadRecipientsPerServices"), std::string::npos);
  // Without the file, even a service that was listed gets the fallback mailbox.
  fs::remove(conf / "recipients.json");
  EXPECT_EQ(EmailRecipientsSlicePerService("Installers"), std::vector<std::string>{"fallback@example.com"});
}

// Separators, blanks and a leading dot become "_", while other dots stay: "../../etc/passwd" gives
// "_._.._etc_passwd". Replacement goes by byte, so "é", two bytes in UTF-8, gives two underscores.
TEST(MailFileName, AlwaysOneNameInsideTheFolder) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{{"a.b+c@ex-ample.com", "a.b+c@ex-ample.com"},
                                         {"../../etc/passwd", "_._.._etc_passwd"},
                                         {".hidden@x", "_hidden@x"},
                                         {"a/b\\c d@é", "a_b_c_d@__"}}) {
    EXPECT_EQ(SafeMailFileName(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zelvoh::com
