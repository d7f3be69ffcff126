// The sample estate of a first run: written by its tool on a fresh repository, then served
// by the helper binary off-line, signed in to with curl and asked as a player would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "com/core/file_system.h"

#include "support/helper_process.h"
#include "support/relative_layout.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace fs = std::filesystem;
using zelvoh::testing::AppBinary;
using zelvoh::testing::CurlStatus;
using zelvoh::testing::FreePort;
using zelvoh::testing::HelperProcess;
using zelvoh::testing::PrintedValue;
using zelvoh::testing::ProgramRun;
using zelvoh::testing::RelativeLayout;
using zelvoh::testing::RunProgram;
using zelvoh::testing::TempDir;

namespace {


// Every file and folder below root with its size and modification time.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto time = fs::last_write_time(entry.path()).time_since_epoch().count();
    const auto size = entry.is_regular_file() ? fs::file_size(entry.path()) : 0;
    tree[fs::relative(entry.path(), root).string()] = std::to_string(size) + " " + std::to_string(time);
  }
  return tree;
}

struct SampleLayout {
  TempDir tmp;
  fs::path conf = tmp.path() / "conf";
  fs::path repo = tmp.path() / "repository";
  fs::path token = tmp.path() / "player-token";
  uint16_t port = FreePort();
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env = {{"ZELVOH_SHARED_DURABLE_CODER", std::string(88, 'c')},
                                            {"HOME", tmp.path().string()}};

  // The files a fresh repository gets from the run command (the page templates); the
  // script's exit status.
  int Seed() const {
    return RunProgram({"/bin/bash", std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh", repo.string()})
        .status;
  }
  ProgramRun Tool() const {
    return RunProgram({AppBinary("sample_estate"), "-repository", repo.string(), "-conf", conf.string(),
                       "-token-file", token.string(), "-address", address},
                      env);
  }
};

// curl with a cookie jar, the status code on a last line of its own.
ProgramRun Curl(const fs::path& jar, std::vector<std::string> args) {
  std::vector<std::string> full = {"/usr/bin/curl", "-s", "-b", jar.string(), "-c", jar.string(), "-w", "\n%{http_code}"};
  full.insert(full.end(), args.begin(), args.end());
  return RunProgram(full);
}

// The helper binary over the sample, served once "/version" answers (it listens before
// its start-up reads the repository).
struct ServedSample {
  HelperProcess helper;
  ServedSample(const SampleLayout& l)
      : helper({zelvoh::testing::ZelvohBinary(), "-conf", l.conf.string(), "-repository", l.repo.string(), "-port",
                std::to_string(l.port), "-hosts", "127.0.0.1,localhost", "-off-line"},
               l.env) {}
  bool Serving(const SampleLayout& l) {
    if (!helper.WaitFor("HTTP server is listening")) return false;
    for (int i = 0; i < 600; i++) {
      if (CurlStatus(RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "\n%{http_code}", "-m", "60",
                               l.address + "/version"})) == "200")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ends the helper with its kill word; its whole standard error is then in helper.err.
  void Stop() {
    if (stopped) return;
    stopped = true;
    helper.Send("SHUKBP\n");
    EXPECT_EQ(helper.Wait(), 1);
  }
  ~ServedSample() { Stop(); }
  bool stopped = false;
};

// The four digits of a printed link, as its page's form sends them.
std::string DigitsOf(const std::string& link) {
  std::smatch digits;
  if (!std::regex_search(link, digits, std::regex("&d1=(\\d)&d2=(\\d)&d3=(\\d)&d4=(\\d)&"))) return "";
  return "d1=" + digits[1].str() + "&d2=" + digits[2].str() + "&d3=" + digits[3].str() + "&d4=" + digits[4].str();
}

// Signs in with the link into the jar; the administrator's page when it worked.
ProgramRun SignIn(const fs::path& jar, const std::string& link) {
  return Curl(jar, {"-L", "-d", DigitsOf(link), link});
}

// The ids the tool's printed link and player request name, and the player's bearer
// header read from its token file; empty ids when the output names none.
struct PrintedEstate {
  std::string gid, mid, did, bearer;
  PrintedEstate(const std::string& out, const fs::path& tokenFile) {
    std::smatch ids;
    const std::string link = PrintedValue(out, "sign-in link");
    const std::string request = PrintedValue(out, "player request");
    if (std::regex_search(link, ids, std::regex("/auto-connect/([^/]+)-([^/-]+)/"))) {
      gid = ids[1].str();
      mid = ids[2].str();
    }
    if (std::regex_search(request, ids, std::regex("/fleets/hello/([^/]+)-([^/-]+)/speaking"))) did = ids[2].str();
    const std::string token = zelvoh::testing::ReadRaw(tokenFile);
    bearer = "Authorization: Bearer " + token.substr(0, token.find_last_not_of("\n") + 1);
  }
  bool Named() const { return !gid.empty() && !mid.empty() && !did.empty(); }
};

TEST(SampleEstate, ServedOffLineItsLinkSignsInItsTokenPlaysAndASecondRunChangesNothing) {
  SampleLayout l;
  ASSERT_EQ(l.Seed(), 0);
  ProgramRun made = l.Tool();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string link = PrintedValue(made.out, "sign-in link");
  const std::string request = PrintedValue(made.out, "player request");
  ASSERT_EQ(PrintedValue(made.out, "member pages"), l.address + "/e/u") << made.out;
  ASSERT_EQ(PrintedValue(made.out, "player token"), l.token.string()) << made.out;
  ASSERT_EQ(link.rfind(l.address + "/activate/auto-connect/", 0), 0u) << made.out;
  // The token file is its owner's alone, and no key or token is printed.
  EXPECT_EQ(fs::status(l.token).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string token = zelvoh::testing::ReadRaw(l.token);
  ASSERT_GT(token.size(), 64u);
  EXPECT_EQ(made.out.find(token.substr(0, 64)), std::string::npos);
  // The configuration folder's defaults: the shipped translations' locales, the system's zones.
  const auto locales = nlohmann::json::parse(zelvoh::testing::ReadRaw(l.conf / "locales.json"));
  for (const char* locale : {"en_US", "fr_FR", "it_IT", "es_ES"}) EXPECT_TRUE(locales.contains(locale)) << locales;
  const auto zones = nlohmann::json::parse(zelvoh::testing::ReadRaw(l.conf / "timezones.json"));
  ASSERT_TRUE(zones.is_array());
  for (const char* zone : {"Europe/Paris", "America/New_York", "UTC"})
    EXPECT_NE(std::find(zones.begin(), zones.end(), zone), zones.end()) << zone;
  EXPECT_EQ(std::find(zones.begin(), zones.end(), "localtime"), zones.end());
  // Ids of the printed lines: the administrator's gid-mid and the player's gid-did.
  std::smatch ids;
  ASSERT_TRUE(std::regex_search(link, ids, std::regex("/auto-connect/([^/]+)-([^/-]+)/")));
  const std::string gid = ids[1].str(), mid = ids[2].str();
  ASSERT_TRUE(std::regex_search(request, ids, std::regex("/fleets/hello/([^/]+)-([^/-]+)/speaking")));
  ASSERT_EQ(ids[1].str(), gid);
  const std::string did = ids[2].str();

  std::string secondLink;
  {
    ServedSample served(l);
    ASSERT_TRUE(served.Serving(l)) << served.helper.err;

    // The link's page shows its four digits; sending them, as its form does, signs in and
    // leads to the administrator's page.
    const fs::path jar = l.tmp.path() / "cookies";
    ProgramRun page = Curl(jar, {link});
    ASSERT_EQ(CurlStatus(page), "200") << page.out;
    std::smatch digits;
    ASSERT_TRUE(std::regex_search(link, digits, std::regex("&d1=(\\d)&d2=(\\d)&d3=(\\d)&d4=(\\d)&"))) << link;
    for (int d = 1; d <= 4; d++) {
      EXPECT_NE(page.out.find("name=\"d" + std::to_string(d) + "\" value=\"" + digits[d].str() + "\""),
                std::string::npos)
          << page.out;
    }
    // Wrong digits do not sign in.
    const std::string wrong = digits[1].str() == "0" ? "1" : "0";
    ProgramRun refused = Curl(l.tmp.path() / "other-cookies",
                              {"-L", "-d", "d1=" + wrong + DigitsOf(link).substr(4), link});
    EXPECT_EQ(refused.out.find("Camille Sample"), std::string::npos) << refused.out;
    ProgramRun signedIn = SignIn(jar, link);
    EXPECT_EQ(CurlStatus(signedIn), "200") << signedIn.out;
    EXPECT_NE(signedIn.out.find("Camille Sample"), std::string::npos) << signedIn.out;
    EXPECT_NE(signedIn.out.find("Sample player"), std::string::npos) << signedIn.out;

    // The printed player request, run as printed: the hello answers with the list's tracks.
    ProgramRun played = RunProgram({"/bin/bash", "-c", request + " -s -w '\\n%{http_code}'"});
    EXPECT_EQ(CurlStatus(played), "201") << played.out << played.err;
    std::vector<std::string> tracks;
    const std::regex queued("\"/sample/n/([a-z-]+)\\.mp3\"");
    for (auto it = std::sregex_iterator(played.out.begin(), played.out.end(), queued); it != std::sregex_iterator(); ++it)
      tracks.push_back((*it)[1].str());
    ASSERT_EQ(tracks.size(), 3u) << played.out;

    // Each queued track's media is audio that ffprobe reads, each cover a JPEG, and the
    // device's hash map holds the hash of what is served.
    const std::string bearer = "Authorization: Bearer " + token.substr(0, token.find_last_not_of("\n") + 1);
    ProgramRun hashes =
        Curl(jar, {"-H", bearer, l.address + "/stocks/player/hashmap/dependencies/" + gid + "-" + did + "-" + mid});
    ASSERT_EQ(CurlStatus(hashes), "201") << hashes.out;
    const auto index = nlohmann::json::parse(hashes.out.substr(0, hashes.out.rfind('\n')));
    // Every file the player needs is in the repository, the default artwork among them.
    EXPECT_TRUE(index.value("errors", nlohmann::json::object()).empty()) << hashes.out;
    const std::string defaultArtwork = "/stocks/artworks/_default/x/missing-artwork.png";
    ASSERT_TRUE(index["FilesHashes"].contains(defaultArtwork)) << hashes.out;
    // A track without a cover is shown the default artwork: a PNG, the one the map hashes.
    const fs::path fallback = l.tmp.path() / "fallback.png";
    ProgramRun uncovered = Curl(jar, {"-o", fallback.string(), l.address + "/stocks/artwork/sample/n/no-such-track"});
    ASSERT_EQ(CurlStatus(uncovered), "200") << uncovered.out;
    const std::string picture = zelvoh::testing::ReadRaw(fallback);
    EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(index["FilesHashes"][defaultArtwork].get<uint64_t>(), XXH64(picture.data(), picture.size(), 0));
    for (const auto& track : tracks) {
      const fs::path audio = l.tmp.path() / (track + ".mp3");
      ProgramRun media = Curl(jar, {"-o", audio.string(), l.address + "/stocks/media/sample/n/" + track + ".mp3"});
      ASSERT_EQ(CurlStatus(media), "200") << track << media.out;
      ProgramRun probed = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                      "-of", "csv=p=0", audio.string()});
      EXPECT_EQ(probed.status, 0) << probed.err;
      EXPECT_NE(probed.out.find("mp3,audio"), std::string::npos) << probed.out;
      const std::string bytes = zelvoh::testing::ReadRaw(audio);
      const std::string stored = "/stocks/catalogs/sample/n/" + track + ".mp3";
      ASSERT_TRUE(index["FilesHashes"].contains(stored)) << hashes.out;
      EXPECT_EQ(index["FilesHashes"][stored].get<uint64_t>(), XXH64(bytes.data(), bytes.size(), 0)) << stored;

      const fs::path cover = l.tmp.path() / (track + ".jpg");
      ProgramRun artwork = Curl(jar, {"-o", cover.string(), l.address + "/stocks/artwork/sample/n/" + track});
      ASSERT_EQ(CurlStatus(artwork), "200") << track << artwork.out;
      EXPECT_EQ(zelvoh::testing::ReadRaw(cover).substr(0, 3), "\xFF\xD8\xFF") << track;
    }

    // The site's page and its Save: the stored locale is one the configuration knows, and
    // so is a zone of the system's database; a locale it does not know is refused.
    ProgramRun history = Curl(jar, {l.address + "/e/u/histories/" + gid + "-" + did + "-" + mid});
    ASSERT_EQ(CurlStatus(history), "200") << history.out;
    EXPECT_NE(history.out.find("no readings yet"), std::string::npos) << history.out;
    std::smatch site;
    ASSERT_TRUE(std::regex_search(history.out, site, std::regex("data-eid=\"([^\"]+)\""))) << history.out;
    const std::string eid = site[1].str();
    EXPECT_EQ(CurlStatus(Curl(jar, {l.address + "/e/e/edit/" + gid + "-" + mid + "/" + eid})), "200");
    auto save = [&](const std::string& locale) {
      const std::string body = nlohmann::json{{"eid", eid}, {"name", "Sample shop"}, {"city", "Lyon"},
                                              {"locale", locale}, {"applianceTimezone", "Europe/Paris"}}
                                   .dump();
      return Curl(jar, {"-X", "PUT", "-H", "Content-Type: application/json", "-d", body,
                        l.address + "/authorities/ensemble/" + gid + "/" + eid});
    };
    ProgramRun saved = save("en_US");
    EXPECT_EQ(CurlStatus(saved), "201") << saved.out;
    ProgramRun unknown = save("xx_XX");
    EXPECT_EQ(CurlStatus(unknown), "417") << unknown.out;
    EXPECT_NE(unknown.out.find("Invalid Locale xx_XX"), std::string::npos) << unknown.out;

    // The sample list is the administrator's to edit.
    ProgramRun lists = Curl(jar, {l.address + "/e/ls/edit"});
    EXPECT_EQ(CurlStatus(lists), "200");
    EXPECT_NE(lists.out.find("Sample tones"), std::string::npos) << lists.out;
    ProgramRun list = Curl(jar, {l.address + "/e/l/edit/0.sample.tones"});
    EXPECT_EQ(CurlStatus(list), "200") << list.out;
    EXPECT_NE(list.out.find("Morning tone"), std::string::npos) << list.out;

    // The link worked once: the sign-in drew the administrator a new key.
    ProgramRun again = SignIn(l.tmp.path() / "late-cookies", link);
    EXPECT_EQ(again.out.find("Camille Sample"), std::string::npos) << again.out;

    // The estate is whole: none of the off-line checks blocked (member, group, configuration,
    // program, list and its normalized media).
    served.Stop();
    EXPECT_NE(served.helper.err.find("## preflight"), std::string::npos) << served.helper.err;
    EXPECT_EQ(served.helper.err.find("OFFLINE"), std::string::npos) << served.helper.err;
    EXPECT_EQ(served.helper.err.find("Major SubHashMapFor error"), std::string::npos) << served.helper.err;
  }

  // A second run leaves the repository, the configuration folder and the token as they
  // are, and prints a fresh link that signs in.
  const auto repoBefore = TreeOf(l.repo), confBefore = TreeOf(l.conf);
  ProgramRun rerun = l.Tool();
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  secondLink = PrintedValue(rerun.out, "sign-in link");
  EXPECT_EQ(secondLink.rfind(l.address + "/activate/auto-connect/" + gid + "-" + mid + "/", 0), 0u) << rerun.out;
  EXPECT_NE(secondLink, link);
  EXPECT_EQ(PrintedValue(rerun.out, "player request"), request) << rerun.out;
  EXPECT_EQ(PrintedValue(rerun.out, "member pages"), l.address + "/e/u") << rerun.out;
  EXPECT_EQ(TreeOf(l.repo), repoBefore);
  EXPECT_EQ(TreeOf(l.conf), confBefore);
  EXPECT_EQ(zelvoh::testing::ReadRaw(l.token), token);

  ServedSample served(l);
  ASSERT_TRUE(served.Serving(l)) << served.helper.err;
  ProgramRun signedIn = SignIn(l.tmp.path() / "second-cookies", secondLink);
  EXPECT_EQ(CurlStatus(signedIn), "200") << signedIn.out;
  EXPECT_NE(signedIn.out.find("Camille Sample"), std::string::npos) << signedIn.out;
}

// The sample's media and covers are stored by the program's upload code in the form the
// helper keeps them: the off-line helper (which takes no upload itself) serves them in
// plain, each with the hash its device's hash map gives, while the files at rest are
// sealed; and the hash map names no folder of the machine.
TEST(SampleEstate, TheOffLineHelperServesTheUploadedSampleMediaKeptSealed) {
  SampleLayout l;
  ASSERT_EQ(l.Seed(), 0);
  ProgramRun made = l.Tool();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const PrintedEstate printed(made.out, l.token);
  ASSERT_TRUE(printed.Named()) << made.out;
  const std::string &gid = printed.gid, &mid = printed.mid, &did = printed.did, &bearer = printed.bearer;
  const fs::path jar = l.tmp.path() / "cookies";

  ServedSample served(l);
  ASSERT_TRUE(served.Serving(l)) << served.helper.err;
  // Off-line the repository routes are disabled: an upload stores nothing.
  const fs::path upload = l.tmp.path() / "upload.mp3";
  { std::ofstream(upload) << "ID3"; }
  ProgramRun refused = Curl(jar, {"-H", bearer, "-F", "uploadFile=@" + upload.string(),
                                  l.address + "/repository/write/stocks/catalogs/sample/o/extra.mp3"});
  EXPECT_EQ(CurlStatus(refused), "410") << refused.out;

  ProgramRun hashes =
      Curl(jar, {"-H", bearer, l.address + "/stocks/player/hashmap/dependencies/" + gid + "-" + did + "-" + mid});
  ASSERT_EQ(CurlStatus(hashes), "201") << hashes.out;
  const std::string answered = hashes.out.substr(0, hashes.out.rfind('\n'));
  const auto index = nlohmann::json::parse(answered);
  EXPECT_EQ(index["RootPath"], "/");
  EXPECT_EQ(answered.find(l.repo.string()), std::string::npos) << answered;
  EXPECT_EQ(answered.find(l.tmp.path().string()), std::string::npos) << answered;

  // Each served media and cover, against its hash and its file at rest.
  int checked = 0;
  for (const auto& [path, hash] : index["FilesHashes"].items()) {
    std::smatch parts;
    std::string route;
    if (std::regex_match(path, parts, std::regex("/stocks/catalogs/sample/n/([a-z-]+\\.mp3)"))) {
      route = "/stocks/media/sample/n/" + parts[1].str();
    } else if (std::regex_match(path, parts, std::regex("/stocks/artworks/sample/x/([a-z-]+)\\.jpg"))) {
      route = "/stocks/artwork/sample/n/" + parts[1].str();
    } else {
      continue;
    }
    const fs::path fetched = l.tmp.path() / "fetched";
    ProgramRun got = Curl(jar, {"-H", bearer, "-o", fetched.string(), l.address + route});
    ASSERT_EQ(CurlStatus(got), "200") << route << got.out;
    const std::string plain = zelvoh::testing::ReadRaw(fetched);
    EXPECT_EQ(hash.get<uint64_t>(), XXH64(plain.data(), plain.size(), 0)) << path;
    fs::path stored = l.repo;
    for (const auto& segment : fs::path(path.substr(1))) stored /= zelvoh::com::ScrambleName(segment.string());
    ASSERT_TRUE(fs::exists(stored)) << path;
    const std::string atRest = zelvoh::testing::ReadRaw(stored);
    EXPECT_NE(atRest, plain) << path;
    EXPECT_EQ(atRest.size(), plain.size() + 16) << path;  // sealed: the tag follows the ciphertext
    checked++;
  }
  EXPECT_EQ(checked, 6) << answered;
}

// A token file that does not open for the estate's administrator is written again, a
// token that does is kept; and a repository that lost its default artwork gets it back,
// sealed and in the saved index, so that the player's hash map is whole without hashing.
TEST(SampleEstate, AStaleTokenFileAndAMissingDefaultArtworkAreWrittenAgain) {
  SampleLayout l;
  ASSERT_EQ(l.Seed(), 0);
  ProgramRun made = l.Tool();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string sampleToken = zelvoh::testing::ReadRaw(l.token);

  // Another estate's token: sealed with the same shared key set, naming another member.
  SampleLayout other;
  ASSERT_EQ(other.Seed(), 0);
  ASSERT_EQ(other.Tool().status, 0);
  const std::string otherToken = zelvoh::testing::ReadRaw(other.token);
  ASSERT_NE(otherToken, sampleToken);

  const std::string stales[] = {"", "\n", "not a token\n", otherToken, otherToken.substr(0, otherToken.size() / 2)};
  for (const std::string& stale : stales) {
    { std::ofstream(l.token, std::ios::trunc) << stale; }
    ProgramRun rerun = l.Tool();
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    const std::string written = zelvoh::testing::ReadRaw(l.token);
    EXPECT_NE(written, stale);
    EXPECT_GT(written.size(), 64u) << stale;
    EXPECT_EQ(fs::status(l.token).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string token = zelvoh::testing::ReadRaw(l.token);
  ASSERT_EQ(l.Tool().status, 0);
  EXPECT_EQ(zelvoh::testing::ReadRaw(l.token), token);

  // The default artwork, as the helper stores it: sealed at rest.
  fs::path artwork = l.repo;
  for (const char* segment : {"stocks", "artworks", "_default", "x", "missing-artwork.png"}) {
    artwork /= zelvoh::com::ScrambleName(segment);
  }
  ASSERT_TRUE(fs::exists(artwork));
  const std::string atRest = zelvoh::testing::ReadRaw(artwork);
  EXPECT_NE(atRest.substr(0, 4), "\x89PNG");
  fs::remove(artwork);
  ProgramRun restored = l.Tool();
  ASSERT_EQ(restored.status, 0) << restored.err;
  ASSERT_TRUE(fs::exists(artwork)) << restored.out;

  ServedSample served(l);
  ASSERT_TRUE(served.Serving(l)) << served.helper.err;
  // The rewritten token opens for the estate: the printed request plays.
  ProgramRun played = RunProgram({"/bin/bash", "-c", PrintedValue(restored.out, "player request") + " -s -w '\\n%{http_code}'"});
  EXPECT_EQ(CurlStatus(played), "201") << played.out << played.err;
  const PrintedEstate printed(restored.out, l.token);
  ASSERT_TRUE(printed.Named()) << restored.out;
  ProgramRun hashes =
      Curl(l.tmp.path() / "cookies", {"-H", printed.bearer, l.address + "/stocks/player/hashmap/dependencies/" +
                                                                printed.gid + "-" + printed.did + "-" + printed.mid});
  ASSERT_EQ(CurlStatus(hashes), "201") << hashes.out;
  const auto index = nlohmann::json::parse(hashes.out.substr(0, hashes.out.rfind('\n')));
  EXPECT_TRUE(index.value("errors", nlohmann::json::object()).empty()) << hashes.out;
  EXPECT_TRUE(index["FilesHashes"].contains("/stocks/artworks/_default/x/missing-artwork.png")) << hashes.out;
  served.Stop();
  EXPECT_EQ(served.helper.err.find("SubHashMapFor"), std::string::npos) << served.helper.err;
}

// The stored path of a repository file, under the helper's names.
fs::path StoredPath(const fs::path& repo, const std::string& path) {
  fs::path stored = repo;
  for (const auto& segment : fs::path(path.substr(1))) stored /= zelvoh::com::ScrambleName(segment.string());
  return stored;
}

// A repository that lacks the default artwork (made by the seed step alone, or that lost
// it) gets it from the helper at its start, sealed and indexed: the player's hash map is
// whole and the helper logs no hash-map error.
TEST(SampleEstate, TheHelperWritesTheDefaultArtworkARepositoryLacks) {
  const std::string defaultArtwork = "/stocks/artworks/_default/x/missing-artwork.png";
  {
    SampleLayout seeded;
    ASSERT_EQ(seeded.Seed(), 0);
    ASSERT_FALSE(fs::exists(StoredPath(seeded.repo, defaultArtwork)));
    ServedSample served(seeded);
    ASSERT_TRUE(served.Serving(seeded)) << served.helper.err;
    served.Stop();
    const std::string atRest = zelvoh::testing::ReadRaw(StoredPath(seeded.repo, defaultArtwork));
    ASSERT_FALSE(atRest.empty()) << served.helper.err;
    EXPECT_NE(atRest.substr(0, 4), "\x89PNG");
  }

  SampleLayout l;
  ASSERT_EQ(l.Seed(), 0);
  ProgramRun made = l.Tool();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_TRUE(fs::remove(StoredPath(l.repo, defaultArtwork)));
  const PrintedEstate printed(made.out, l.token);
  ASSERT_TRUE(printed.Named()) << made.out;
  const std::string &gid = printed.gid, &mid = printed.mid, &did = printed.did, &bearer = printed.bearer;
  const fs::path jar = l.tmp.path() / "cookies";

  ServedSample served(l);
  ASSERT_TRUE(served.Serving(l)) << served.helper.err;
  ProgramRun hashes =
      Curl(jar, {"-H", bearer, l.address + "/stocks/player/hashmap/dependencies/" + gid + "-" + did + "-" + mid});
  ASSERT_EQ(CurlStatus(hashes), "201") << hashes.out;
  const auto index = nlohmann::json::parse(hashes.out.substr(0, hashes.out.rfind('\n')));
  EXPECT_TRUE(index.value("errors", nlohmann::json::object()).empty()) << hashes.out;
  ASSERT_TRUE(index["FilesHashes"].contains(defaultArtwork)) << hashes.out;
  // Served in plain, a PNG whose hash the map gives; sealed at rest.
  const fs::path fallback = l.tmp.path() / "fallback.png";
  ProgramRun uncovered = Curl(jar, {"-o", fallback.string(), l.address + "/stocks/artwork/sample/n/no-such-track"});
  ASSERT_EQ(CurlStatus(uncovered), "200") << uncovered.out;
  const std::string picture = zelvoh::testing::ReadRaw(fallback);
  EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(index["FilesHashes"][defaultArtwork].get<uint64_t>(), XXH64(picture.data(), picture.size(), 0));
  const std::string atRest = zelvoh::testing::ReadRaw(StoredPath(l.repo, defaultArtwork));
  EXPECT_NE(atRest, picture);
  EXPECT_EQ(atRest.size(), picture.size() + 16);
  served.Stop();
  EXPECT_EQ(served.helper.err.find("SubHashMapFor"), std::string::npos) << served.helper.err;
}

// A repository whose accounts are not the sample's is left alone, and so is its
// configuration folder's own locales file.
TEST(SampleEstate, OtherAccountsAreLeftAlone) {
  SampleLayout l;
  ASSERT_EQ(l.Seed(), 0);
  ProgramRun first = l.Tool();
  ASSERT_EQ(first.status, 0) << first.err;
  fs::rename(l.repo / zelvoh::com::ScrambleName("authorities") / zelvoh::com::ScrambleName("accounts") /
                 zelvoh::com::ScrambleName("0.sample"),
             l.repo / zelvoh::com::ScrambleName("authorities") / zelvoh::com::ScrambleName("accounts") /
                 zelvoh::com::ScrambleName("0.other"));
  {
    std::ofstream own(l.conf / "locales.json");
    own << R"({"de_DE": "Deutsch"})";
  }
  ProgramRun other = l.Tool();
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out.find("already holds accounts"), std::string::npos) << other.out;
  EXPECT_EQ(PrintedValue(other.out, "sign-in link"), "") << other.out;
  EXPECT_EQ(zelvoh::testing::ReadRaw(l.conf / "locales.json"), R"({"de_DE": "Deutsch"})");
}

TEST(SampleEstate, WithoutTheSharedKeySetOrItsFoldersItStops) {
  SampleLayout l;
  ProgramRun usage = RunProgram({AppBinary("sample_estate"), "-repository", l.repo.string()}, l.env);
  EXPECT_EQ(usage.status, 2);
  ProgramRun keyless = RunProgram({AppBinary("sample_estate"), "-repository", l.repo.string(), "-conf",
                                   l.conf.string(), "-token-file", l.token.string()},
                                  {{"ZELVOH_SHARED_DURABLE_CODER", ""}, {"ZELVOH_SETTINGS", ""}});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(keyless.err.find("SHARED_DURABLE_CODER"), std::string::npos) << keyless.err;
  EXPECT_FALSE(fs::exists(l.repo));
  EXPECT_FALSE(fs::exists(l.token));
}

// Repository and configuration folders given as a person types them: the tool writes
// there and the helper serves a program whose declarations are in an included file.

// The printed player request, run as printed, once the helper answers.
ProgramRun Hello(const std::string& request) {
  ProgramRun played;
  for (int i = 0; i < 100; i++) {
    played = RunProgram({"/bin/bash", "-c", request + " -s -w '\\n%{http_code}'"});
    if (CurlStatus(played) != "000") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return played;
}

TEST(SampleEstate, IncludesAndStoredNamesWorkUnderARepositoryGivenRelatively) {
  RelativeLayout l;
  ASSERT_EQ(RunProgram({"/bin/bash", std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh",
                        l.repo.string()})
                .status,
            0);
  ProgramRun made = RunProgram({AppBinary("sample_estate"), "-repository", "var/repository", "-conf", "var/conf",
                                "-token-file", l.token.string(), "-address", l.address},
                               l.env, "", l.work);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // The tool wrote where the helper reads: below the working folder, not anywhere else.
  EXPECT_TRUE(fs::exists(l.tmp.path() / "var" / "conf" / ".coder"));
  const std::string request = PrintedValue(made.out, "player request");
  ASSERT_FALSE(request.empty()) << made.out;

  // The program's declarations move to a file it includes.
  auto [program, readErr] = l.stored.ReadFile(l.programs + "shop.grid");
  ASSERT_FALSE(readErr) << readErr.Text();
  const size_t channel = program.find("#channel:");
  ASSERT_NE(channel, std::string::npos) << program;
  l.WriteProgram("extra.grid", program.substr(0, channel));
  l.WriteProgram("shop.grid", "include extra.grid\n" + program.substr(channel));
  {
    HelperProcess helper(l.HelperArgs(), l.env, l.work);
    ASSERT_TRUE(helper.WaitFor("HTTP server is listening")) << helper.err;
    EXPECT_EQ(helper.err.find("OFFLINE"), std::string::npos) << helper.err;
    ProgramRun played = Hello(request);
    EXPECT_EQ(CurlStatus(played), "201") << played.out << played.err;
    EXPECT_EQ(played.out.find("not found"), std::string::npos) << played.out;
    helper.Send("SHUKBP\n");
    EXPECT_EQ(helper.Wait(), 1);
  }

  // A main file that includes itself is read once: the include line is refused as
  // circular, and its declarations are not met twice.
  l.WriteProgram("shop.grid", program + "include shop.grid\n");
  HelperProcess helper(l.HelperArgs(), l.env, l.work);
  ASSERT_TRUE(helper.WaitFor("HTTP server is listening")) << helper.err;
  ProgramRun played = Hello(request);
  EXPECT_NE(CurlStatus(played), "201") << played.out;
  EXPECT_NE((played.out + helper.err).find("Circular inclusion of"), std::string::npos) << played.out << helper.err;
  helper.Send("SHUKBP\n");
  EXPECT_EQ(helper.Wait(), 1);
  EXPECT_EQ((played.out + helper.err).find("Duplicated actor identifier"), std::string::npos)
      << played.out << helper.err;
}

}  // namespace
