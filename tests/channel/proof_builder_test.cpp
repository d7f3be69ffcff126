// This installation's status report when the central service cannot be reached, and the
// machine facts it carries.
#include "channel/proof_builder.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "channel/flavour.h"
#include "channel/proof_figures.h"
#include "com/core/coder.h"
#include "com/core/hash_storage.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "http/router.h"
#include "http/support.h"
#include "support/temp_dir.h"
#include "support/refused_port.h"

namespace zelvoh::channel {
namespace {

// Builds status reports with CreateProof, first against a port that refuses connections and then
// against a stub service on loopback, and reads back what each failure or answer leaves in them.
// The stub's public fields choose its answers and record what it was asked. The repository path,
// the durable coder and the shared hash map storage belong to the whole process, so they are set
// before a report is built and put back afterwards. Disk, address and system facts are checked on
// the real machine, hence by relation or pattern where the values vary.
TEST(ProofBuilder, UnreachableCentralServiceIsWrittenIntoTheReport) {
  zelvoh::testing::TempDir repo;
  const std::string savedRepository = com::RepositoryPath;
  com::SetRepositoryPaths(repo.Path());
  repo.Write("a.bin", std::string(1500, 'a'));
  zelvoh::testing::RefusedPort refused;
  const std::string nowhere = refused.Url();
  // Both hosts are the refused address, so the main and the stocks speed tests fail alike. The
  // last argument is the download size, which ends the probe's URL: 0 gives /proofs/download/0.
  com::Proof proof = CreateProof(nowhere, nowhere, "tok", "0.s.g", "0.s.d", "0.s.m", "fr_FR", "kill", 0);
  // Put back before the checks, since the path is global and later tests would otherwise work in a
  // deleted directory.
  com::SetRepositoryPaths(savedRepository);

  EXPECT_EQ(proof.Category, "kill");
  EXPECT_EQ(proof.Gid, "0.s.g");
  EXPECT_EQ(proof.Token, "tok");
  EXPECT_EQ(proof.Ip, "");
  EXPECT_EQ(proof.ArchBits, 64);
  EXPECT_EQ(proof.MainProxyTrace.Url, nowhere + "/proofs/download/0");
  // A total of -1 marks a failed transfer; the trace still carries the URL that was tried.
  EXPECT_EQ(proof.MainProxyTrace.Total, -1);
  EXPECT_EQ(proof.StocksProxyTrace.Total, -1);
  EXPECT_EQ(proof.Repository.Path, repo.Path());
  EXPECT_EQ(proof.Repository.SizeInBytes, 1500);
  // 1500 bytes are 0.0000015 GB, which three decimals show as zero.
  EXPECT_EQ(proof.Repository.SizeInGB, "0.000 GB");
  EXPECT_EQ(proof.Repository.SynchronizationPercentage, -1);
  EXPECT_EQ(proof.Repository.ExpectedNumber, -1);
  EXPECT_EQ(proof.Disk.Name, repo.Path());
  // The address, both speed tests and the screen; the master index adds nothing.
  EXPECT_EQ(proof.Errors.size(), 4u);
  EXPECT_TRUE(RE2::FullMatch(proof.Date, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << proof.Date;
  EXPECT_FALSE(proof.HelperVersion.empty());
}

TEST(ProofBuilder, DiskStateAndMachineFacts) {
  zelvoh::testing::TempDir dir;
  auto [state, err] = StatDisk(dir.Path());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(state.Name, dir.Path());
  EXPECT_GE(state.All, state.Free);
  // Used is everything that is not free, so blocks held back from ordinary users would count in it
  // too.
  EXPECT_EQ(state.Used, state.All - state.Free);
  EXPECT_LE(state.FreePercentage, 100u);
  EXPECT_TRUE(StatDisk(dir.Path("missing/deeper")).second);

  com::DiskState bytes;
  bytes.All = 100'000'000'000;
  bytes.Used = 95'100'000'000;
  bytes.Free = 4'900'000'000;
  bytes.FreePercentage = 4;
  // A GB is 10^9 bytes here, not 2^30: 4'900'000'000 bytes give 4.9, printed with three decimals.
  // The percentage stays the whole number 4.
  com::GBDiskState gb = GBDiskStateOf(bytes);
  EXPECT_DOUBLE_EQ(gb.All, 100.0);
  EXPECT_DOUBLE_EQ(gb.Free, 4.9);
  EXPECT_EQ(gb.FreeInGbString(), "4.900");
  EXPECT_EQ(gb.FreePercentage, 4u);

  // A machine with no address to report passes, as the loop then has no turns.
  for (const auto& address : MacAddresses()) {
    EXPECT_TRUE(RE2::FullMatch(address, "[0-9a-f]{2}(:[0-9a-f]{2}){5}")) << address;
    // Bit 2 of the first octet marks a locally administered address, as virtual interfaces often
    // have. 02:... would fail here, while 00:... passes.
    EXPECT_EQ(std::stoi(address.substr(0, 2), nullptr, 16) & 2, 0) << address;
  }
  com::ProofSystem system = SystemDescription();
  EXPECT_EQ(system.OS, "linux");
  EXPECT_EQ(system.Platform, "unknown");
  EXPECT_GT(system.CPUs, 0);
  EXPECT_EQ(system.Hostname, HostName());
}

// A central service on loopback: its address probe, the master index of the device and
// the download probe. The probe and the index answer what the test sets.
class CentralStub {
 public:
  CentralStub() {
    router_.GET("/proofs/ip", [this](http::ResponseWriter& w, http::Request&, const http::Params&) {
      w.WriteHeader(ipStatus);
      w.Write(ipBody);
    });
    router_.GET("/stocks/player/hashmap/dependencies/:gdm",
                [this](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
                  seenAuthorization = r.Header.Get("Authorization");
                  // Keeps the joined device ids and the query, not the whole path, so that a test
                  // can check both at once. It stays empty as long as the index is not asked for.
                  seenPath = p.ByName("gdm") + "?" + r.RawQuery;
                  // An empty master stands for a service without an index and answers 500,
                  // whatever masterStatus says.
                  if (master.empty()) {
                    w.WriteHeader(500);
                    return;
                  }
                  w.WriteHeader(masterStatus);
                  w.Write(master);
                });
    router_.GET("/proofs/download/:Size", [](http::ResponseWriter& w, http::Request&, const http::Params& p) {
      // The body has exactly the number of bytes asked for in the URL, so a size that is not a
      // number would throw in stoul.
      w.Write(std::string(std::stoul(p.ByName("Size")), 'x'));
    });
    // Started last, once the routes are in place. The handlers hold this, so the stub must stay at
    // one address while the server lives.
    server_ = std::make_unique<http::testing::RunningServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); });
  }
  std::string Host() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  int ipStatus = 200;
  std::string ipBody = "203.0.113.7";
  std::string master;
  int masterStatus = 200;
  std::string seenAuthorization, seenPath;

 private:
  http::Router router_;
  // Declared after the router and the answer fields, hence destroyed before them: the handlers use
  // both.
  std::unique_ptr<http::testing::RunningServer> server_;
};

class ProofAgainstCentral : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRepository_ = com::RepositoryPath;
    savedDurable_ = com::DurableCoder;
    com::SetRepositoryPaths(repo_.Path());
    // A fresh random key for each test, so an index ciphered by one test can't be read with the
    // key of another.
    com::DurableCoder = com::NewRandomCoder().first;
  }
  void TearDown() override {
    // The storage set by a test would otherwise remain shared and give later reports a local index
    // that isn't theirs.
    com::SetSharedHashMapStorage(nullptr);
    com::SetRepositoryPaths(savedRepository_);
    com::DurableCoder = savedDurable_;
  }
  // One stub plays both the main and the stocks host, and each speed test downloads 5000 bytes.
  com::Proof Make() { return CreateProof(stub_.Host(), stub_.Host(), "tok", "0.s.g", "0.s.d", "0.s.m", "fr_FR", "daily", 5000); }

  zelvoh::testing::TempDir repo_;
  CentralStub stub_;

 private:
  std::string savedRepository_;
  com::Coder savedDurable_;
};

TEST_F(ProofAgainstCentral, RepositoryCountsAgainstTheDownloadedMaster) {
  // 200 files, 150 of them media; locally 10 are missing (4 media) and 5 differ (1 media).
  com::HashMap master, current;
  for (int i = 0; i < 200; i++) {
    const std::string path = i < 150 ? "media/" + std::to_string(i) + ".mp3" : "lists/" + std::to_string(i) + ".json";
    master.FilesHashes[path] = uint64_t(i + 1);
    current.FilesHashes[path] = uint64_t(i + 1);
  }
  for (int i : {0, 1, 2, 3, 150, 151, 152, 153, 154, 155}) current.FilesHashes.erase(i < 150 ? "media/" + std::to_string(i) + ".mp3" : "lists/" + std::to_string(i) + ".json");
  for (int i : {10, 160, 161, 162, 163}) {
    const std::string path = i < 150 ? "media/" + std::to_string(i) + ".mp3" : "lists/" + std::to_string(i) + ".json";
    // Master hashes run from 1 to 200, so 9999 differs from each of them.
    current.FilesHashes[path] = 9999;
  }
  com::SetSharedHashMapStorage(std::make_shared<com::HashMapStorage>("helper", current));
  auto [json, err] = com::CompactJson(master);
  ASSERT_FALSE(err);
  stub_.master = json;

  com::Proof proof = Make();
  EXPECT_EQ(stub_.seenAuthorization, "tok");
  // The group, device and member ids are joined by hyphens into the one path parameter.
  EXPECT_EQ(stub_.seenPath, "0.s.g-0.s.d-0.s.m?credentials=true");
  EXPECT_EQ(proof.Repository.ExpectedNumber, 200);
  // Counts the files that match the master, not those present: 200 - 10 missing - 5 different =
  // 185, although 190 exist locally.
  EXPECT_EQ(proof.Repository.NumberOfFiles, 185);
  // 185 of 200 is 92.5 %, cut to 92. For media, 150 - 4 - 1 = 145 of 150 is 96.7 %, cut to 96.
  // PercentSync takes the greater of the two.
  EXPECT_EQ(proof.Repository.SynchronizationPercentage, 92);
  EXPECT_EQ(proof.Repository.MediasSynchronizationPercentage, 96);
  EXPECT_EQ(PercentSync(proof), 96);
  EXPECT_EQ(proof.Ip, "203.0.113.7");
  EXPECT_EQ(proof.MainProxyTrace.Url, stub_.Host() + "/proofs/download/5000");
  EXPECT_GE(proof.MainProxyTrace.Total, 0);
  EXPECT_GE(proof.StocksProxyTrace.Total, 0);
  // The master is kept, ciphered, for the next report: a second one needs no download.
  stub_.master.clear();
  stub_.seenPath.clear();
  // The stub would now answer 500, so the same count can only come from the kept copy; the empty
  // seenPath confirms that no request was made.
  EXPECT_EQ(Make().Repository.NumberOfFiles, 185);
  EXPECT_EQ(stub_.seenPath, "");
}

TEST_F(ProofAgainstCentral, NoMasterIndexAndNoDownload) {
  // The stub's master is empty by default, so the index request gets a 500 while the address and
  // both speed tests succeed.
  com::Proof proof = Make();
  EXPECT_EQ(proof.Repository.ExpectedNumber, -1);
  EXPECT_EQ(proof.Repository.NumberOfFiles, -1);
  EXPECT_EQ(proof.Repository.SynchronizationPercentage, -1);
  EXPECT_EQ(proof.Repository.MediasSynchronizationPercentage, -1);
  EXPECT_EQ(PercentSync(proof), -1);
  EXPECT_EQ(PercentSyncString(proof, "en_US"), "Not Available");
  EXPECT_TRUE(SynchronizationAlert(proof));
  // Only the screen: the failed master index writes no error.
  ASSERT_EQ(proof.Errors.size(), 1u);
}

TEST_F(ProofAgainstCentral, OnlyAnIndexAnsweredWithSuccessIsKept) {
  // Error answers with JSON bodies (which read as an empty index), and a 200 that is no index.
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{403, R"({"error":"unknown device"})"}, Case{500, R"({"files":{}})"},
                        Case{404, "{}"}, Case{200, "<html>maintenance</html>"}}) {
    stub_.masterStatus = c.status;
    stub_.master = c.body;
    com::Proof proof = Make();
    EXPECT_EQ(proof.Repository.ExpectedNumber, -1) << c.status << " " << c.body;
    EXPECT_EQ(PercentSync(proof), -1) << c.status << " " << c.body;
    // Checked in each turn because the cases share one repository: an index kept from one case
    // would be used by the next and hide its answer.
    EXPECT_FALSE(std::filesystem::exists(repo_.Path() + "/.master-hashmap.json")) << c.status << " " << c.body;
  }
  // Then the service answers with its success status: the index counts and is kept.
  com::HashMap master;
  master.FilesHashes["media/a.mp3"] = 1;
  // 201 rather than 200, so success is not tied to a single code.
  stub_.masterStatus = 201;
  stub_.master = com::CompactJson(master).first;
  EXPECT_EQ(Make().Repository.ExpectedNumber, 1);
  EXPECT_TRUE(std::filesystem::exists(repo_.Path() + "/.master-hashmap.json"));
}

TEST_F(ProofAgainstCentral, PublicAddressOnlyFromASuccessfulAddressAnswer) {
  struct Case {
    int status;
    std::string body, want;
  };
  // Status and body must both be right: a proper address sent with 500 is refused, and so is a
  // page or an empty body sent with 200. IPv4 and IPv6 are both accepted.
  for (const auto& c : std::vector<Case>{{200, "203.0.113.7", "203.0.113.7"},
                                         {200, "2001:db8::7", "2001:db8::7"},
                                         {500, "203.0.113.7", ""},
                                         {500, "Internal Server Error", ""},
                                         {200, "<html>proxy</html>", ""},
                                         {200, "", ""}}) {
    stub_.ipStatus = c.status;
    stub_.ipBody = c.body;
    auto [ip, err] = PublicAddress(stub_.Host());
    EXPECT_EQ(ip, c.want) << c.status << " " << c.body;
    EXPECT_EQ(bool(err), c.want.empty()) << c.status << " " << c.body;
  }
  stub_.ipStatus = 500;
  com::Proof proof = Make();
  EXPECT_EQ(proof.Ip, "");
  // The screen's error is there as in the other reports and comes first, which puts the address
  // error at index 1. The assertion stops the test before that index is read from a shorter list.
  ASSERT_EQ(proof.Errors.size(), 2u);
  EXPECT_NE(proof.Errors[1].find("/proofs/ip: status 500"), std::string::npos) << proof.Errors[1];
}

}  // namespace
}  // namespace zelvoh::channel
