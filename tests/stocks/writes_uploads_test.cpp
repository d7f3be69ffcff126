// Repository writes over real HTTP: the answer of every kind of upload, the hash index,
// the confinement of the written path, the write gate's trees, a media uploaded into a
// list and a list uploaded whole, processed in the background with ffmpeg-made media;
// large bodies that hold no thread while they arrive, and each route's own body limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "com/core/clock.h"
#include "com/core/storage.h"
#include "com/lists/lists_storage.h"
#include "com/web/write_budget.h"
#include "http/request.h"
#include "media_fixtures.h"
#include "stocks/repository_writes.h"
#include "support/service_fixture.h"
#include "support/small_disk.h"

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

// A client that sends a request head and part of its body, then stays silent.
class SlowUploader {
 public:
  SlowUploader(uint16_t port, const std::string& head, const std::string& firstBytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    sendAll(head + firstBytes);
  }
  ~SlowUploader() { ::close(fd_); }
  bool Connected() const { return connected_; }

 private:
  void sendAll(std::string_view data) {
    while (connected_ && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(size_t(n));
    }
  }
  int fd_ = -1;
  bool connected_ = false;
};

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
  // The list in the zone given ("@U" makes it the uploader's own).
  com::List StoredList(const std::string& name, std::initializer_list<std::string> accesses = {},
                       const std::string& zone = "shop") {
    com::List list;
    list.Lid = accTid + "." + name;
    list.Name = name;
    list.Access = "/" + zone + "/o/" + list.Lid + ".json";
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

  // Stand-ins of ffmpeg and ffprobe that wait until the file `go` exists, then run the
  // real program; each first leaves a file named after its process in `started`. Returns
  // their folder, to put first on the search path.
  std::string HeldPrograms(const std::string& go, const std::string& started) {
    const std::string programs = media_.Path() + "/bin";
    std::filesystem::create_directories(programs);
    std::filesystem::create_directories(started);
    for (const char* program : {"ffmpeg", "ffprobe"}) {
      const std::string script = programs + "/" + program;
      std::ofstream(script) << "#!/bin/sh\ntouch " << started << "/$$\nwhile [ ! -e " << go
                            << " ]; do sleep 0.05; done\nexec /usr/bin/" << program << " \"$@\"\n";
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    return programs;
  }

  com::Token TU;
  zelvoh::testing::TempDir media_;
};

// Lets the held programs go when the test ends, whatever happened, before the service stops.
struct LetGo {
  std::string flag;
  ~LetGo() { std::ofstream(flag) << "go"; }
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

// Uploads come out of the uploader's write budget: once what it wrote has spent it, the
// next upload is refused with Retry-After and stores nothing; an internal member keeps
// its own bound.
TEST_F(RepositoryWrites, UploadsBeyondTheUploadersBudgetWaitAndStoreNothing) {
  com::ManualClock clock;
  com::WriteBudgetLimits limits;
  limits.BytesPerMinute = limits.ByteBurst = 4096;
  com::SetSharedWriteBudget(std::make_shared<com::WriteBudget>(clock, limits));
  struct Restore {
    ~Restore() { com::SetSharedWriteBudget(nullptr); }
  } restore;
  const std::string content(20000, 'x');
  ASSERT_EQ(Put("/stocks/resources/shop/o/first.css", content, TU).Status, 200);
  auto refused = Put("/stocks/resources/shop/o/second.css", content, TU);
  EXPECT_EQ(refused.Status, 429) << refused.Body;
  // The 20 kB the first upload brought come back at 4 KiB a minute.
  EXPECT_GE(std::stoi(refused.Header.Get("Retry-After")), 3 * 60);
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/resources/shop/o/second.css")));
  EXPECT_EQ(Put("/stocks/resources/shop/o/internal.css", content, TI).Status, 200);
  clock.Advance(std::chrono::seconds(std::stoi(refused.Header.Get("Retry-After"))));
  EXPECT_EQ(Put("/stocks/resources/shop/o/second.css", content, TU).Status, 200);
  EXPECT_EQ(ReadRaw(Full("/stocks/resources/shop/o/second.css")), content);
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

  auto shallow = Put("/stocks/a.txt", "x", TU);
  EXPECT_EQ(shallow.Status, 403);
  EXPECT_EQ(Message(shallow), "invalid path, not enough components");

  // Answers name paths from the repository root, never the server's folders.
  auto badEscape = Put("/stocks/catalogs/cat/o/%25zz.txt", "x", TU);
  EXPECT_EQ(badEscape.Status, 412);
  EXPECT_EQ(Message(badEscape).rfind("Error while escaping  /stocks/catalogs/cat/o/%zz.txt ", 0), 0u) << badEscape.Body;
  EXPECT_EQ(badEscape.Body.find(repo_.Path()), std::string::npos);

  auto noFile = Upload("/repository/write/stocks/catalogs/cat/o/a.txt", TU, "otherField", "a.txt", "x");
  EXPECT_EQ(noFile.Status, 412);
  EXPECT_EQ(Message(noFile).rfind("Error while extracting \"uploadFile\" ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/catalogs/cat/o/a.txt")));

  // A folder in the way: the create fails and what was there stays.
  std::filesystem::create_directories(Full("/stocks/catalogs/cat/o/taken.txt/inner"));
  auto taken = Put("/stocks/catalogs/cat/o/taken.txt", "x", TU);
  EXPECT_EQ(taken.Status, 412);
  EXPECT_EQ(Message(taken).rfind("Error while Creating  /stocks/catalogs/cat/o/taken.txt ", 0), 0u) << taken.Body;
  EXPECT_EQ(taken.Body.find(repo_.Path()), std::string::npos);
  auto missing = Call("GET", "/repository/read/stocks/artworks/cat/x/zz.jpg", TU);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_NE(missing.Body.find("/stocks/artworks/cat/x/zz.jpg"), std::string::npos) << missing.Body;
  EXPECT_EQ(missing.Body.find(repo_.Path()), std::string::npos) << missing.Body;
  EXPECT_TRUE(std::filesystem::is_directory(Full("/stocks/catalogs/cat/o/taken.txt/inner")));
}

TEST_F(RepositoryWrites, OnlyInternalMembersUploadPagesMarkupOrScripts) {
  for (const std::string name : {"x.html", "x.htm", "x.xhtml", "x.svg", "x.xml", "x.js"}) {
    for (const std::string& token : {T, TU}) {
      auto refused = Put("/stocks/resources/@M/o/" + name, "<script>alert(1)</script>", token);
      EXPECT_EQ(refused.Status, 403) << name << ": " << refused.Body;
      EXPECT_FALSE(std::filesystem::exists(Full("/stocks/resources/@M/o/" + name))) << name;
    }
    EXPECT_EQ(Put("/stocks/resources/cat/o/" + name, "<svg/>", TI).Status, 200) << name;
  }
  EXPECT_EQ(Put("/stocks/resources/@M/o/x.png", "png", T).Status, 200);
}

TEST_F(RepositoryWrites, AnUploadNeverWritesThroughALinkLeadingOut) {
  zelvoh::testing::TempDir outside;
  std::filesystem::create_directories(Full("/stocks/catalogs/cat"));
  std::filesystem::create_symlink(outside.path(), Full("/stocks/catalogs/cat/o"));
  auto answer = Put("/stocks/catalogs/cat/o/planted.mp3", "bytes", TU);
  EXPECT_NE(answer.Status, 200) << answer.Body;
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "planted.mp3"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// A link planted deep in the catalogues: the folders below it are made beneath the
// repository root or not at all, so nothing appears outside.
TEST_F(RepositoryWrites, AnUploadMakesNoFolderThroughALinkLeadingOut) {
  zelvoh::testing::TempDir outside;
  std::filesystem::create_directories(Full("/stocks/catalogs"));
  std::filesystem::create_symlink(outside.path(), Full("/stocks/catalogs/out3"));
  for (const com::Token& token : {TU, TI}) {
    auto answer = Put("/stocks/catalogs/out3/a/b/c/d/x.mp3", "bytes", token);
    EXPECT_NE(answer.Status, 200) << answer.Body;
    EXPECT_EQ(answer.Body.find(Root()), std::string::npos) << answer.Body;
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // Folders that are missing inside the repository are still made for an upload.
  auto inside = Put("/stocks/catalogs/in3/a/b/c/d/x.mp3", "bytes", TU);
  EXPECT_EQ(inside.Status, 200) << inside.Body;
  EXPECT_EQ(ReadRaw(Full("/stocks/catalogs/in3/a/b/c/d/x.mp3")), "bytes");
}

// The normalized file of a track that other members' lists play is redone (forced, other
// settings, raw) only by one who may edit those lists: a member of another account, with
// no right, uploading a list of its own that names the track leaves it byte for byte.
TEST_F(RepositoryWrites, AForcedUploadRedoesNoNormalizedFileOfListsTheUploaderMayNotEdit) {
  zelvoh::testing::TestAccount other;
  other.InitAccount("0.ot");
  other.StoreAccountRecords();
  const std::string track = "/c9/o/wc9.mp3";
  const std::string normalized = Full("/stocks/catalogs/c9/n/wc9.mp3");
  ASSERT_EQ(Put("/stocks/catalogs" + track, Mp3("wc9.mp3", false), TU).Status, 200);
  auto uploadList = [&](const com::Token& token, const std::string& zone, const std::string& lid,
                        const std::string& query) {
    nlohmann::ordered_json list = {{"lid", lid}, {"name", lid}, {"tracks", {{"0", {{"access", track}}}}}};
    auto answer = Put("/stocks/lists/" + zone + "/o/" + lid + ".json", list.dump(), token, query);
    EXPECT_EQ(answer.Status, 200) << lid << ": " << answer.Body;
    EXPECT_TRUE(EventuallyTrue([&] { return com::SharedListsStorage().ListExists(lid); })) << lid;
  };
  // M's list makes the normalized file; M may edit every list holding the track, so its
  // forced upload with other settings redoes it.
  uploadList(T, "@M", accTid + ".MLIST", "");
  const std::string made = ReadRaw(normalized);
  ASSERT_FALSE(made.empty());
  uploadList(T, "@M", accTid + ".MLIST2", "forced=true&normalization=45,0,0&no-gapeless=true");
  const std::string redone = ReadRaw(normalized);
  EXPECT_NE(redone, made);

  const std::string hostile[] = {"forced=true&normalization=45,0,0&no-gapeless=true", "raw=true&forced=true",
                                 "forced=true&normalization=1,0,9"};
  int n = 0;
  for (const std::string& query : hostile) {
    const std::string lid = other.accTid + ".NLIST" + std::to_string(++n);
    uploadList(other.TN, "@N", lid, query);
    EXPECT_EQ(ReadRaw(normalized), redone) << query;
    // The list is served with the track as it was.
    EXPECT_EQ(Stored(lid).Tracks.size(), 1u) << query;
  }
  // The same member of this account, in the same zone, fares no better.
  uploadList(TN, "@N", accTid + ".NLIST", "raw=true&forced=true");
  EXPECT_EQ(ReadRaw(normalized), redone);
}

// A new list whose processing fails is not kept for the next start; a stored list whose
// processing fails is restored (AListTrackOutsideTheCataloguesFailsTheListAndRunsNothing).
TEST_F(RepositoryWrites, ANewListWhoseProcessingFailsIsRemoved) {
  ASSERT_EQ(Put("/stocks/catalogs/zoneu/o/silent.mp3", "no audio at all", TU).Status, 200);
  const std::string lid = accTid + ".LUP2";
  const std::string access = "/zoneu/o/" + lid + ".json";
  nlohmann::ordered_json list = {{"lid", lid}, {"name", "LUP2"}, {"tracks", {{"0", {{"access", "/zoneu/o/silent.mp3"}}}}}};
  auto answer = Put("/stocks/lists" + access, list.dump(), TU);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  ASSERT_TRUE(EventuallyTrue([&] { return std::filesystem::exists(Full("/dustbin/stocks/lists" + access)); }));
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/lists" + access)));
  EXPECT_EQ(HashOf("/stocks/lists" + access), 0u);
  EXPECT_FALSE(com::SharedListsStorage().ListExists(lid));
  // A start loads no such list.
  com::ListsStorage reloaded;
  EXPECT_FALSE(reloaded.Load(false));
  EXPECT_FALSE(reloaded.ListExists(lid));
}

// A list uploaded while the store held no such list, which the store meanwhile holds at
// another Access: the processing fails and its failure step cannot write the stored state
// back either; the uploaded file goes all the same, so the next start meets one file.
TEST_F(RepositoryWrites, AFailedProcessingWhoseRestorationFailsLeavesNoOtherFile) {
  ASSERT_EQ(Put("/stocks/catalogs/zoneu/o/mute.mp3", "no audio at all", TU).Status, 200);
  const std::string lid = accTid + ".LUP3";
  const std::string uploadedAt = "/zoneu/o/" + lid + ".json";
  const std::string go = media_.Path() + "/go";
  const std::string started = media_.Path() + "/started";
  const std::string programs = HeldPrograms(go, started);
  LetGo letGo{go};
  testing::MediaSearchPath waiting(programs + ":/usr/bin:/bin");
  nlohmann::ordered_json list = {{"lid", lid}, {"name", "LUP3"}, {"tracks", {{"0", {{"access", "/zoneu/o/mute.mp3"}}}}}};
  ASSERT_EQ(Put("/stocks/lists" + uploadedAt, list.dump(), TU).Status, 200);
  // While the processing waits for its programs, the list is created in another zone,
  // and its file there can be replaced by no other.
  ASSERT_TRUE(EventuallyTrue([&] {
    return std::filesystem::directory_iterator(started) != std::filesystem::directory_iterator{};
  }));
  com::List stored;
  stored.Lid = lid;
  stored.Name = "Stored";
  stored.Access = "/zonev/o/" + lid + ".json";
  ASSERT_FALSE(com::SharedListsStorage().UpdateListsWithState(stored, false, false));
  const std::string storedFile = Full("/stocks/lists" + stored.Access);
  std::filesystem::remove(storedFile);
  std::filesystem::create_directories(storedFile + "/taken");
  std::ofstream(go) << "go";

  ASSERT_TRUE(EventuallyTrue([&] { return std::filesystem::exists(Full("/dustbin/stocks/lists" + uploadedAt)); }));
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/lists" + uploadedAt)));
  EXPECT_EQ(Stored(lid).Name, "Stored");
  std::filesystem::remove_all(storedFile);
  com::SharedListsStorage().RemoveList(lid);
}

TEST_F(RepositoryWrites, MediaUploadedIntoAListBecomesItsTrack) {
  const com::List list = StoredList("Direct", {}, "@U");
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

// A processed upload whose list commit finds no room is answered as a write without room,
// and the list stays as stored, in the store and in its file.
TEST_F(RepositoryWrites, AnUploadWhoseListCommitFindsNoRoomIsAnswered507AndTheListStaysAsStored) {
  const com::List list = StoredList("Crowded", {}, "@U");
  const std::string song = Mp3("crowded.mp3", false);
  // The lists' folder on a small disk of its own, holding what it held.
  const std::string lists = Full("/stocks/lists");
  const std::string aside = media_.Path() + "/lists-aside";
  std::filesystem::copy(lists, aside, std::filesystem::copy_options::recursive);
  testing::SmallDisk disk(lists, 8ull << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  std::filesystem::copy(aside, lists, std::filesystem::copy_options::recursive);
  ASSERT_EQ(ListFile(list).Name, "Crowded");

  const std::string go = media_.Path() + "/go";
  const std::string started = media_.Path() + "/started";
  const std::string programs = HeldPrograms(go, started);
  LetGo letGo{go};
  testing::MediaSearchPath waiting(programs + ":/usr/bin:/bin");
  auto upload = std::async(std::launch::async, [&] {
    return Put("/stocks/catalogs/shop/o/crowded.mp3", song, TU, "lid=" + list.Lid);
  });
  // The upload is stored and its programs wait: meanwhile the lists' disk fills up.
  ASSERT_TRUE(EventuallyTrue([&] {
    return std::filesystem::directory_iterator(started) != std::filesystem::directory_iterator{};
  }));
  disk.FillLeaving(0);
  std::ofstream(go) << "go";
  const http::Response answer = upload.get();
  EXPECT_EQ(answer.Status, 507) << answer.Body;
  EXPECT_EQ(Message(answer), "insufficient storage: the disk is full") << answer.Body;
  EXPECT_EQ(answer.Body.find(Root()), std::string::npos) << answer.Body;
  EXPECT_TRUE(Stored(list.Lid).Tracks.empty());
  disk.RemoveFiller();
  EXPECT_TRUE(ListFile(list).Tracks.empty());
}

TEST_F(RepositoryWrites, AListUploadIsAnsweredThenProcessedAndCommitted) {
  Write("/stocks/catalogs/shop/o/t1.mp3", Mp3("t1.mp3", false));
  const std::string lid = accTid + ".Whole";
  const std::string access = "/shop/o/" + lid + ".json";
  nlohmann::ordered_json uploaded = {{"lid", lid}, {"name", "Whole"}, {"access", "/elsewhere.json"},
                                     {"tracks", {{"0", {{"access", "/shop/o/t1.mp3"}, {"line1", "One"}}}}}};

  // ffmpeg waits for the test's word: the answer comes while the processing waits.
  const std::string go = media_.Path() + "/go";
  const std::string programs = HeldPrograms(go, media_.Path() + "/started");
  LetGo letGo{go};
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

// In the helper, an uploaded media, its cover and its normalized copy are kept sealed
// with the durable key set, as the helper keeps what it downloads; the index holds the
// hash of the plain content, the one the helper's own re-hashing finds and the central
// index compares; no opened copy made for the processing is left.
TEST_F(RepositoryWrites, InTheHelperUploadsAndWhatTheyMakeAreKeptSealedWithPlainHashes) {
  struct HelperMode {
    std::string previous = com::CurrentRunningMode;
    HelperMode() { com::CurrentRunningMode = "helper"; }
    ~HelperMode() { com::CurrentRunningMode = previous; }
  } helperMode;
  index = std::make_shared<com::HashMapStorage>("helper", com::NewHashMap(Root(), com::DefaultHashExclusions()));
  com::SetSharedHashMapStorage(index);
  const std::string plain = Mp3("h1.mp3", true, "Sealed", "Tester");
  auto uploaded = Put("/stocks/catalogs/shop/o/h1.mp3", plain, TU);
  ASSERT_EQ(uploaded.Status, 200) << uploaded.Body;
  EXPECT_NE(Message(uploaded).find("(Artwork extracted)"), std::string::npos) << uploaded.Body;
  const std::string lid = accTid + ".Sealed";
  // The uploader's own list, which it may edit.
  const std::string access = "/@U/o/" + lid + ".json";
  nlohmann::ordered_json list = {{"lid", lid}, {"name", "Sealed"}, {"tracks", {{"0", {{"access", "/shop/o/h1.mp3"}}}}}};
  auto answer = Put("/stocks/lists" + access, list.dump(), TU);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  ASSERT_TRUE(EventuallyTrue([&] { return com::SharedListsStorage().ListExists(lid); }));
  // A track uploaded into the list has its tags read from the sealed file.
  auto into = Put("/stocks/catalogs/shop/o/h2.mp3", Mp3("h2.mp3", true, "Second", "Tester"), TU, "lid=" + lid);
  ASSERT_EQ(into.Status, 200) << into.Body;
  EXPECT_EQ(Message(into), "successful processing");
  ASSERT_EQ(Stored(lid).Tracks.size(), 2u);
  EXPECT_EQ(Stored(lid).Tracks.rbegin()->second.Line1, "Second");

  auto opened = [&](const std::string& relative) {
    const std::string stored = ReadRaw(Full(relative));
    auto [content, err] = com::DurableCoder.Decrypt(stored);
    EXPECT_FALSE(err) << relative << ": " << err.Text();
    return content;
  };
  const std::string original = "/stocks/catalogs/shop/o/h1.mp3";
  const std::string normalized = "/stocks/catalogs/shop/n/h1.mp3";
  const std::string cover = "/stocks/artworks/shop/x/h1.jpg";
  EXPECT_EQ(opened(original), plain);
  const std::string audio = opened(normalized);
  const std::string picture = opened(cover);
  EXPECT_EQ(picture.substr(0, 3), "\xFF\xD8\xFF");
  const std::string probed = media_.Path() + "/opened.mp3";
  std::ofstream(probed, std::ios::binary) << audio;
  EXPECT_GT(testing::ProbedDuration(probed), 0.5);

  for (const auto& [relative, content] :
       std::vector<std::pair<std::string, std::string>>{{original, plain}, {normalized, audio}, {cover, picture}}) {
    const uint64_t recorded = HashOf(relative);
    EXPECT_EQ(recorded, XXH64(content.data(), content.size(), 0)) << relative;
    index->ComputeHashFile(relative, false);
    EXPECT_EQ(HashOf(relative), recorded) << relative;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Full("/tmp"), ec)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(RepositoryWrites, AListTrackOutsideTheCataloguesFailsTheListAndRunsNothing) {
  Write("/stocks/catalogs/shop/o/t2.mp3", Mp3("t2.mp3", false));
  const com::List list = StoredList("Guarded", {}, "@U");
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

// The write route's paths by depth, kind and bytes: what is stored, what is refused.
TEST_F(RepositoryWrites, PathsAreJudgedByDepthAndBytes) {
  struct Row {
    std::string name;
    std::string path;  // after "/repository/write"
    com::Token token;
    int status;
    std::string message;  // empty: not checked; a prefix when it ends with "*"
    std::string written;  // the file that must then exist; empty: nothing may be written
  };
  const std::string listRule = "invalid list path: a list file is /stocks/lists/<zone>/<variant>/<name>.json";
  const Row rows[] = {
      {"a json below list depth", "/stocks/lists/zz/o/sub/g.json", TU, 403, listRule, ""},
      {"a json below list depth, internal", "/stocks/lists/zz/o/sub/g.json", TI, 403, listRule, ""},
      {"a json above list depth, internal", "/stocks/lists/zz/g.json", TI, 403, listRule, ""},
      {"another file below list depth", "/stocks/lists/zz/o/sub/notes.txt", TU, 200, "uploaded",
       "/stocks/lists/zz/o/sub/notes.txt"},
      {"a program, internal", "/stocks/programs/shopA/new.grid", TI, 200, "uploaded",
       "/stocks/programs/shopA/new.grid"},
      {"a static file, internal", "/static/assets/lang/app-lang.json", TI, 200, "uploaded",
       "/static/assets/lang/app-lang.json"},
      {"a site page, internal", "/sites/fr/FR/index.html", TI, 200, "uploaded", "/sites/fr/FR/index.html"},
      {"a program, not internal", "/stocks/programs/shopA/new.grid", TU, 403, "invalid path, not enough components",
       ""},
      {"a line feed", "/stocks/resources/up/o/x%0A2026%2F12%2F16%2001%3A23%3A00%20I%40shop.example%20did.txt", TU,
       412, "Error while escaping  /stocks/resources/up/o/x\n2026/12/16 01:23:00 I@shop.example did.txt *", ""},
      {"a carriage return", "/stocks/resources/up/o/x%0Dy.txt", TU, 412, "Error while escaping  *", ""},
      {"a tab", "/stocks/resources/up/o/x%09y.txt", TU, 412, "Error while escaping  *", ""},
      {"a delete byte", "/stocks/resources/up/o/x%7Fy.txt", TU, 412, "Error while escaping  *", ""},
      {"an escape byte, internal", "/stocks/resources/up/o/x%1By.txt", TI, 412, "Error while escaping  *", ""},
  };
  for (const auto& row : rows) {
    auto answer = Put(row.path, "content", row.token);
    EXPECT_EQ(answer.Status, row.status) << row.name << ": " << answer.Body;
    const std::string message = Message(answer);
    if (!row.message.empty() && row.message.back() == '*') {
      EXPECT_EQ(message.rfind(row.message.substr(0, row.message.size() - 1), 0), 0u) << row.name << ": " << message;
    } else if (!row.message.empty()) {
      EXPECT_EQ(message, row.message) << row.name;
    }
    if (!row.written.empty()) { EXPECT_EQ(ReadRaw(Full(row.written)), "content") << row.name; }
  }
  // Nothing refused reached the repository: no list below its depth, no control byte.
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/lists/zz/o/sub/g.json")));
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/lists/zz/g.json")));
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/resources/up")));
  // The lists load as at a start.
  com::ListsStorage reloaded;
  EXPECT_FALSE(reloaded.Load(false));
}

// Of concurrent uploads of one path, the index keeps the hash of the file left in place.
TEST_F(RepositoryWrites, ConcurrentUploadsOfOnePathLeaveTheFilesHash) {
  const std::string path = "/stocks/catalogs/cat/n/a.dat";
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<http::Response>> uploads;
    for (int i = 0; i < 8; ++i) {
      const std::string content = i % 2 == 0 ? std::string(3 << 20, static_cast<char>('a' + i)) + std::to_string(round)
                                             : "small " + std::to_string(i) + " " + std::to_string(round);
      uploads.push_back(std::async(std::launch::async, [this, path, content] { return Put(path, content, TU); }));
    }
    for (auto& upload : uploads) EXPECT_EQ(upload.get().Status, 200);
    const std::string stored = ReadRaw(Full(path));
    EXPECT_EQ(HashOf(path), XXH64(stored.data(), stored.size(), 0)) << "round " << round;
  }
}

// A list saved by the store is served as stored, sealed: the index has that file's hash.
TEST_F(RepositoryWrites, ASavedListIsIndexedWithItsServedBytes) {
  com::SetSharedRecordHashSink(index.get());
  const com::List list = StoredList("Hashed", {"/shop/o/t.mp3"});
  com::List next = Stored(list.Lid);
  next.Name = "Hashed again";
  EXPECT_FALSE(com::SharedListsStorage().UpdateListsWithState(next, true, false));
  com::SetSharedRecordHashSink(nullptr);
  const std::string relative = "/stocks/lists" + list.Access;
  const std::string stored = ReadRaw(Full(relative));
  EXPECT_FALSE(nlohmann::json::accept(stored));
  EXPECT_EQ(HashOf(relative), XXH64(stored.data(), stored.size(), 0));
}

// Uploads into lists wait for the encoder on the list processing's threads: the file
// service's other routes are answered meanwhile.
TEST_F(RepositoryWrites, UploadsIntoListsHoldNoThreadOfTheOtherRoutes) {
  std::vector<com::List> lists;
  // In the uploader's own zone: it may add tracks to these lists.
  for (int i = 0; i < 6; ++i) lists.push_back(StoredList("Held" + std::to_string(i), {}, "@U"));
  const std::string song = Mp3("held.mp3", false);
  // The encoder stand-ins tell they started, then wait for the test's word.
  const std::string go = media_.Path() + "/go";
  const std::string started = media_.Path() + "/started";
  const std::string programs = HeldPrograms(go, started);
  LetGo letGo{go};
  testing::MediaSearchPath waiting(programs + ":/usr/bin:/bin");
  std::vector<std::future<http::Response>> uploads;
  for (size_t i = 0; i < lists.size(); ++i) {
    uploads.push_back(std::async(std::launch::async, [this, i, &lists, &song] {
      return Put("/stocks/catalogs/shop/o/held" + std::to_string(i) + ".mp3", song, TU, "lid=" + lists[i].Lid);
    }));
  }
  // Both threads of the list processing wait on the stand-in.
  ASSERT_TRUE(EventuallyTrue([&] {
    return std::distance(std::filesystem::directory_iterator(started), std::filesystem::directory_iterator{}) >= 2;
  }));
  // More reads than the disk pool has threads, each answered while the uploads wait (a
  // read held behind them would wait for the word the test gives below: it gives up).
  auto read = [this](const std::string& path, const com::Token& token) {
    http::ClientRequest request;
    request.Method = "GET";
    request.Url = Url(path);
    request.Header.Set("Authorization", token);
    request.Timeout = std::chrono::seconds(30);
    return http::Perform(std::move(request)).first.Status;
  };
  for (size_t i = 0; i < 8; ++i) {
    const int list = read("/stocks/list/@U/o/" + lists[i % lists.size()].Lid, TU);
    const int zones = read("/stocks/zones/of/lists", TI);
    EXPECT_EQ(list, 200) << i;
    EXPECT_EQ(zones, 200) << i;
    if (list != 200 || zones != 200) break;
  }
  for (auto& upload : uploads) EXPECT_NE(upload.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::ofstream(go) << "go";
  for (auto& upload : uploads) {
    auto answer = upload.get();
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    EXPECT_EQ(Message(answer), "successful processing");
  }
  for (const auto& list : lists) EXPECT_EQ(Stored(list.Lid).Tracks.size(), 1u) << list.Lid;
}

// A list uploaded at another path than the stored list's: one file stays, the latest.
TEST_F(RepositoryWrites, AListUploadedIntoAnotherZoneLeavesOneFile) {
  // An upload does not move a stored list: it is refused and the list keeps its one file.
  const com::List list = StoredList("Moving", {}, "@U");
  const std::string access = "/shopB/o/" + list.Lid + ".json";
  nlohmann::ordered_json uploaded = {{"lid", list.Lid}, {"name", "Moved"}, {"tracks", nlohmann::ordered_json::object()}};
  auto answer = Put("/stocks/lists" + access, uploaded.dump(), TU);
  ASSERT_EQ(answer.Status, 403) << answer.Body;
  EXPECT_NE(answer.Body.find("an upload does not move it"), std::string::npos) << answer.Body;
  EXPECT_EQ(Stored(list.Lid).Name, list.Name);
  EXPECT_TRUE(std::filesystem::exists(Full("/stocks/lists" + list.Access)));
  EXPECT_FALSE(std::filesystem::exists(Full("/stocks/lists" + access)));
  com::ListsStorage reloaded;
  ASSERT_FALSE(reloaded.Load(false));
  EXPECT_EQ(reloaded.GetListVariant(list.Lid, "o").first.Name, list.Name);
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

TEST_F(RepositoryWrites, SlowUploadersHoldNoThreadAndAQuickUploadIsAnsweredAtOnce) {
  constexpr size_t kDeclared = 2 << 20;
  std::vector<std::unique_ptr<SlowUploader>> slow;
  for (int i = 0; i < 20; ++i) {
    const std::string head = "POST /repository/write/stocks/resources/shop/o/slow" + std::to_string(i) +
                             ".bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + TU +
                             "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                             std::to_string(kDeclared) + "\r\n\r\n";
    // More than what is held in memory: the rest of each body stays to come.
    const std::string first = "--B\r\nContent-Disposition: form-data; name=\"uploadFile\"; filename=\"s.bin\"\r\n\r\n" +
                              std::string((1 << 20) + (256 << 10), 's');
    slow.push_back(std::make_unique<SlowUploader>(server_->Port(), head, first));
    ASSERT_TRUE(slow.back()->Connected());
  }
  const std::string content(kDeclared, 'q');
  auto quick = Put("/stocks/resources/shop/o/quick.bin", content, TU);
  EXPECT_EQ(quick.Status, 200) << quick.Body;
  EXPECT_EQ(Message(quick), "uploaded");
  EXPECT_EQ(zelvoh::testing::ReadRaw(Full("/stocks/resources/shop/o/quick.bin")), content);
  // None of the slow ones was written.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(std::filesystem::exists(Full("/stocks/resources/shop/o/slow" + std::to_string(i) + ".bin")));
}

TEST_F(RepositoryWrites, EachRouteTakesBodiesUpToItsOwnLimit) {
  // Above the default limit of a body: an upload route declares its own.
  const std::string big((40 << 20) + 3, 'b');
  auto stored = Put("/stocks/resources/shop/o/big.bin", big, TU);
  EXPECT_EQ(stored.Status, 200) << stored.Body.substr(0, 200);
  EXPECT_EQ(std::filesystem::file_size(Full("/stocks/resources/shop/o/big.bin")), big.size());

  // Below it: a form larger than the reset route's limit is refused, even though the
  // gate before it reads the request.
  http::Values form;
  form.Add("prefixes", std::string(6 << 20, 'p'));
  auto reset = Call("PUT", "/stocks/player/reset/hashmap/prefixes", TI, form.Encode(),
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(reset.Status, 412) << reset.Body.substr(0, 200);
  EXPECT_EQ(Message(reset), "http: request body too large");
}

}  // namespace
}  // namespace zelvoh::stocks
