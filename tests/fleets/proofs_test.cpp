// The installation-proofs service behind a real server: the download and address probes,
// proofs filed and kept as the device's current proof, the first-proof link mail and the
// staff listing.
#include "fleets/proofs.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "support/smtp_capture.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/record_files.h"
#include "com/core/coder.h"
#include "com/core/storage.h"
#include "fleets/route_bodies.h"
#include "fleets_fixture.h"
#include "http/http_server.h"
#include "http/response_recorder.h"
#include "support/certificate.h"

namespace zelvoh::fleets {
namespace {

namespace fs = std::filesystem;

// Stands in for the DNS lookup so that the tests need no network. Only shop.example has a mail
// host, the domain of the address the link mail is expected to go to; an empty Error means
// success.
class ShopMx : public com::MxResolver {
 public:
  Error LookupMX(const std::string& host) const override {
    return host == "shop.example" ? Error() : Error("no such host");
  }
};

// Runs the proofs handler on a second server next to the fixture's own. Filing goes on after a
// request has been answered, so tests call WaitForBackgroundWork before they look at files, the
// registry or mails.
class ProofsService : public testing::FleetsFixture {
 protected:
  void StartProofs() {
    Start();
    proofs_ = std::make_shared<ProofsHandler>(mx_);
    // The server's function holds its own shared pointer, so the handler lives as long as the
    // server can call it, whatever happens to proofs_.
    auto handler = proofs_;
    proofsServer_ = std::make_unique<http::testing::RunningServer>(
        [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); });
  }
  void TearDown() override {
    // The server goes first so that no request reaches a handler or a fixture that is already
    // being taken down. Tests that never made this server are fine too, as resetting an empty
    // pointer does nothing.
    proofsServer_.reset();
    proofs_.reset();
    FleetsFixture::TearDown();
  }
  http::Response Proofs(const std::string& method, const std::string& path, const std::string& token = "",
                        const std::string& body = "",
                        std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    return CallAt(*proofsServer_, method, path, token, body, headers);
  }
  com::Device RegistryDevice() {
    // Looked up anew on each call, so a caller sees what the last request or change left behind
    // and must not hold on to an earlier result for that.
    auto [device, err] = com::SharedAccountStorage().GetDevice(com::GidDid{G, D});
    EXPECT_FALSE(err) << err.Text();
    return device;
  }
  // The files below the repository's proofs folder.
  std::vector<std::string> StoredProofs() {
    std::vector<std::string> files;
    std::error_code ec;
    // A folder that does not exist sets ec and ends the loop at once, so the result is an empty
    // list and no exception. Tests rely on this to show that nothing was filed.
    for (auto it = fs::recursive_directory_iterator(repo_.path() / "proofs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path().string());
    }
    return files;
  }
  std::string ProofBody(const std::string& flavour = "", const std::string& version = "1.2.4-r") {
    com::Proof p;
    p.Gid = G;
    p.Did = D;
    p.Mid = "M";
    // The body carries a real token on purpose: the storing test then checks that it is found
    // neither in the file nor in the registry.
    p.Token = T;
    p.Category = "daily";
    p.Date = "2026-12-14 10:00:00";
    p.HelperVersion = version;
    p.Flavour = flavour;
    auto [json, err] = com::CompactJson(p);
    EXPECT_FALSE(err);
    return json;
  }

  // Declared before the handler and the server, so it is destroyed after both of them.
  ShopMx mx_;
  std::shared_ptr<ProofsHandler> proofs_;
  std::unique_ptr<http::testing::RunningServer> proofsServer_;
};

TEST_F(ProofsService, DownloadProbeIsMadeFromItsSizeAndWritesNothing) {
  StartProofs();
  // "abc" is not a number, so the default size of 100000 bytes applies. Asking for 100000 outright
  // must give the same bytes, as the content depends on the size alone.
  auto first = Proofs("GET", "/proofs/download/abc");
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body.size(), 100000u);
  EXPECT_EQ(first.Header.Get("Content-Type"), "image/png");
  EXPECT_EQ(first.Header.Get("Cache-Control"), "public, max-age=0");
  EXPECT_EQ(first.Header.Get("Accept-Ranges"), "bytes");
  auto again = Proofs("GET", "/proofs/download/100000");
  EXPECT_EQ(again.Body, first.Body);
  // Not a run of one byte: pseudo-random content that compressing links cannot shrink.
  EXPECT_GT(std::count(first.Body.begin(), first.Body.end(), first.Body[0]), 0);
  // Evenly spread bytes would put each of the 256 values about 390 times into 100000 bytes, so
  // 2000 leaves ample room and still catches repetitive content.
  EXPECT_LT(std::count(first.Body.begin(), first.Body.end(), first.Body[0]), 2000);

  // A range, unaligned on both ends, agrees with the whole answer.
  auto range = Proofs("GET", "/proofs/download/abc", "", "", {{"Range", "bytes=1001-2002"}});
  EXPECT_EQ(range.Status, 206);
  EXPECT_EQ(range.Header.Get("Content-Range"), "bytes 1001-2002/100000");
  EXPECT_EQ(range.Body, first.Body.substr(1001, 1002));
  auto tail = Proofs("GET", "/proofs/download/abc", "", "", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.Body, first.Body.substr(99997));

  auto other = Proofs("GET", "/proofs/download/5000");
  EXPECT_EQ(other.Body.size(), 5000u);
  // A smaller download is not simply the start of a larger one, because its size also decides the
  // content.
  EXPECT_NE(other.Body, first.Body.substr(0, 5000));
  // Sizes above 10000000 are cut to that. A negative size falls back to the default of 100000,
  // while 0 is taken literally and gives an empty body.
  auto capped = Proofs("GET", "/proofs/download/20000000");
  EXPECT_EQ(capped.Body.size(), 10000000u);
  EXPECT_EQ(Proofs("GET", "/proofs/download/-5").Body.size(), 100000u);
  EXPECT_EQ(Proofs("GET", "/proofs/download/0").Body.size(), 0u);
  EXPECT_TRUE(StoredProofs().empty());
  // Stricter than the check before it, which would also pass if empty folders had been created.
  EXPECT_FALSE(fs::exists(repo_.path() / "proofs"));
}

TEST_F(ProofsService, AddressProbeAndSmallRoutes) {
  StartProofs();
  auto ip = Proofs("GET", "/proofs/ip");
  EXPECT_EQ(ip.Status, 200);
  // The body is the bare address without a newline, here the loopback address from which the test
  // connects.
  EXPECT_EQ(ip.Body, "127.0.0.1");
  EXPECT_EQ(ip.Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(Proofs("GET", "/proofs/reachable").Status, 200);
  EXPECT_EQ(Proofs("GET", "/proofs/version").Status, 200);
  EXPECT_EQ(Proofs("OPTIONS", "/proofs/ip").Status, 200);
  EXPECT_EQ(Proofs("POST", "/proofs/ip").Status, 405);
}

TEST_F(ProofsService, StoredProofKeepsNoTokenAndBecomesTheCurrentProof) {
  StartProofs();
  auto stored = Proofs("POST", "/proofs/store/daily/" + G + "/" + D, T, ProofBody());
  EXPECT_EQ(stored.Status, 200);
  EXPECT_EQ(stored.Body, "");
  // The answer can arrive before the proof is filed, so the file and the registry are read only
  // after this wait.
  proofs_->WaitForBackgroundWork();

  auto files = StoredProofs();
  ASSERT_EQ(files.size(), 1u);
  const std::string under = (repo_.path() / "proofs" / "daily" / G / D).string() + "/";
  // The folder is quoted because temporary paths and ids may contain dots, which a pattern would
  // take for any character.
  EXPECT_TRUE(RE2::FullMatch(files[0], RE2::QuoteMeta(under) + R"(\d{4}/\d\d/\d\d-\w+-\d{9,}\.\d{9,}\.json)"))
      << files[0];
  std::ifstream in(files[0]);
  // The extra parentheses around the first argument keep the line from being read as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The token field stays in the file with an empty value, and the token's text must not turn up
  // in any other place either.
  EXPECT_NE(content.find(R"("token":"")"), std::string::npos) << content;
  EXPECT_EQ(content.find(T), std::string::npos);

  com::Device device = RegistryDevice();
  EXPECT_EQ(device.CurrentProof.Token, "");
  EXPECT_EQ(device.CurrentProof.Gid, G);
  EXPECT_EQ(device.CurrentProof.HelperVersion, "1.2.4-r");
  EXPECT_TRUE(device.LastProof().IsNotVoid());

  // A body that is no proof is filed as received and leaves the current proof alone.
  EXPECT_EQ(Proofs("POST", "/proofs/store/kill/" + G + "/" + D, T, "not json at all").Status, 200);
  // "null" is valid JSON and still no proof, so it has to be treated like the unreadable text
  // before it: filed as it came, without touching the current proof.
  EXPECT_EQ(Proofs("POST", "/proofs/store/kill/" + G + "/" + D, T, "null").Status, 200);
  proofs_->WaitForBackgroundWork();
  std::vector<std::string> kills;
  for (const auto& f : StoredProofs()) {
    if (f.find("/kill/") != std::string::npos) {
      std::ifstream k(f);
      kills.emplace_back((std::istreambuf_iterator<char>(k)), std::istreambuf_iterator<char>());
    }
  }
  std::sort(kills.begin(), kills.end());
  // Both kill proofs may share one second's file name; whichever was written last stays.
  ASSERT_GE(kills.size(), 1u);
  for (const auto& k : kills) EXPECT_TRUE(k == "not json at all" || k == "null") << k;
  EXPECT_EQ(RegistryDevice().CurrentProof.HelperVersion, "1.2.4-r");
}

// A proof kept while the device is deactivated: each keeps its own change, whichever
// commits first.
TEST_F(ProofsService, AProofKeptDuringADeactivationRevertsNothing) {
  StartProofs();
  // Many rounds give the two changes a chance to commit in either order. Each round starts with an
  // activation, so that the deactivation has something to change, and uses its own version, so
  // that a proof left from an earlier round cannot pass.
  for (int round = 0; round < 40; ++round) {
    RegistryDevice().Activate(com::Sec{});
    ASSERT_TRUE(RegistryDevice().ActiveBilling);
    const std::string version = "round-" + std::to_string(round);
    std::thread deactivation([this] { RegistryDevice().Deactivate(com::Sec{}); });
    EXPECT_EQ(Proofs("POST", "/proofs/store/daily/" + G + "/" + D, T, ProofBody("", version)).Status, 200);
    // Both changes must be finished before the device is read, the deactivation through the join
    // and the proof through the wait that follows.
    deactivation.join();
    proofs_->WaitForBackgroundWork();

    const com::Device device = RegistryDevice();
    EXPECT_FALSE(device.ActiveBilling) << version;
    EXPECT_EQ(device.CurrentProof.HelperVersion, version);
    // Stops at the first round that went wrong, so one failure is not repeated for all the rounds
    // after it.
    if (device.ActiveBilling || device.CurrentProof.HelperVersion != version) break;
  }
  // The record file holds what the registry holds.
  com::Device stored;
  // Loads the device's file directly, past the registry, to see that the last round's result was
  // also written to disk. An Error that is set counts as true, so ASSERT_FALSE means the load
  // worked.
  ASSERT_FALSE(com::LoadFromCipheredJsonFile(stored, com::AccountRecordFilePath(com::AccTidOf(G), "devices", D).first,
                                             com::DurableCoder));
  EXPECT_FALSE(stored.ActiveBilling);
  EXPECT_EQ(stored.CurrentProof.HelperVersion, RegistryDevice().CurrentProof.HelperVersion);
}

TEST_F(ProofsService, StoreRefusals) {
  StartProofs();
  struct Case {
    std::string path, token;
    int status;
  };
  // The body is the same good proof every time, so only the path or the token can decide the
  // status. The first three categories decode to two dots, one dot, and a name with a backslash,
  // none of which is accepted as a folder name.
  for (const auto& c : std::vector<Case>{
           {"/proofs/store/%2E%2E/" + G + "/" + D, T, 412},
           {"/proofs/store/%2E/" + G + "/" + D, T, 412},
           {"/proofs/store/a%5Cb/" + G + "/" + D, T, 412},
           {"/proofs/store/daily/" + G + "/" + D, TN, 403},  // in the group, no right on the device
           {"/proofs/store/daily/" + G + "/" + D, "", 403},
           {"/proofs/store/daily/" + G + "/" + D, TI, 200},  // staff
       }) {
    EXPECT_EQ(Proofs("POST", c.path, c.token, ProofBody()).Status, c.status) << c.path << " " << c.token;
  }
  proofs_->WaitForBackgroundWork();
  // Only the staff member's daily proof was accepted, so no file may lie outside the daily folder.
  for (const auto& f : StoredProofs()) EXPECT_NE(f.find("/proofs/daily/"), std::string::npos) << f;
}

TEST_F(ProofsService, AProofPastItsCapIsRefusedAndNothingIsFiled) {
  StartProofs();
  // The text around the filler adds 15 bytes to the limit. It is well-formed JSON, so the refusal
  // can only come from its size.
  const std::string large = "{\"errors\":[\"" + std::string(ProofBodyLimit, 'x') + "\"]}";
  auto refused = Proofs("POST", "/proofs/store/daily/" + G + "/" + D, T, large);
  EXPECT_EQ(refused.Status, 400);
  EXPECT_NE(refused.Body.find("http: request body too large"), std::string::npos) << refused.Body.substr(0, 200);
  proofs_->WaitForBackgroundWork();
  EXPECT_TRUE(StoredProofs().empty());
}

// A body that breaks off half way.
class BrokenBody : public http::BodySource {
 public:
  // The first call hands out the seven bytes of an unfinished object and every later one fails, so
  // the reader has already taken in part of a proof when the error comes.
  Result<size_t> Read(char* buffer, size_t size) override {
    if (sent_) return {0, Error("unexpected EOF")};
    sent_ = true;
    const std::string start = R"({"gid":)";
    const size_t n = std::min(size, start.size());
    std::copy_n(start.data(), n, buffer);
    return {n, Error()};
  }

 private:
  bool sent_ = false;
};

TEST_F(ProofsService, UnreadableBodyIsRefusedAndNothingIsFiled) {
  StartProofs();
  http::Request r = http::Request::New("POST", "/proofs/store/daily/" + G + "/" + D);
  r.Header.Set("Authorization", T);
  // The request goes straight to the handler, without a connection that would supply the sender's
  // address, so it is set by hand.
  r.RemoteAddr = "127.0.0.1:5000";
  r.SetBodySource(std::make_unique<BrokenBody>());
  http::ResponseRecorder w;
  proofs_->ServeHTTP(w, r);
  proofs_->WaitForBackgroundWork();
  EXPECT_EQ(w.Code(), 400);
  EXPECT_NE(w.Body().find("unexpected EOF"), std::string::npos) << w.Body();
  EXPECT_TRUE(StoredProofs().empty());
  EXPECT_EQ(RegistryDevice().CurrentProof.HelperVersion, "");
}

TEST_F(ProofsService, FirstProofOfAGenericApplianceMailsTheLink) {
  // The link names the service by the address it was reached at: a TLS one.
  zelvoh::testing::TempDir certs;
  zelvoh::testing::writeCertificate(certs, "localhost");
  // The repository of the test starts without mail templates, so the two that the link mail needs
  // are copied from the source tree.
  fs::create_directories(repo_.path() / "dynamic/tpl/emails");
  for (auto name : {"autolink.txt", "autolink.html"}) {
    fs::copy_file(fs::path(ZELVOH_SOURCE_DIR) / "seed/repository/dynamic/tpl/emails" / name,
                  repo_.path() / "dynamic/tpl/emails" / name);
  }
  // The variables set below send the mail to this local server. They belong to the whole process
  // and are therefore removed at the end of the test.
  zelvoh::testing::SmtpCapture smtp;
  ::setenv("ZELVOH_SMTP_HOST", smtp.Address().c_str(), 1);
  ::setenv("ZELVOH_SUPPORT_EMAIL", "support@example.com", 1);
  ::setenv("ZELVOH_SUPPORT_PASSWORD", "pw", 1);
  Start();
  proofs_ = std::make_shared<ProofsHandler>(mx_);
  auto handler = proofs_;
  http::HttpServer tls;
  tls.Tls = true;
  // Port 0 lets the system choose a free port, which BoundPort reports once the server is
  // listening.
  tls.Port = 0;
  tls.Hosts = {"localhost"};
  tls.CertsFolder = certs.Path("");
  tls.RedirectPort = 0;
  std::thread serving([&] { tls.Serve([handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); }); });
  // Serve blocks in its own thread, so the test waits here until a port is bound, for at most 500
  // times 10 milliseconds, or five seconds.
  for (int i = 0; i < 500 && tls.BoundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto post = [&](const std::string& category, const std::string& flavour) {
    http::ClientRequest request;
    request.Method = "POST";
    request.Url = "https://localhost:" + std::to_string(tls.BoundPort()) + "/proofs/store/" + category + "/" + G + "/" + D;
    request.CaFile = certs.Path("localhost.crt");
    // The connection goes to localhost while the Host header names players.example. The link in
    // the mail is expected to carry the header's name.
    request.Header.Set("Host", "players.example");
    request.Header.Set("Authorization", T);
    request.Body = ProofBody(flavour);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    // The mail is sent after the answer, so without this wait the captured mails could be counted
    // too early.
    proofs_->WaitForBackgroundWork();
    return response.Status;
  };
  // The flavour is in capitals and has an ending after the country, and it must still count as
  // generic.
  EXPECT_EQ(post("start", "ZELVOOS-GENERIC-FR-x"), 200);
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"RCPT TO:<M@shop.example>"});
  EXPECT_NE(mails[0].Data.find("https://players.example/activate/auto-connect/" + G + "-M/"), std::string::npos)
      << mails[0].Data;
  // The device has a proof now: no second mail, whatever the flavour.
  EXPECT_EQ(post("daily", "zelvoos-generic-fr"), 200);
  EXPECT_EQ(smtp.Mails().size(), 1u);
  // Stopping makes Serve return, without which the join would wait forever.
  tls.Stop();
  serving.join();
  for (auto name : {"ZELVOH_SMTP_HOST", "ZELVOH_SUPPORT_EMAIL", "ZELVOH_SUPPORT_PASSWORD"}) ::unsetenv(name);
}

TEST_F(ProofsService, StaffListTheRecentProofsTabIndented) {
  StartProofs();
  for (const auto& category : {"daily", "kill"}) {
    ASSERT_EQ(Proofs("POST", std::string("/proofs/store/") + category + "/" + G + "/" + D, T, ProofBody()).Status,
              200);
  }
  proofs_->WaitForBackgroundWork();
  // The limit of 5 is above the two proofs stored, so both have to be listed.
  const std::string path = "/proofs/for/" + GD() + "/since/2/limited/to/5";
  auto listing = Proofs("GET", path, TI);
  EXPECT_EQ(listing.Status, 200);
  auto parsed = nlohmann::json::parse(listing.Body, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << listing.Body;
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["token"], "");
  // Checked on the raw text, since parsing drops the indentation. It also fixes gid as the first
  // field of an entry.
  EXPECT_EQ(listing.Body.rfind("[\n\t{\n\t\t\"gid\": ", 0), 0u) << listing.Body.substr(0, 40);
  // The first "gid" of a listing begins at position 7, after the brackets, newlines and tabs.
  // Searching from 10 skips it, so any match would be a second entry, which the limit of 1
  // forbids.
  EXPECT_EQ(Proofs("GET", "/proofs/for/" + GD() + "/since/x/limited/to/1", TI).Body.find("\"gid\"", 10),
            std::string::npos);
  EXPECT_EQ(Proofs("GET", path, T).Status, 403);
}

}  // namespace
}  // namespace zelvoh::fleets
