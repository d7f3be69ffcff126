// Repository writes over real HTTP: the answer of every kind of upload, the hash index,
// the confinement of the written path, the write gate's trees, a media uploaded into a
// list and a list uploaded whole, processed in the background with ffmpeg-made media.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "media_fixtures.h"
#include "stocks/repository_writes.h"
#include "support/service_fixture.h"

namespace zelvoh::stocks {
namespace {

using testing::MakeMedia;
using testing::ReadRaw;

// Polls until the condition holds or a generous deadline passes.
bool EventuallyTrue(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class RepositoryWrites : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    com::Member uploader = MakeMember("U");
    uploader.Permissions.push_back("canUpload");
    members.push_back(uploader);
    Start();
    TU = TokenFor("U");
  }

  // An MP3 made by ffmpeg outside the repository: three seconds of tone (the processing
  // trims a second at each end and wants a second left), with the tags and a front cover
  // when asked.
  std::string Mp3(const std::string& name, bool cover, const std::string& title = "",
                  const std::string& artist = "") {
    const std::string path = media_.Path() + "/" + name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
    if (cover) {
      const std::string picture = media_.Path() + "/cover.png";
      MakeMedia({"-f", "lavfi", "-i", "testsrc=size=16x8:rate=1", "-frames:v", "1", picture});
      args.insert(args.end(), {"-i", picture, "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-metadata:s:v",
                               "comment=Cover (front)"});
    }
    if (!title.empty()) args.insert(args.end(), {"-metadata", "title=" + title, "-metadata", "artist=" + artist});
    args.insert(args.end(), {"-c:a", "libmp3lame", "-id3v2_version", "3", path});
    MakeMedia(args);
    return ReadRaw(path);
  }

  http::Response Put(const std::string& relative, const std::string& content, const std::string& token,
                     const std::string& query = "") {
    return Upload("/repository/write" + relative + (query.empty() ? "" : "?" + query), token, "uploadFile",
                  std::string(com::BaseName(relative)), content);
  }
  static std::string Message(const http::Response& answer) {
    auto body = nlohmann::json::parse(answer.Body, nullptr, false);
    return body.is_object() ? body.value("message", "") : answer.Body;
  }
  uint64_t HashOf(const std::string& relative) const {
    auto hashes = index->CurrentHashMap().FilesHashes;
    auto it = hashes.find(relative);
    return it == hashes.end() ? 0 : it->second;
  }

  // A list stored as the store keeps it, in zone "shop".
  com::List StoredList(const std::string& name, std::initializer_list<std::string> accesses = {}) {
    com::List list;
    list.Lid = accTid + "." + name;
    list.Name = name;
    list.Access = "/shop/o/" + list.Lid + ".json";
    int64_t position = 0;
    for (const auto& access : accesses) {
      com::ListTrack track;
      track.Access = access;
      track.Lid = list.Lid;
      list.Tracks[position++] = track;
    }
    com::SharedListsStorage().CommitList(list);
    return list;
  }
  // The list as its file holds it (sealed with the shared key set).
  com::List ListFile(const com::List& list) {
    auto [read, err] = com::SharedListsStorage().LoadList(Full("/stocks/lists" + list.Access));
    EXPECT_FALSE(err) << err.Text();
    return read;
  }
  com::List Stored(const com::Lid& lid) { return com::SharedListsStorage().GetListVariant(lid, "o").first; }

  com::Token TU;
  zelvoh::testing::TempDir media_;
};

TEST_F(RepositoryWrites, EachKindOfUploadHasItsAnswer) {
  const std::string covered = Mp3("covered.mp3", true);
  const std::string plain = Mp3("plain.mp3", false);
  struct Row {
    std::string name;
    std::string path;  // after "/repository/write"
    std::string content;
    com::Token token;
    std::string message;
    std::string written;  // the repository file that must hold the content
  };
  const Row rows[] = {
      {"metadata", "/stocks/catalogs/cat/o/covered.json", "{}", TU,
       "Uploaded Metadata file: /stocks/catalogs/cat/o/covered.json", "/stocks/catalogs/cat/o/covered.json"},
      {"audio with a cover", "/stocks/catalogs/cat/o/covered.mp3", covered, TU,
       "Uploaded Audio file:: cat/o/covered.mp3 (Artwork extracted)", "/stocks/catalogs/cat/o/covered.mp3"},
      {"audio without a cover", "/stocks/catalogs/cat/o/plain.mp3", plain, TU,
       "Uploaded Audio file: cat/o/plain.mp3 (No Artwork)", "/stocks/catalogs/cat/o/plain.mp3"},
      {"other media", "/stocks/catalogs/cat/o/clip.mov", "not audio", TU, "Uploaded Media: cat/o/clip.mov",
       "/stocks/catalogs/cat/o/clip.mov"},
      {"a list that names no list", "/stocks/catalogs/cat/o/other.mp3", plain, TU,
       "Uploaded Audio file: cat/o/other.mp3 (No Artwork)", "/stocks/catalogs/cat/o/other.mp3"},
      {"another category", "/stocks/resources/shop/o/site.css", "body{}", TU, "uploaded",
       "/stocks/resources/shop/o/site.css"},
      {"templates by an internal member", "/dynamic/tpl/pages/x/page.html", "<p>", TI, "uploaded",
       "/dynamic/tpl/pages/x/page.html"},
      {"escaped climbs", "/%2E%2E/%2E%2E/stocks/catalogs/cat/o/esc.txt", "inside", TU,
       "Uploaded Media: cat/o/esc.txt", "/stocks/catalogs/cat/o/esc.txt"},
  };
  for (const auto& row : rows) {
    auto answer = Put(row.path, row.content, row.token, row.name == "a list that names no list" ? "lid=nolist" : "");
    EXPECT_EQ(answer.Status, 200) << row.name << ": " << answer.Body;
    EXPECT_EQ(Message(answer), row.message) << row.name;
    EXPECT_EQ(ReadRaw(Full(row.written)), row.content) << row.name;
    EXPECT_NE(HashOf(row.written), 0u) << row.name;
  }
  // The artwork of the covered audio only; a metadata upload never extracts one.
  EXPECT_TRUE(std::filesystem::exists(Full("/stocks/artworks/cat/x/covered.jpg")));
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/artworks/cat/x/plain.jpg")));
  // Each upload is a fact of the member's group about no device.
  EXPECT_TRUE(std::filesystem::is_directory(Full("/histories/" + G + "/NoUID")));
  // Nothing was written above the repository.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(repo_.Path()).parent_path() / "stocks"));

  // A second upload replaces the file and its hash.
  const uint64_t before = HashOf("/stocks/catalogs/cat/o/clip.mov");
  ASSERT_EQ(Put("/stocks/catalogs/cat/o/clip.mov", "another clip", TU).Status, 200);
  EXPECT_EQ(ReadRaw(Full("/stocks/catalogs/cat/o/clip.mov")), "another clip");
  EXPECT_NE(HashOf("/stocks/catalogs/cat/o/clip.mov"), before);
}

TEST_F(RepositoryWrites, RefusalsLeaveTheRepositoryAsItWas) {
  const std::string forbidden =
      "Upload to \"/dynamic/tpl/pages/x/page.html\" is forbidden. Member must have the permission: \"canUpload\" or "
      "be internal, or upload in its private folders";
  auto templates = Put("/dynamic/tpl/pages/x/page.html", "<script>", TU);
  EXPECT_EQ(templates.Status, 403);
  EXPECT_EQ(Message(templates), forbidden);
  EXPECT_FALSE(std::filesystem::exists(Full("/dynamic/tpl/pages/x/page.html")));

  // The member's private zone needs no permission.
  auto own = Put("/stocks/catalogs/@M/o/mine.txt", "mine", T);
  EXPECT_EQ(own.Status, 200) << own.Body;
  EXPECT_EQ(Message(own), "Uploaded Media: @M/o/mine.txt");
  EXPECT_EQ(Put("/stocks/catalogs/@U/o/theirs.txt", "x", T).Status, 403);

  auto shallow = Put("/stocks/a.txt", "x", TI);
  EXPECT_EQ(shallow.Status, 403);
  EXPECT_EQ(Message(shallow), "invalid path, not enough components");

  auto badEscape = Put("/stocks/catalogs/cat/o/%25zz.txt", "x", TU);
  EXPECT_EQ(badEscape.Status, 412);
  EXPECT_EQ(Message(badEscape).rfind("Error while escaping  " + repo_.Path() + "/stocks/catalogs/cat/o/%zz.txt ", 0),
            0u)
      << badEscape.Body;

  auto noFile = Upload("/repository/write/stocks/catalogs/cat/o/a.txt", TU, "otherField", "a.txt", "x");
  EXPECT_EQ(noFile.Status, 412);
  EXPECT_EQ(Message(noFile).rfind("Error while extracting \"uploadFile\" ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/catalogs/cat/o/a.txt")));

  // A folder in the way: the create fails and what was there stays.
  std::filesystem::create_directories(Full("/stocks/catalogs/cat/o/taken.txt/inner"));
  auto taken = Put("/stocks/catalogs/cat/o/taken.txt", "x", TU);
  EXPECT_EQ(taken.Status, 412);
  EXPECT_EQ(Message(taken).rfind("Error while Creating  " + Full("/stocks/catalogs/cat/o/taken.txt"), 0), 0u)
      << taken.Body;
  EXPECT_TRUE(std::filesystem::is_directory(Full("/stocks/catalogs/cat/o/taken.txt/inner")));
}

TEST_F(RepositoryWrites, MediaUploadedIntoAListBecomesItsTrack) {
  const com::List list = StoredList("Direct");
  const std::string song = Mp3("song.mp3", true, "Song", "Band");
  auto answer = Put("/stocks/catalogs/shop/o/song.mp3", song, TU, "lid=" + list.Lid);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Message(answer), "successful processing");
  const com::List committed = Stored(list.Lid);
  ASSERT_EQ(committed.Tracks.size(), 1u);
  const com::ListTrack& track = committed.Tracks.begin()->second;
  EXPECT_EQ(track.Access, "/shop/o/song.mp3");
  EXPECT_EQ(track.Line1, "Song");
  EXPECT_EQ(track.Line2, "Band");
  EXPECT_EQ(track.Uploader, G + "-U");
  EXPECT_TRUE(std::filesystem::exists(Full("/stocks/catalogs/shop/n/song.mp3")));
  EXPECT_TRUE(std::filesystem::exists(Full("/stocks/artworks/shop/x/song.jpg")));
  EXPECT_EQ(ListFile(list).Tracks.size(), 1u);

  // Without ffmpeg the processing fails: the list and its file keep the stored state.
  const std::string untagged = Mp3("untagged.mp3", false);
  {
    testing::MediaSearchPath noPrograms(media_.Path());
    auto failed = Put("/stocks/catalogs/shop/o/untagged.mp3", untagged, TU, "lid=" + list.Lid);
    EXPECT_EQ(failed.Status, 417) << failed.Body;
    EXPECT_EQ(Message(failed), "unsuccessful processing");
  }
  EXPECT_EQ(Stored(list.Lid).Tracks.size(), 1u);
  EXPECT_EQ(ListFile(list).Tracks, Stored(list.Lid).Tracks);
  // The upload itself stays, and its metadata were read as far as they go.
  EXPECT_TRUE(std::filesystem::exists(Full("/stocks/catalogs/shop/o/untagged.mp3")));
}

TEST_F(RepositoryWrites, AListUploadIsAnsweredThenProcessedAndCommitted) {
  Write("/stocks/catalogs/shop/o/t1.mp3", Mp3("t1.mp3", false));
  const std::string lid = accTid + ".Whole";
  const std::string access = "/shop/o/" + lid + ".json";
  nlohmann::ordered_json uploaded = {{"lid", lid}, {"name", "Whole"}, {"access", "/elsewhere.json"},
                                     {"tracks", {{"0", {{"access", "/shop/o/t1.mp3"}, {"line1", "One"}}}}}};

  // ffmpeg waits for the test's word: the answer comes while the processing waits.
  const std::string go = media_.Path() + "/go";
  const std::string programs = media_.Path() + "/bin";
  std::filesystem::create_directories(programs);
  for (const char* program : {"ffmpeg", "ffprobe"}) {
    const std::string script = programs + "/" + program;
    std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e " << go << " ]; do sleep 0.05; done\nexec /usr/bin/" << program
                          << " \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // Whatever happens below, the processing is let go before the service stops.
  struct LetGo {
    std::string flag;
    ~LetGo() { std::ofstream(flag) << "go"; }
  } letGo{go};
  testing::MediaSearchPath waiting(programs + ":/usr/bin:/bin");
  auto answer = Put("/stocks/lists" + access, uploaded.dump(), TU);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Message(answer), "Uploaded List file: " + access);
  EXPECT_FALSE(com::SharedListsStorage().ListExists(lid));
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/catalogs/shop/n/t1.mp3")));
  // Kept sealed as the store keeps lists, under its own access.
  EXPECT_FALSE(nlohmann::json::accept(ReadRaw(Full("/stocks/lists" + access))));
  com::List probe;
  probe.Access = access;
  EXPECT_EQ(ListFile(probe).Lid, lid);
  EXPECT_EQ(ListFile(probe).Access, access);

  std::ofstream(go) << "go";
  ASSERT_TRUE(EventuallyTrue([&] { return com::SharedListsStorage().ListExists(lid); }));
  const com::List committed = Stored(lid);
  EXPECT_EQ(committed.Access, access);
  EXPECT_EQ(committed.LastEditor, G + "-U");
  ASSERT_EQ(committed.Tracks.size(), 1u);
  EXPECT_EQ(committed.Tracks.begin()->second.Uploader, G + "-U");
  EXPECT_TRUE(std::filesystem::exists(Full("/stocks/catalogs/shop/n/t1.mp3")));
}

TEST_F(RepositoryWrites, AListTrackOutsideTheCataloguesFailsTheListAndRunsNothing) {
  Write("/stocks/catalogs/shop/o/t2.mp3", Mp3("t2.mp3", false));
  const com::List list = StoredList("Guarded");
  nlohmann::ordered_json uploaded = {
      {"lid", list.Lid},
      {"name", "Guarded"},
      {"tracks", {{"0", {{"access", "/shop/o/t2.mp3"}}}, {"1", {{"access", "/../../../outside/o/x.mp3"}}}}}};
  auto answer = Put("/stocks/lists" + list.Access, uploaded.dump(), TU, "raw=true");
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  // The failure puts the stored state (no track) back into the file.
  ASSERT_TRUE(EventuallyTrue([&] { return ListFile(list).Tracks.empty(); }));
  EXPECT_TRUE(Stored(list.Lid).Tracks.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(repo_.Path()).parent_path() / "outside"));
}

TEST_F(RepositoryWrites, AnUnreadableListUploadLeavesNoPlainFileBehind) {
  auto answer = Put("/stocks/lists/shop/o/broken.json", "{not json", TU);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(Message(answer), "Uploaded List file: /shop/o/broken.json");
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/lists/shop/o/broken.json")));
  EXPECT_EQ(HashOf("/stocks/lists/shop/o/broken.json"), 0u);
}

TEST(RepositoryWriteFilter, NormalizationValuesReplaceOnlyWhatReads) {
  const NormalizationFilter defaults = DefaultNormalization();
  struct Row {
    std::string text;
    bool noGapless;
    uint32_t threshold;
    uint32_t amplitude;
    double gain;
  };
  const Row rows[] = {
      {"", false, defaults.LoudnessThreshold, defaults.LoudnessAmplitude, defaults.LoudnessGain},
      {"14,2", false, defaults.LoudnessThreshold, defaults.LoudnessAmplitude, defaults.LoudnessGain},
      {"14,x,1.5", false, 14, defaults.LoudnessAmplitude, 1.5},
      {"14,3,-2.25", true, 14, 3, -2.25},
      {"-4,3,y", true, defaults.LoudnessThreshold, 3, defaults.LoudnessGain},
      {"1,2,3,4", false, defaults.LoudnessThreshold, defaults.LoudnessAmplitude, defaults.LoudnessGain},
  };
  for (const auto& row : rows) {
    const NormalizationFilter f = normalizationFilter(row.text, row.noGapless, row.noGapless);
    EXPECT_EQ(f.LoudnessThreshold, row.threshold) << row.text;
    EXPECT_EQ(f.LoudnessAmplitude, row.amplitude) << row.text;
    EXPECT_DOUBLE_EQ(f.LoudnessGain, row.gain) << row.text;
    EXPECT_EQ(f.GaplessMode, !row.noGapless) << row.text;
    EXPECT_EQ(f.Forced, row.noGapless) << row.text;
    EXPECT_TRUE(f.AudioToMp3Mode);
    EXPECT_FALSE(f.AudioOnly);
  }
}

}  // namespace
}  // namespace zelvoh::stocks
