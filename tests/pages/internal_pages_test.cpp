// The staff pages as a browser reaches them, signed in as an internal member, as
// another member or not at all; the placeholder pages and the echo of the mail preview.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/synthesis.h"
#include "com/core/encoding.h"
#include "http/url.h"
#include "support/page_fixture.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {
namespace {

// Connected devices, and the devices asked for their state.
class ProbeMonitor final : public com::DispatcherMonitor {
 public:
  // The set is moved in and stays const, so DeviceIsConnectedToDispatcher can read it without
  // taking mu_.
  explicit ProbeMonitor(std::set<com::Did> connected) : connected_(std::move(connected)) {}
  void AskForPlayerState(const com::Device& device) override {
    // asked_ grows while the service answers a page and is read by the test through Asked(), so
    // both sides take mu_. Devices are kept in call order with repeats, so asking one twice shows
    // up as two entries.
    std::lock_guard lock(mu_);
    asked_.push_back(device.Did);
  }
  Error AskShellCommandExecution(const com::Device&, const std::string&, const std::vector<std::string>&,
                                      const std::string&) override {
    // Shell commands fail here for each device, even one listed in connected_; just the state
    // requests are recorded.
    return Error("not connected");
  }
  void CloseQRWindow(const com::Device&) override {}
  bool DeviceIsConnectedToDispatcher(const com::Device& device) override { return connected_.contains(device.Did); }
  void SendDeviceDeactivationEvent(bool, const com::Sec&, com::Nanoseconds) override {}
  void DeactivateInstance(const com::Eid&) override {}
  std::vector<com::Did> Asked() {
    // Returns a copy made under the lock, so the caller can compare it while later requests still
    // append.
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  const std::set<com::Did> connected_;
  std::mutex mu_;
  std::vector<com::Did> asked_;
};

// Syntheses that know the volume of the devices given.
class VolumeFacts final : public com::FactsStorage {
 public:
  explicit VolumeFacts(std::set<com::Did> known) : known_(std::move(known)) {}
  com::Synthesis SynthesisFor(const com::Gid& gid, const com::Did& did, com::Nanoseconds, int64_t maxHistorySize,
                              bool) override {
    // Starts from a fresh synthesis and sets a volume just for the listed devices. The others keep
    // what NewSynthesis gives, which the anomalies test relies on as "volume unknown".
    com::Synthesis s = com::NewSynthesis(maxHistorySize, com::GidDid{gid, did});
    if (known_.contains(did)) s.CurrentVolume = 40;
    return s;
  }
  com::Synthesis LoadHistoryFrom(const com::Gid& gid, const com::Did& did, com::TimePoint, com::Nanoseconds, bool,
                                 int64_t historySize) override {
    // History loads give a fresh synthesis with no volume set, even for a device in known_, so
    // SynthesisFor is the one source of volumes in this fake.
    return com::NewSynthesis(historySize, com::GidDid{gid, did});
  }

 private:
  const std::set<com::Did> known_;
};

// Fixture for the staff pages, over a repository holding the shipped templates. SetUp does not
// start the service: each test first adds its records and fakes, then calls Start() itself,
// because BeforeServing installs only what is set by then.
class StaffPages : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    CopySeedTemplates();
  }
  void TearDown() override {
    // The shared pointers refer to objects owned by this fixture's unique_ptrs. They are cleared
    // here so that nothing global still points at them once the fixture is destroyed.
    com::SetSharedDispatcherMonitor(nullptr);
    com::SetSharedFactsStorage(nullptr);
    ServiceFixture::TearDown();
  }
  void BeforeServing(service::Zelvo&) override {
    // Hands over a plain pointer and keeps ownership in the fixture. A test that leaves monitor or
    // facts null installs no fake.
    if (monitor) com::SetSharedDispatcherMonitor(monitor.get());
    if (facts) com::SetSharedFactsStorage(facts.get());
  }

  // A GET as a browser sends it, the token in its cookie.
  http::Response Open(const std::string& path, const std::string& cookieToken = "") {
    // An empty token sends no Cookie header at all, which is the visitor's case, rather than a
    // cookie with an empty value.
    if (cookieToken.empty()) return Call("GET", path);
    return Call("GET", path, "", "", {{"Cookie", "zelvo-token=" + cookieToken}});
  }
  // Plain, case-sensitive search in the raw body: text that the page escapes must be given in its
  // escaped form.
  static bool Holds(const http::Response& response, const std::string& text) {
    return response.Body.find(text) != std::string::npos;
  }

  // Both must be filled before Start() to take effect.
  std::unique_ptr<ProbeMonitor> monitor;
  std::unique_ptr<VolumeFacts> facts;
};

TEST_F(StaffPages, TheInternalGateShowsIllegalAttemptToEveryoneElse) {
  // J has the internal flag but is deactivated, so the flag alone must not open the gate.
  members.push_back(MakeMember("J"));
  members.back().IsInternal = true;
  members.back().Deactivated = true;
  Start();
  for (const char* path : {"/e/admin/transactions", "/e/batch", "/e/admin/universes", "/e/admin/anomalies"}) {
    // A valid token of a member who is not internal, no token, and a token that cannot be read:
    // the three must get the same 403 page.
    for (const std::string& token : {TN, std::string(), std::string("not-a-token")}) {
      auto refused = Open(path, token);
      EXPECT_EQ(refused.Status, 403) << path << " " << token;
      EXPECT_TRUE(Holds(refused, "Illegal Attempt")) << path;
      EXPECT_TRUE(Holds(refused, "Security alert")) << path;
      EXPECT_TRUE(Holds(refused, "Please report to the support")) << path;
    }
    // A deactivated internal member is still refused, with 200.
    auto deactivated = Open(path, TokenFor("J"));
    EXPECT_EQ(deactivated.Status, 200) << path;
    EXPECT_TRUE(Holds(deactivated, "Illegal Attempt")) << path;
  }
  struct Case {
    const char* path;
    const char* title;
  };
  for (const Case& c : {Case{"/e/admin/transactions", "Transactions"}, Case{"/e/batch", "CSV Imports"},
                        Case{"/e/admin/universes", "Universes"}, Case{"/e/admin/anomalies", "Anomalies"}}) {
    auto page = Open(c.path, TI);
    EXPECT_EQ(page.Status, 200) << c.path << page.Body;
    // A refusal can also come with status 200, as J's does above, so the status alone does not
    // prove the page opened; the missing refusal text does.
    EXPECT_FALSE(Holds(page, "Illegal Attempt")) << c.path;
    EXPECT_TRUE(Holds(page, "<main>")) << c.path;
    EXPECT_TRUE(Holds(page, "<h1>")) << c.path;
    EXPECT_EQ(page.Header.Get("Content-Type"), "text/html; charset=utf-8") << c.path;
  }
}

TEST_F(StaffPages, AnomaliesAskOnlyConnectedPlayersOfUnknownVolumeForTheirState) {
  devices.push_back(MakeDevice("0.d2", E));
  devices.push_back(MakeDevice("0.d3", E));
  // The new devices are entered twice, in devices with E as their ensemble and in the ensemble's
  // own list of ids, so that the two records agree.
  ensembles.front().DevicesIds.push_back("0.d2");
  ensembles.front().DevicesIds.push_back("0.d3");
  // D: connected, volume unknown; d2: connected, volume known; d3: not connected.
  monitor = std::make_unique<ProbeMonitor>(std::set<com::Did>{D, "0.d2"});
  facts = std::make_unique<VolumeFacts>(std::set<com::Did>{"0.d2"});
  Start();
  auto refused = Open("/e/admin/anomalies", TN);
  EXPECT_EQ(refused.Status, 403);
  // The gate must refuse before the page does its work: a refused visit sends no request to a
  // player.
  EXPECT_TRUE(monitor->Asked().empty());
  auto page = Open("/e/admin/anomalies", TI);
  EXPECT_EQ(page.Status, 200) << page.Body;
  // The exact list is compared. D passes both conditions and appears once, 0.d2 drops out because
  // its volume is 40, and 0.d3 because it is not connected. The earlier refused visit added
  // nothing.
  EXPECT_EQ(monitor->Asked(), std::vector<com::Did>{D});
}

TEST_F(StaffPages, SignedInPagesRefuseMembersThatAreNotInternal) {
  Start();
  std::string device = "/e/device/send/to/" + GDM("N");
  auto create = Open("/e/a/create/account", TN);
  // This page refuses in its own way, with 417 and a message naming the member, unlike the 403
  // refusal pages checked below.
  EXPECT_EQ(create.Status, 417);
  EXPECT_TRUE(Holds(create, "Unauthorized!"));
  EXPECT_TRUE(Holds(create, "The member " + G + "-N is not internal"));
  EXPECT_TRUE(Holds(create, "Please contact the support team."));
  // The other staff pages refuse with a page that says so, in the member's language.
  LoadShippedFrench();
  for (const std::string& path : {device, std::string("/e/a/tracks/30"), std::string("/e/t/track/0.l1/2")}) {
    // The locale in the query picks the language of the refusal, which is why the French text is
    // expected.
    auto refused = Open(path + "?locale=" + kShippedFrench, TN);
    EXPECT_TRUE(IsRefusalPage(refused, 403)) << path;
    EXPECT_TRUE(Holds(refused, "Accès refusé")) << path << refused.Body;
    EXPECT_TRUE(Holds(refused, "href=\"/e/u\"")) << path;
  }
  // Without a token the sign-in gate sends the visitor to the connect page.
  auto visitor = Open("/e/a/create/account");
  EXPECT_EQ(visitor.Status, 303);
  // rfind with position 0 tests for a prefix, so the address may carry more after the two NoUID
  // segments.
  EXPECT_EQ(visitor.Header.Get("Location").rfind(Url("/connect/NoUID/NoUID"), 0), 0u);

  auto created = Open("/e/a/create/account", TI);
  EXPECT_EQ(created.Status, 200) << created.Body;
  EXPECT_TRUE(Holds(created, "Create a New Account"));
  auto sent = Open("/e/device/send/to/" + GDM("I"), TI);
  EXPECT_EQ(sent.Status, 200) << sent.Body;
  EXPECT_TRUE(Holds(sent, "<p class=\"device\">" + G + "-" + D + " (")) << sent.Body;
  auto listed = Open("/e/a/tracks/30", TI);
  EXPECT_EQ(listed.Status, 200) << listed.Body;
  EXPECT_TRUE(Holds(listed, "<p class=\"max-age\">"));
  EXPECT_TRUE(Holds(listed, "30</p>"));
  // The same member N who was refused above may open the lists page: it needs a sign-in but not
  // the internal flag.
  auto lists = Open("/e/ls/edit", TN);
  EXPECT_EQ(lists.Status, 200) << lists.Body;
  EXPECT_TRUE(Holds(lists, "<ul class=\"lists\">"));
}

// Each staff form names a route that exists, and what its script sends there is taken:
// the batch upload and run, the account creation from a template, a command to a device
// and the confirmation of an identification.
TEST_F(StaffPages, StaffFormsSendToRoutesThatTakeThem) {
  Start();
  // Uploads, PUT and POST calls do not go through Open, so they carry the staff cookie by hand.
  const std::string cookie = "zelvo-token=" + TI;
  auto batch = Open("/e/batch", TI);
  ASSERT_EQ(batch.Status, 200) << batch.Body;
  // These strings are part of the page's script. They tie the addresses it builds to the routes
  // called below, so a change of route must be made in both places.
  EXPECT_TRUE(Holds(batch, "\"/authorities/upload/batch/csv/\" + name")) << batch.Body;
  EXPECT_TRUE(Holds(batch, "\"/authorities/batch/csv/\" + name"));
  EXPECT_TRUE(Holds(batch, "name=\"uploadFile\""));
  http::ClientRequest upload;
  upload.Method = "POST";
  upload.Url = Url("/authorities/upload/batch/csv/page-batch.csv");
  upload.Header.Set("Cookie", cookie);
  // The part's name is the one of the page's file input checked above. The content is a header row
  // with no data row, so the run that follows has no member to import.
  upload.Multipart.push_back({"uploadFile", "email;firstName\n", "", "page-batch.csv", ""});
  auto uploaded = Send(std::move(upload));
  EXPECT_EQ(uploaded.Status, 201) << uploaded.Body;
  EXPECT_TRUE(std::filesystem::exists(Full("/authorities/batches/page-batch.csv")));
  auto run = Call("PUT", "/authorities/batch/csv/page-batch.csv", "", "", {{"Cookie", cookie}});
  // Only the route is tested here: 404 would mean that no route has this path and 405 that it does
  // not take PUT. Another status is accepted, as long as the answer is plain text.
  EXPECT_NE(run.Status, 404) << run.Body;
  EXPECT_NE(run.Status, 405) << run.Body;
  EXPECT_EQ(run.Header.Get("Content-Type").rfind("text/plain", 0), 0u) << run.Body;

  auto create = Open("/e/a/create/account", TI);
  ASSERT_EQ(create.Status, 200);
  EXPECT_TRUE(Holds(create, "action=\"/authorities/create/account/from/template\"")) << create.Body;
  EXPECT_TRUE(Holds(create, "<textarea name=\"configuration\""));
  // The JSON is cut short on purpose. The 412 answer naming "json" shows that the route read the
  // "configuration" field and tried to parse it, without an account having to be created.
  auto created = CallForm("POST", "/authorities/create/account/from/template", "", {{"configuration", "{\"x\":"}},
                          {{"Cookie", cookie}});
  EXPECT_EQ(created.Status, 412) << created.Body;
  EXPECT_TRUE(Holds(created, "\"json\"")) << created.Body;

  auto command = Open("/e/device/send/to/" + GDM("I"), TI);
  ASSERT_EQ(command.Status, 200);
  EXPECT_TRUE(Holds(command, "data-send=\"/fleets/commands/send/" + G + "-" + D + "\"")) << command.Body;
  auto sent = Call("POST", "/fleets/commands/send/" + G + "-" + D, "", "volume 10",
                   {{"Cookie", cookie}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(sent.Status, 201) << sent.Body;

  auto identify = Open("/i/identify/" + GDM("I"), TI);
  ASSERT_EQ(identify.Status, 200) << identify.Body;
  // The field names of the form are also the keys of the JSON posted below, so the two lists must
  // change together.
  for (const char* field : {"externalId", "addressLine1", "phone", "email", "comment"}) {
    EXPECT_TRUE(Holds(identify, std::string("name=\"") + field + "\"")) << field;
  }
  EXPECT_TRUE(Holds(identify, "JSON.stringify(confirmation)"));
  auto confirmed = Call("POST", "/fleets/i/confirm/identification/" + GDM("I"), "",
                        R"({"externalId":"S-1","addressLine1":"1 rue","phone":"0102","email":"a@shop.example","comment":"ok"})",
                        {{"Cookie", cookie}, {"Content-Type", "application/json"}});
  EXPECT_EQ(confirmed.Status, 200) << confirmed.Body;
}

TEST_F(StaffPages, TheCodePageCarriesItsFourSegments) {
  Start();
  // The four segments have different values, so two of them swapped in the page would fail a
  // check.
  auto page = Open("/e/code/js/device/0.x1/compact", TN);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_TRUE(Holds(page, "<dd class=\"language\">js</dd>"));
  EXPECT_TRUE(Holds(page, "<dd class=\"type\">device</dd>"));
  EXPECT_TRUE(Holds(page, "<dd class=\"uid\">0.x1</dd>"));
  EXPECT_TRUE(Holds(page, "<dd class=\"options\">compact</dd>"));
}

TEST_F(StaffPages, TheTrackPageReadsItsRankFirstAndShowsAnEmptyTrackOfAnUnknownList) {
  Start();
  // The list is unknown here too, but the next request shows that an unknown list alone gives 200.
  // The 412 therefore comes from "x" not being a number.
  EXPECT_TRUE(IsRefusalPage(Open("/e/t/track/0.nolist/x", TI), 412));
  auto empty = Open("/e/t/track/0.nolist/3", TI);
  ASSERT_EQ(empty.Status, 200) << empty.Body;
  EXPECT_TRUE(Holds(empty, "#3</p>"));
  EXPECT_TRUE(Holds(empty, "<pre class=\"track\">"));
}

TEST_F(StaffPages, PlaceholderPagesAnswerAnybody) {
  Start();
  for (const std::string& token : {std::string(), TN, TI}) {
    auto index = Open("/i/admin", token);
    EXPECT_EQ(index.Status, 200);
    EXPECT_TRUE(Holds(index, "Hello world"));
    EXPECT_TRUE(Holds(index, "Admin"));
    EXPECT_TRUE(Holds(index, "Internal"));
    // The last segment is arbitrary: the page answers without a package of that name.
    auto package = Open("/i/package/anything", token);
    EXPECT_EQ(package.Status, 200);
    EXPECT_TRUE(Holds(package, "Packages"));
  }
}

// Btoa of the bytes, changed at its last byte until the segment holds no "/" (which
// would split the route).
std::string EchoSegment(std::string& bytes) {
  // The last byte is overwritten in the caller's own string, even when the original would have
  // done, so the caller must compare the echo with the changed string. The byte should be one
  // whose value does not matter.
  for (int c = 0; c < 256; ++c) {
    bytes.back() = static_cast<char>(c);
    std::string segment = com::Btoa(bytes);
    if (segment.find('/') == std::string::npos) return http::PathEscape(segment);
  }
  // Reached when the "/" comes from bytes before the last one, which no value of the last byte can
  // remove.
  return "";
}

TEST_F(StaffPages, EchoAnswersTheDecodedBytesWithTheirSniffedTypeToTheLocalPreviewOnly) {
  Start();
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0 ", 34);
  std::string pngSegment = EchoSegment(png);
  ASSERT_NE(pngSegment, "");
  // No token is given: the echo asks for no sign-in and goes by the host name instead, as the end
  // of this test shows.
  auto image = Open("/e/echo/" + pngSegment);
  ASSERT_EQ(image.Status, 200);
  EXPECT_EQ(image.Header.Get("Content-Type"), "image/png");
  EXPECT_EQ(image.Body, png);
  // The body is whatever the address carries. With this header a browser runs no script in it and
  // gives it an origin of its own, apart from the service's pages.
  EXPECT_EQ(image.Header.Get("Content-Security-Policy"), "sandbox");

  // The trailing space is there to be overwritten by EchoSegment, so the markup before it stays
  // whole.
  std::string html = "<html><body><p>Your link</p></body></html> ";
  std::string htmlSegment = EchoSegment(html);
  auto page = Open("/e/echo/" + htmlSegment);
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Body, html);
  EXPECT_EQ(page.Header.Get("Content-Security-Policy"), "sandbox");

  // Binary bytes straight in base64, "%" and "+" bytes included, in either alphabet:
  // they come back as they are.
  const std::string pngWithSigns = png + std::string("%41+ %2F\xff\xfe", 10);
  // Holds "%" and "+" as well as bytes above 0x7f, so percent-decoding the result or reading "+"
  // as a space would change it and fail the comparison.
  const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n+%%EOF\n";
  // Turns standard base64 into the URL-safe alphabet, "+" to "-" and "/" to "_", and leaves the
  // "=" padding in place. It works on its own copy of the text.
  auto urlSafe = [](std::string text) {
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  };
  struct Case {
    std::string bytes, segment, type;
  };
  const std::vector<Case> cases{
      {pngWithSigns, urlSafe(com::Base64Encode(pngWithSigns)), "image/png"},
      {pngWithSigns, urlSafe(com::Base64Encode(pngWithSigns)).substr(0, 59), "image/png"},  // unpadded
      {pdf, urlSafe(com::Base64Encode(pdf)), "application/pdf"},
  };
  for (const auto& c : cases) {
    auto answer = Open("/e/echo/" + c.segment);
    ASSERT_EQ(answer.Status, 200) << c.segment << answer.Body;
    EXPECT_EQ(answer.Header.Get("Content-Type"), c.type) << c.segment;
    EXPECT_EQ(answer.Body, c.bytes) << c.segment;
  }
  // Checks the cut made in the unpadded case: 34 + 10 = 44 bytes encode to 60 characters, the last
  // one "=", so keeping 59 drops the padding and no data. If the length of pngWithSigns changes,
  // the 59 must change too.
  ASSERT_EQ(com::Base64Encode(pngWithSigns).substr(59), "=");
  ASSERT_NE(com::Base64Encode(pngWithSigns).find('/'), std::string::npos) << "the case needs the URL-safe alphabet";
  // A "/" would split the route, so the standard alphabet is tried only when this encoding has
  // none.
  if (std::string standard = com::Base64Encode(pdf); standard.find('/') == std::string::npos) {
    EXPECT_EQ(Open("/e/echo/" + http::PathEscape(standard)).Body, pdf);
  }

  // The segment decodes to "!!not-base64", and "!" belongs to neither alphabet. The error answer
  // must carry the sandbox header as well.
  auto notBase64 = Open("/e/echo/%21%21not-base64");
  EXPECT_EQ(notBase64.Status, 417);
  EXPECT_EQ(notBase64.Header.Get("Content-Security-Policy"), "sandbox");

  // Another host name, even on this machine, is no local preview.
  auto foreign = Call("GET", "/e/echo/" + htmlSegment, "", "", {{"Host", "shop.example.com"}});
  EXPECT_EQ(foreign.Status, 404);
  EXPECT_FALSE(Holds(foreign, "Your link"));
  auto local = Call("GET", "/e/echo/" + htmlSegment, "", "", {{"Host", "localhost"}});
  EXPECT_EQ(local.Status, 200);
}

}  // namespace
}  // namespace zelvoh::testing
