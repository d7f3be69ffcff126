// Appliance installation reports through the player handler on a real server: the
// installers' mails (to an SMTP server on loopback), the stored archives, the journal
// and who may report.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../channel/captured_log.h"
#include "com/core/credentials.h"
#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/lists/transactions_storage.h"
#include "fleets/appliance_installations.h"
#include "fleets_fixture.h"
#include "report_support.h"
#include "support/run_program.h"

namespace zelvoh::fleets {
namespace {

namespace fs = std::filesystem;

// The fixture runs a real server and looks at a report from three sides: the mail caught by smtp_,
// the archive files below the temporary repository, and the newest journal transaction of device
// D. The tests post through Report() or Call() and then compare these three, so a refusal can be
// shown to have left none of them behind.
class ApplianceInstallations : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    // The main host is a process-wide variable. Its old value is kept here and put back in
    // TearDown(), otherwise later tests in the same process would build their device links from
    // this host.
    savedMainHost_ = com::SharedMainHost;
    com::SharedMainHost = "https://main.example";
    ::setenv("ZELVOH_INSTALLATION_REPORTER_MID", "N", 1);
    // Member P is neither internal nor the installer.
    members.push_back(MakeMember("P"));
    // The host, the installer's variable and member P are all in place before the server starts,
    // so its first request already meets them.
    Start();
    TP = com::NewToken(com::GidMid{G, "P"});
  }
  void TearDown() override {
    ::unsetenv("ZELVOH_INSTALLATION_REPORTER_MID");
    com::SharedMainHost = savedMainHost_;
    FleetsFixture::TearDown();
  }

  // A tar made by GNU tar of the given files.
  std::string Tar(const std::vector<std::pair<std::string, std::string>>& files) {
    // The archive is handed back as bytes in memory, so callers need nothing from this directory
    // after the return.
    zelvoh::testing::TempDir dir;
    // The output lies beside the "in" folder and not inside it, so tar does not meet its own
    // archive. With -C the entries keep their bare names: a file given as "activation" is stored
    // as "activation", without the temporary path in front.
    std::vector<std::string> args{"/bin/tar", "-cf", dir / "out.tar", "-C", dir / "in"};
    fs::create_directories(dir / "in");
    for (const auto& [name, content] : files) {
      // The stream is a temporary that closes at the end of this statement, so the content is on
      // disk before tar reads it. A name with a slash would first need its own folder below "in".
      std::ofstream(dir / ("in/" + name), std::ios::binary) << content;
      args.push_back(name);
    }
    auto run = zelvoh::testing::RunProgram(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream in(dir / "out.tar", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Encodes an activation that names device D and member M, in the form the handler decodes from
  // an archive entry called "activation". Tests that want an unusable entry write their own text
  // in its place.
  std::string ActivationEntry() const {
    com::Activation activation;
    activation.Gid = G;
    activation.Did = D;
    activation.Mid = "M";
    activation.Sealed = "sealed";
    return activation.Base64String();
  }
  // Posts the archive as the single multipart field "file" and returns the answer whatever its
  // status, so refusals are checked by the caller. A transport failure is reported here.
  http::Response Report(const std::string& path, const std::string& token, const std::string& archive,
                        const std::string& origin = "") {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = server_->Url(path);
    request.Header.Set("Authorization", token);
    // The header is left out entirely for an empty origin, because the origin decides whether mail
    // goes out, as FromALocalOriginNothingIsMailed shows.
    if (!origin.empty()) request.Header.Set("Origin", origin);
    request.Multipart.push_back(http::MultipartPart{"file", archive, "", "installation.tar", "application/x-tar"});
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  // The paths are relative to the installations folder and begin with the status, for example
  // "failed/", then Gid, Did and the file. Putting the folder in front again gives the file to
  // open.
  std::vector<std::string> Stored() const {
    return testing::FilesBelow(fs::path(repo_.Path()) / "fleets/installations");
  }
  // The newest journal transaction on the device.
  com::Transaction Latest() const {
    // The first match is taken as the newest, which relies on the list running from newest to
    // oldest. Transactions of other objects are skipped because the storage is shared. With no
    // match the caller gets a default transaction and its comparison of Nature decides.
    for (const auto& t : com::SharedTransactionStorage().TransactionsList())
      if (t.ObjectUID == D) return t;
    return {};
  }

  // Must stay declared before mail_, which is built from it. Members are initialised in
  // declaration order and destroyed in reverse, so the capture outlives the settings that refer to
  // it.
  zelvoh::testing::SmtpCapture smtp_;
  testing::MailSettings mail_{
      smtp_, R"({"default": {"Desk": "desk@example.com"}, "Installers": {"Team": "installers@example.com"}})"};
  std::string TP;

 private:
  std::string savedMainHost_;
};

TEST_F(ApplianceInstallations, TheStartIsMailedAndJournalled) {
  auto answer = Call("POST", "/fleets/appliance/installation/did/start/for/" + GDM(), TI);
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "");

  auto mails = smtp_.Mails();
  // ASSERT and not EXPECT, because mails[0] is read next and would be out of range if nothing had
  // arrived.
  ASSERT_EQ(mails.size(), 1u);
  const std::string& data = mails[0].Data;
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<installers@example.com>"});
  EXPECT_NE(data.find("Subject: Appliance installation in-progress for "), std::string::npos) << data;
  EXPECT_NE(data.find("Device link: https://main.example/e/d/edit/" + GDM()), std::string::npos) << data;
  EXPECT_TRUE(testing::AttachmentName(data, "ApplianceInstallation_").starts_with("ApplianceInstallation_" + GDM() + "_"));
  const auto start = nlohmann::ordered_json::parse(testing::AttachmentNamed(data, "ApplianceInstallation_"));
  EXPECT_EQ(start["Status"], "in-progress");
  // The ids are those of the route. Mid is "M" although the token belongs to another, internal
  // member.
  EXPECT_EQ(start["GidDidMid"], (nlohmann::ordered_json{{"Gid", G}, {"Did", D}, {"Mid", "M"}}));
  // Nineteen characters is the length of a text such as "2026-01-01 00:00:00". The value comes
  // from the clock, so its length is all that is compared.
  EXPECT_EQ(start["StartDate"].get<std::string>().size(), 19u);

  const com::Transaction t = Latest();
  EXPECT_EQ(t.Nature, "IsInstallingAppliance");
  EXPECT_EQ(t.GetDetailString("deviceLink"), "https://main.example/e/d/edit/" + GDM());
  EXPECT_FALSE(t.Pending);

  // An unknown device: 404, nothing mailed.
  EXPECT_EQ(Call("POST", "/fleets/appliance/installation/did/start/for/" + G + "-nodev-M", TI).Status, 404);
  // Mails() still holds the first mail, so a count of 1 means the 404 added none.
  EXPECT_EQ(smtp_.Mails().size(), 1u);
}

TEST_F(ApplianceInstallations, ASuccessfulReportIsStoredMailedAndJournalled) {
  const std::string archive = Tar({{"install.log", "all fine"}, {"activation", ActivationEntry()}});
  // The upper-case TRUE is deliberate: the parameter is compared exactly, so this request must
  // behave as if no copy for the member had been asked for.
  auto answer = Report("/fleets/appliance/installation/report/" + GDM() + "/successful?email=TRUE", TI, archive);
  EXPECT_EQ(answer.Status, 201);
  EXPECT_EQ(answer.Body, "");

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].starts_with("successful/" + G + "/" + D + "/")) << stored[0];
  std::ifstream in(repo_.Path() + "/fleets/installations/" + stored[0], std::ios::binary);
  // The stored file must equal the upload byte for byte, hence the binary mode on both reading and
  // writing.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), archive);

  // Only the installers: an "email" that is not exactly "true" leaves the member alone.
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<installers@example.com>"});
  const std::string& data = mails[0].Data;
  EXPECT_NE(data.find("Subject: Appliance installation successful for "), std::string::npos) << data;
  EXPECT_EQ(testing::AttachmentNamed(data, "ApplianceInstallationReport_"), archive);

  const com::Transaction t = Latest();
  EXPECT_EQ(t.Nature, "DidInstallAppliance");
  // The journal holds the path from the repository root with a leading slash, so it is the stored
  // relative path with the folder in front.
  EXPECT_EQ(t.GetDetailString("tar"), "/fleets/installations/" + stored[0]);
  EXPECT_EQ(t.GetDetailString("deviceLink"), "https://main.example/e/d/edit/" + GDM());
}

TEST_F(ApplianceInstallations, AnIncompleteRouteTakesTheDeviceOfTheActivationEntry) {
  const std::string archive = Tar({{"activation", ActivationEntry()}});
  EXPECT_EQ(Report("/fleets/appliance/installation/report/NoUID-NoUID-NoUID/failed", TI, archive).Status, 201);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // The route said NoUID three times, yet the folders are G and D: the ids were taken from the
  // activation entry before the place of the file was chosen.
  EXPECT_TRUE(stored[0].starts_with("failed/" + G + "/" + D + "/")) << stored[0];
  EXPECT_EQ(Latest().Nature, "DidFailInstallingAppliance");

  // Without such an entry the route's ids stay, and name no device.
  EXPECT_EQ(Report("/fleets/appliance/installation/report/" + G + "/failed", TI, Tar({{"x", "y"}})).Status, 404);
  // Entries that do not read.
  struct Case {
    std::string archive;
    int status;
    const char* message;
  };
  // The first case exceeds the 512 bytes of a tar header block, so it fails as a bad header and
  // not as a short file. The next ones fail one step later each: text that is not base64, then
  // valid JSON that is not an activation object. The last entry is one byte over the size limit.
  const Case cases[] = {
      {"not a tar archive at all, but long enough to be read as a header block" + std::string(600, 'x'), 412,
       "Unable to read tar file: "},
      {Tar({{"activation", "%%%"}}), 417, "Unable to decode activation key: "},
      {Tar({{"activation", com::Base64Encode("null")}}), 417, "Unable to deserialize activation key: "},
      {Tar({{"activation", com::Base64Encode("[1]")}}), 417, "Unable to deserialize activation key: "},
      {Tar({{"activation", std::string(MaxActivationEntrySize + 1, 'A')}}), 417,
       "Unable to read the activation file: "},
  };
  for (const auto& c : cases) {
    auto answer = Report("/fleets/appliance/installation/report/NoUID-NoUID-NoUID/failed", TI, c.archive);
    EXPECT_EQ(answer.Status, c.status) << c.message;
    EXPECT_NE(answer.Body.find(c.message), std::string::npos) << answer.Body;
  }
  // The one file is from the first report of this test; the 404 and the five unreadable archives
  // stored nothing.
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(ApplianceInstallations, StatusesAndIdsThatLeaveTheFolderAreRefused) {
  const std::string archive = Tar({{"install.log", "x"}});
  // "%2E%2E" decodes to ".." and "%2E" to ".". The status becomes the first folder below the
  // installations, so ".." would place the archive outside it; names with a leading dot are
  // refused too.
  for (const std::string status : {"%2E%2E", "%2E", ".hidden"}) {
    auto answer = Report("/fleets/appliance/installation/report/" + GDM() + "/" + status, TI, archive);
    EXPECT_EQ(answer.Status, 412) << status;
  }
  // Ids from the archive are checked as well.
  com::Activation activation;
  // The route below has no usable ids, so this Gid would become a folder name. It must meet the
  // same check as text from the route.
  activation.Gid = "..";
  activation.Did = D;
  activation.Mid = "M";
  EXPECT_EQ(Report("/fleets/appliance/installation/report/NoUID-NoUID-NoUID/failed", TI,
                   Tar({{"activation", activation.Base64String()}}))
                .Status,
            412);
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(smtp_.Mails().empty());
}

TEST_F(ApplianceInstallations, OnlyInternalMembersAndTheInstallerReport) {
  const std::string archive = Tar({{"install.log", "x"}});
  // N is the installer of the deployment, without being internal.
  EXPECT_EQ(Report("/fleets/appliance/installation/report/" + GDM() + "/successful", TN, archive).Status, 201);
  EXPECT_EQ(Call("POST", "/fleets/appliance/installation/did/start/for/" + GDM(), TN).Status, 200);
  // T belongs to M, the very member named in the route's ids, and is refused like the unrelated P.
  // Being the device's member does not give the right to report.
  for (const auto& token : {TP, T}) {
    auto report = Report("/fleets/appliance/installation/report/" + GDM() + "/successful", token, archive);
    EXPECT_EQ(report.Status, 404);
    EXPECT_EQ(report.Body, "");
    auto start = Call("POST", "/fleets/appliance/installation/did/start/for/" + GDM(), token);
    EXPECT_EQ(start.Status, 404);
    EXPECT_EQ(start.Body, "");
  }
  EXPECT_EQ(Stored().size(), 1u);
  // Both mails come from N's accepted calls, one for the report and one for the start.
  EXPECT_EQ(smtp_.Mails().size(), 2u);
  // No token at all: the activity gate's refusal.
  EXPECT_EQ(Call("POST", "/fleets/appliance/installation/did/start/for/" + GDM()).Status, 403);
}

TEST_F(ApplianceInstallations, FromALocalOriginNothingIsMailed) {
  channel::CapturedLog log;
  const std::string archive = Tar({{"install.log", "x"}});
  EXPECT_EQ(Report("/fleets/appliance/installation/report/" + GDM() + "/successful", TI, archive,
                   "http://localhost:8972")
                .Status,
            201);
  // The local origin suppresses the mail alone: the answer is still 201 and the archive is still
  // stored.
  EXPECT_TRUE(smtp_.Mails().empty());
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(log.Count("📪 Received successful installation report from " + GDM()), 1);
}

}  // namespace
}  // namespace zelvoh::fleets
