/*
 * Checks the storage layer: path lists and path arithmetic, which files are ciphered, whole-file
 * writes and appends, refusal when the disk is nearly full, and folder walks. Most tests work on
 * real files in a TempDir and go through the process-wide FS(), which ScopedFS swaps for a file
 * system that fails, takes notes or scrambles names. RepositoryPath and the space probe are
 * process-wide too, so the writing tests that set them put them back on exit. Listing looks at the
 * disk without FS(), which is how leftovers and scrambled names become visible.
 */
#include "com/core/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using testing::TempDir;

// Record for the JSON tests. The default of Kept shows whether a key absent from the file leaves
// its field alone.
struct Sample {
  std::string Name;
  int Count = 0;
  std::string Kept = "default";
};

void to_json(nlohmann::ordered_json& j, const Sample& s) {
  j = nlohmann::ordered_json{{"name", s.Name}, {"count", s.Count}, {"kept", s.Kept}};
}
// Reads only the keys that are present, so an absent one keeps the field's earlier value instead
// of throwing.
void from_json(const nlohmann::ordered_json& j, Sample& s) {
  if (j.contains("name")) j.at("name").get_to(s.Name);
  if (j.contains("count")) j.at("count").get_to(s.Count);
  if (j.contains("kept")) j.at("kept").get_to(s.Kept);
}

// Plain file system whose renames fail, as a crash between write and rename would.
class FailingRenameFS : public FileSystem {
 public:
  // Everything before the rename works as usual, so the new content has been written out when this
  // fails.
  Error Rename(const std::string&, const std::string&) override {
    return Error("rename: injected failure");
  }
};

// Swaps the process-wide file system for the length of a scope without owning it. Declare it after
// the file system it points to, so that it is destroyed first and FS() never points to a dead
// object.
class ScopedFS {
 public:
  explicit ScopedFS(IFileSystem* fs) { SetFS(fs); }
  ~ScopedFS() { SetFS(nullptr); }
};

// Names as they are on disk, read without FS(). Sorted because directory_iterator gives no fixed
// order.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FPathS, ListOperations) {
  // One path appears twice, to show which of the operations below act on the first occurrence and
  // which on both.
  FPathS paths = {"/z/b.mp3", "/a/c.mp3", "/y/a.mp3", "/a/c.mp3"};
  EXPECT_EQ(paths.IndexOf("/a/c.mp3"), 1);
  EXPECT_EQ(paths.IndexOf("/none"), -1);
  EXPECT_TRUE(paths.Contains("/y/a.mp3"));
  // Only the first match goes, and the result is a new list: the later checks still see all four
  // entries in paths.
  EXPECT_EQ(paths.DeleteOrdered("/a/c.mp3"), (FPathS{"/z/b.mp3", "/y/a.mp3", "/a/c.mp3"}));
  EXPECT_EQ(paths.DeleteOrdered("/none"), paths);
  EXPECT_EQ(Unique(paths), (std::vector<std::string>{"/z/b.mp3", "/a/c.mp3", "/y/a.mp3"}));
  // Moved in: short and long texts, repeats anywhere.
  const std::string longer = "/stocks/catalogs/zone/o/" + std::string(40, 'x') + ".mp3";
  // The 68-character text is beyond the inline buffer of common string implementations, so its
  // characters live on the heap, while the short ones move inside the object. First occurrences
  // keep their order.
  EXPECT_EQ(Unique(FPathS{"/b", longer, "/a", "/b", longer, "/a", "/c"}),
            (std::vector<std::string>{"/b", longer, "/a", "/c"}));
  FPathS sorted = paths;
  // Order goes by the last path component: a.mp3, b.mp3, then c.mp3 twice, whatever the folders
  // are.
  sorted.Sort();
  EXPECT_EQ(sorted.front(), "/y/a.mp3");
  EXPECT_EQ(sorted.back(), "/a/c.mp3");
  FPathS byBase = {"/q/zz", "/a/b/m.mp3", "c", "/d/a", "/e/B"};
  byBase.Sort();
  // Bytes are compared, so the capital B comes before a; a bare name such as c is its own last
  // component.
  EXPECT_EQ(byBase, (FPathS{"/e/B", "/d/a", "c", "/a/b/m.mp3", "/q/zz"}));
  std::vector<std::string> rejected;
  // The predicate answers whether to keep a path and why not; the second callback gets each
  // dropped path with that reason, in list order.
  FPathS kept = paths.Filter(
      [](const std::string& p) { return std::make_pair(p.starts_with("/a"), std::string("not a")); },
      [&](const std::string& p, const std::string& why) { rejected.push_back(p + ":" + why); });
  EXPECT_EQ(kept, (FPathS{"/a/c.mp3", "/a/c.mp3"}));
  EXPECT_EQ(rejected, (std::vector<std::string>{"/z/b.mp3:not a", "/y/a.mp3:not a"}));
}

TEST(FPathS, JsonIsAnArrayOfTexts) {
  nlohmann::ordered_json j = FPathS{"/a", "/b"};
  EXPECT_EQ(j.dump(), R"(["/a","/b"])");
  EXPECT_EQ(j.get<FPathS>(), (FPathS{"/a", "/b"}));
}

// A path is ciphered when both its prefix and its extension match a target. Backslashes count as
// slashes, the extension is case-sensitive, and the stocks media are ciphered by the helper's
// targets only.
TEST(CipherTargets, ShouldCipher) {
  struct Case {
    const char* path;
    bool helper;
    bool server;
  } cases[] = {
      {"/authorities/accounts/a/a.json", true, true},
      {"\\authorities\\accounts\\a\\a.json", true, true},
      {"/authorities/accounts/a/a.JSON", false, false},
      {"/stocks/catalogs/z/o/t.mp3", true, false},
      {"/stocks/artworks/z/o/t.png", true, false},
      {"/stocks/lists/l.json", false, false},
      {"/stocks/catalogs/z/o/t.mp4", false, false},
      {"/transactions/x.trs", true, true},
      {"/authoritiesX/a.json", true, true},  // textual prefix, as stored repositories expect
      {"/authorities/readme", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldCipher(c.path, HelperCipheredTargets), c.helper) << c.path;
    EXPECT_EQ(shouldCipher(c.path, ServerCipheredTargets), c.server) << c.path;
  }
  // The prefix matches, but with no extension listed nothing under it is ciphered.
  EXPECT_FALSE(shouldCipher("/x/a.json", {{"/x", {}}}));
}

TEST(Paths, Expand) {
  const char* home = std::getenv("HOME");
  // A fatal check, since building a std::string from a null pointer below would be undefined.
  ASSERT_NE(home, nullptr);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Expand("~"), CleanPath(home));
  EXPECT_EQ(Expand("~/a//b"), CleanPath(std::string(home) + "/a/b"));
  EXPECT_EQ(Expand("./name"), CleanPath(std::string(cwd) + "/name"));
  // Empty input becomes the current folder's name, not an empty path.
  EXPECT_EQ(Expand(""), ".");
  // The doubled slash and the dot vanish, c/.. cancels out and the trailing slash goes, which
  // leaves /a/b/d.
  EXPECT_EQ(Expand("/a//b/./c/../d/"), "/a/b/d");
  // The tilde stands for the home folder only when it is alone or followed by a slash; otherwise
  // it is part of a name.
  EXPECT_EQ(Expand("~x"), "~x");
}

TEST(Paths, RelativePathInComparesWholeComponents) {
  // The answer starts with a slash when the path is inside and is empty when it is outside, so the
  // folder itself gives "/" and cannot be mistaken for a miss.
  EXPECT_EQ(RelativePathIn("/repo", "/repo"), "/");
  EXPECT_EQ(RelativePathIn("/repo/", "/repo"), "/");
  EXPECT_EQ(RelativePathIn("/repo/a/b.json", "/repo"), "/a/b.json");
  EXPECT_EQ(RelativePathIn("/repo/a/../b", "/repo/"), "/b");
  // The text starts with /repo, but the component is repoX, so a bare prefix comparison would be
  // wrong here.
  EXPECT_EQ(RelativePathIn("/repoX/a", "/repo"), "");
  // Dots are resolved before comparing: this is /etc/passwd, which lies outside.
  EXPECT_EQ(RelativePathIn("/repo/../etc/passwd", "/repo"), "");
  EXPECT_EQ(RelativePathIn("/other", "/repo"), "");
  EXPECT_EQ(RelativePathIn("/x/y", "/"), "/x/y");
}

TEST(Paths, AbsolutePathIsInRepository) {
  // With no repository set, no path may count as inside it.
  RepositoryPath = "";
  EXPECT_FALSE(AbsolutePathIsInRepository("/repo/a"));
  RepositoryPath = "/repo";
  EXPECT_TRUE(AbsolutePathIsInRepository("/repo/a"));
  EXPECT_TRUE(AbsolutePathIsInRepository("/repo"));
  EXPECT_FALSE(AbsolutePathIsInRepository("/repoX/a"));
  EXPECT_FALSE(AbsolutePathIsInRepository("/repo/../x"));
}

TEST(Existence, SizesAndCandidates) {
  TempDir dir;
  ASSERT_FALSE(FS().WriteFile(dir / "seven", "1234567", 0600));
  ASSERT_FALSE(FS().WriteFile(dir / "eight", "12345678", 0600));
  // A missing file counts as too small, and so does one of seven bytes; eight bytes is the
  // smallest size that passes.
  EXPECT_TRUE(FileIsTooSmall(dir / "missing"));
  EXPECT_TRUE(FileIsTooSmall(dir / "seven"));
  EXPECT_FALSE(FileIsTooSmall(dir / "eight"));
  EXPECT_FALSE(FileIsTooSmall(dir.Path()));
  EXPECT_TRUE(FileExists(dir / "seven"));
  // FileExists and DirExists each reject the other kind, so neither is a plain test for existence.
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_TRUE(DirExists(dir.Path()));
  EXPECT_FALSE(DirExists(dir / "seven"));

  // With no candidates to try, the error names the base path.
  auto [none, err] = CandidateFileExistence(dir / "s", {});
  EXPECT_EQ(err.Text(), "basePath Not found " + (dir / "s"));
  // Candidates are tried in the order given: nope is missing, so eight wins although seven exists
  // too.
  auto [found, err2] = CandidateFileExistence(dir / "", {"nope", "eight", "seven"});
  EXPECT_FALSE(err2);
  EXPECT_EQ(found, dir / "eight");
}

TEST(Existence, CreatePathMakesTheFileAndAnswersTheExamination) {
  TempDir dir;
  Error err = CreatePath(dir / "a/b/c.txt");
  // The error tells what was found before the call did its work: the path was missing, and now it
  // exists. A caller must not take this answer for a failure to create; the second call finds the
  // file and returns no error.
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_TRUE(FileExists(dir / "a/b/c.txt"));
  EXPECT_FALSE(CreatePath(dir / "a/b/c.txt"));
}

TEST(Writing, Appends) {
  TempDir dir;
  // The plain append neither makes the file nor leaves an empty one behind; the CreateFileTree
  // forms make both folders and file.
  EXPECT_TRUE(IsNotExist(AppendString("x", dir / "log")));
  EXPECT_FALSE(FileExists(dir / "log"));
  ASSERT_FALSE(AppendStringAndCreateFileTree("one\n", dir / "d/e/log"));
  ASSERT_FALSE(AppendBytesAndCreateFileTree("two\n", dir / "d/e/log"));
  // The plain form works now because the file exists.
  ASSERT_FALSE(AppendBytes("three\n", dir / "d/e/log"));
  EXPECT_EQ(FS().ReadFile(dir / "d/e/log").first, "one\ntwo\nthree\n");
}

// Below the floor of free space, writes into the repository are refused before they
// start: no new file, no replaced record, no journal line; writes elsewhere go on.
TEST(Writing, TheRepositorysFloorOfFreeSpaceRefusesWritesBeforeTheyStart) {
  TempDir repo, outside;
  const std::string saved = RepositoryPath;
  RepositoryPath = repo.Path();
  // Runs on every way out, including a failed ASSERT, which returns from the test at once. A probe
  // left in place would go on deciding the writes of later tests.
  struct Restore {
    std::string saved;
    ~Restore() {
      SetRepositorySpaceProbe(nullptr);
      RepositoryPath = saved;
    }
  } restore{saved};
  // Both files are written before a probe is set, so that there is old content to find intact
  // after a refusal.
  ASSERT_FALSE(WriteBytesAndCreateFileTree("old", repo / "records/a.json"));
  ASSERT_FALSE(AppendBytesAndCreateFileTree("line\n", repo / "journal/log"));
  struct Row {
    const char* name;
    uint64_t all, free;
    bool refused;
  };
  // The floor in these rows is the smaller of 1 % and 256 MiB, and exactly the floor is still
  // enough. For 1000000000 bytes, 1 % is 10000000, below 256 MiB, so 9999999 is refused. For 2^40
  // bytes, 1 % is about 11 GB, so 256 MiB decides.
  const std::vector<Row> rows = {
      {"1 % of a small disk left", 1000000000, 10000000, false},
      {"just below 1 % of a small disk", 1000000000, 9999999, true},
      {"256 MiB left of a large disk", 1ull << 40, 256ull << 20, false},
      {"just below 256 MiB of a large disk", 1ull << 40, (256ull << 20) - 1, true},
      {"nothing left", 1ull << 30, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The probe answers total and free bytes in that order. It refers to the current row, and the
    // next pass replaces it.
    SetRepositorySpaceProbe([&row] { return Result<std::pair<uint64_t, uint64_t>>{{row.all, row.free}, Error()}; });
    EXPECT_EQ(static_cast<bool>(CheckRepositoryRoom()), row.refused);
    // One write of each kind: a new file, a replaced one and an appended line. All three must
    // agree with the row.
    const Error write = WriteBytesAndCreateFileTree("new", repo / "records/b.json");
    const Error replace = WriteFileAtomically(repo / "records/a.json", "replaced", 0600);
    const Error append = AppendBytesAndCreateFileTree("more\n", repo / "journal/log");
    EXPECT_EQ(IsNoRoomError(write), row.refused) << write.Text();
    EXPECT_EQ(IsNoRoomError(replace), row.refused) << replace.Text();
    EXPECT_EQ(IsNoRoomError(append), row.refused) << append.Text();
    EXPECT_FALSE(WriteBytesAndCreateFileTree("elsewhere", outside / "x.json")) << "outside the repository";
    if (row.refused) {
      EXPECT_EQ(FS().ReadFile(repo / "records/a.json").first, "old");
      EXPECT_FALSE(FileExists(repo / "records/b.json"));
      EXPECT_EQ(FS().ReadFile(repo / "journal/log").first, "line\n");
    } else {
      // The writes went through, so the starting state is put back for the next row: the old
      // record, no b.json and a journal of one line.
      EXPECT_EQ(FS().ReadFile(repo / "records/a.json").first, "replaced");
      ASSERT_FALSE(WriteFileAtomically(repo / "records/a.json", "old", 0600));
      ASSERT_FALSE(FS().Remove(repo / "records/b.json"));
      ASSERT_FALSE(WriteFileAtomically(repo / "journal/log", "line\n", 0600));
    }
    // Refused or not, no temporary file may stay. The folder itself may never have been made,
    // hence the check.
    if (std::filesystem::exists(repo / "tmp/writes")) { EXPECT_EQ(Listing(repo / "tmp/writes"), std::vector<std::string>{}); }
  }
}

// A write that found no room is known by the mark the storage layer sets, kept through
// every way of wrapping an error; the same words in an error that has no mark (a request's
// id echoed in a refusal) are no such failure.
TEST(Writing, TheNoRoomMarkSurvivesWrappingAndWordsAloneAreNoMark) {
  // The mark comes from the error number: ENOSPC and EDQUOT set it, ENOENT does not.
  const Error full = OsError("open", "/r/tmp/.a.json.tmp1-1", ENOSPC);
  const Error quota = OsError("write", "/r/a.json", EDQUOT);
  const Error missing = OsError("open", "/r/a.json", ENOENT);
  // These two carry a cause given by hand instead of an error number; the cause also picks the
  // answer's reason, full or unwritable.
  const Error floor = Error(std::string(NoRoomText) + ": " + std::string(NoRoomFullReason) + ": 12 bytes free",
                            ErrorCause::NoRoom);
  const Error readOnly = Error("insufficient storage: the repository cannot be written: read-only file system",
                               ErrorCause::Unwritable);
  struct Row {
    const char* name;
    Error err;
    bool noRoom;
    std::string answer;  // NoRoomAnswerOf's text when noRoom
  };
  const std::string fullAnswer = std::string(NoRoomText) + ": " + std::string(NoRoomFullReason);
  // Marked errors go through each way of wrapping, and unmarked ones repeat the same words. The
  // answer expected is the short general text, without the path or id of the original error.
  const Row rows[] = {
      {"the system's ENOSPC", full, true, fullAnswer},
      {"the system's EDQUOT", quota, true, fullAnswer},
      {"wrapped with a message", ErrorWithError("Member m not committed ", full), true, fullAnswer},
      {"prefixed", WithPrefix("CommitGroup", floor), true, fullAnswer},
      {"formatted", Errorf("{} {} not committed: {}", "Group", "g", quota), true, fullAnswer},
      {"rewritten", full.Rewritten("/tmp/.a.json.tmp1-1: no space left on device"), true, fullAnswer},
      {"wrapped twice", WithPrefix("a: ", ErrorWithError("b ", readOnly)), true,
       std::string(NoRoomText) + ": " + std::string(NoRoomUnwritableReason)},
      {"another system error", ErrorWithError("x ", missing), false, ""},
      {"the words in a plain error", Error("x: no space left on device"), false, ""},
      {"the guard's words in a plain error", Error("insufficient storage: the disk is full: 1 byte"), false, ""},
      {"the words formatted without an error", Errorf("unknown id {}", "x: disk quota exceeded"), false, ""},
      {"no error", Error(), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsNoRoomError(row.err), row.noRoom) << row.err.Text();
    // The answer is asked for only when the mark is there.
    if (row.noRoom) {
      EXPECT_EQ(NoRoomAnswerOf(row.err).Text(), row.answer);
    }
  }
  // The text is the wrapping's as before; only the mark is added.
  EXPECT_EQ(ErrorWithError("m ", full).Text(), "m - error: open /r/tmp/.a.json.tmp1-1: no space left on device");
  EXPECT_EQ(WithPrefix("p ", full).Text(), "p open /r/tmp/.a.json.tmp1-1: no space left on device");
}

// Appenders racing on a file that does not exist yet (nor its folder) all keep their
// records: the file is created by the first open and never truncated.
TEST(Writing, ConcurrentAppendsToANewFileAllLand) {
  TempDir dir;
  // Neither folder exists, so the threads race to make the folders as well as the file.
  const std::string path = dir / "new/folder/journal";
  constexpr int threads = 8, each = 100;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    // The thread number is captured by value, since the loop changes i while the threads run; the
    // path is shared by reference and outlives them, as they are joined below.
    pool.emplace_back([&, i] {
      for (int k = 0; k < each; ++k) {
        EXPECT_FALSE(AppendBytesAndCreateFileTree(fmt::format("{}-{}\n", i, k), path));
      }
    });
  }
  // Joining first makes sure that all appends are finished before the file is read.
  for (auto& th : pool) th.join();
  const std::string content = FS().ReadFile(path).first;
  std::set<std::string> lines;
  // Cuts the content at each newline; text after the last newline would not be counted as a line.
  for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(content.substr(start, end - start));
  }
  // 8 threads of 100 records give 800 different lines. The set would hide a repeated line, so the
  // newlines are counted as well.
  EXPECT_EQ(lines.size(), size_t{threads * each});
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), threads * each);
  EXPECT_EQ(FS().Stat(path).first.Perm(), 0600u);
}

TEST(Writing, JsonRecordRoundTripWithMode0600AndNoLeftovers) {
  TempDir dir;
  const std::string path = dir / "deep/folder/r.json";
  Sample s{"a", 3, "x"};
  // The plain save does not make missing folders; it reports them as not existing.
  EXPECT_TRUE(IsNotExist(SaveToJsonFile(s, path)));
  ASSERT_FALSE(SaveToJsonFileAndCreateFileTree(s, path));
  // Compact text with the keys in the order to_json lists them, which ordered_json keeps.
  EXPECT_EQ(FS().ReadFile(path).first, R"({"name":"a","count":3,"kept":"x"})");
  auto [info, err] = FS().Stat(path);
  EXPECT_EQ(info.Perm(), 0600u);
  // Nothing but the record remains, so the temporary file of the write is gone.
  EXPECT_EQ(Listing(dir / "deep/folder"), std::vector<std::string>{"r.json"});

  // Keys are case-sensitive, so NAME does not fill the name; unknown keys are skipped, and kept is
  // absent, so its default stays.
  ASSERT_FALSE(FS().WriteFile(path, R"({"NAME":"ignored","count":9,"other":1})", 0600));
  Sample loaded;
  ASSERT_FALSE(LoadFromJsonFile(loaded, path));
  EXPECT_EQ(loaded.Count, 9);
  EXPECT_EQ(loaded.Kept, "default");

  // Text that does not parse comes back as an error, not as an exception out of the load.
  ASSERT_FALSE(FS().WriteFile(path, "{not json", 0600));
  EXPECT_TRUE(LoadFromJsonFile(loaded, path));
}

TEST(Writing, AFailedRenameLeavesTheOldRecordReadable) {
  TempDir dir;
  const std::string path = dir / "r.json";
  ASSERT_FALSE(SaveToJsonFile(Sample{"old", 1}, path));
  {
    // The inner scope ends the swap, so the checks after it read through the usual file system
    // again.
    FailingRenameFS failing;
    ScopedFS scoped(&failing);
    EXPECT_EQ(SaveToJsonFile(Sample{"new", 2}, path).Text(), "rename: injected failure");
    // The form that makes folders must not hide a failed rename either.
    EXPECT_TRUE(WriteBytesAndCreateFileTree("garbage", path));
  }
  Sample loaded;
  ASSERT_FALSE(LoadFromJsonFile(loaded, path));
  EXPECT_EQ(loaded.Name, "old");
  // The failed writes also cleaned up their temporary files.
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"r.json"});
}

// Plain file system that notes renames and opens in order; an opened folder can be handed
// over as a descriptor that refuses to sync as an unsupporting file system does (a pipe:
// EINVAL) or as a failing one does (no descriptor: EBADF).
class SyncNotingFS : public FileSystem {
 public:
  // How an opened folder behaves when it is synced; plain files are not affected.
  enum class FolderSync { Works, Unsupported, Fails };
  FolderSync folderSync = FolderSync::Works;
  // Moves the target's folder away right after the rename, as a concurrent move would.
  bool folderMovedAfterRename = false;
  std::vector<std::string> calls;

  // The call is noted before it is tried, so a failing rename would show up too. The folder is
  // moved only after a success, which puts the loss between the rename and the folder's sync.
  Error Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + to);
    Error err = FileSystem::Rename(from, to);
    if (!err && folderMovedAfterRename) std::filesystem::rename(ParentOf(to), ParentOf(to) + ".moved");
    return err;
  }
  Result<File> Open(const std::string& name) override {
    calls.push_back("open " + name);
    // Only folders get a substitute descriptor; files open as usual, so the write itself is not
    // disturbed.
    if (folderSync == FolderSync::Works || !std::filesystem::is_directory(name)) return FileSystem::Open(name);
    // Reports success with descriptor -1, so the failure comes from the sync and not from the
    // open.
    if (folderSync == FolderSync::Fails) return {File(-1, name), Error()};
    // The read end of the pipe stands in for the folder: it is a valid descriptor, but fsync on it
    // fails with EINVAL.
    int ends[2];
    if (::pipe(ends) != 0) return {File(), Error("pipe failed")};
    ::close(ends[1]);
    return {File(ends[0], name), Error()};
  }
};

// Puts the repository path back however the test ends, so that later tests never see a
// removed folder.
class RepositoryPathRestorer {
 public:
  RepositoryPathRestorer() : before_(RepositoryPath) {}
  ~RepositoryPathRestorer() { RepositoryPath = before_; }
  // Copying is ruled out so that the path is put back once, by one owner.
  RepositoryPathRestorer(const RepositoryPathRestorer&) = delete;
  RepositoryPathRestorer& operator=(const RepositoryPathRestorer&) = delete;

 private:
  std::string before_;
};

TEST(Writing, AWholeFileWriteSyncsTheFolderOfItsNewNameAfterTheRename) {
  TempDir dir;
  RepositoryPathRestorer restorer;
  // Only a path is set here; the folder is made by the write of the second case.
  RepositoryPath = dir / "repo";
  struct Case {
    std::string path;
    const char* where;
  };
  // Outside the repository the temporary file lies beside the target; inside it, in the
  // repository's temporary folder, while the folder synced is still the target's.
  for (const Case& c : {Case{dir / "plain/r.json", "beside"}, Case{dir / "repo/accounts/r.json", "in the repository"}}) {
    SyncNotingFS noting;
    ScopedFS scoped(&noting);
    ASSERT_FALSE(SaveJsonTextAndCreateFileTree("{}", c.path)) << c.where;
    // The last two calls of a write must be the rename onto the target and then the open of the
    // target's folder. A sync before the rename would not make the new name durable.
    const std::vector<std::string> tail = {"rename " + c.path, "open " + ParentOf(c.path)};
    // Guards the step back by two from the end, which is invalid on a shorter list.
    ASSERT_GE(noting.calls.size(), 2u) << c.where;
    EXPECT_EQ(std::vector<std::string>(noting.calls.end() - 2, noting.calls.end()), tail) << c.where;
    EXPECT_EQ(FS().ReadFile(c.path).first, "{}") << c.where;

    // Once renamed, the new content is what readers get: a folder that cannot sync leaves
    // the write a success, logged when the file system failed rather than declined.
    struct Refusal {
      SyncNotingFS::FolderSync sync;
      std::string text;
      std::vector<std::string> logged;
    };
    // EINVAL means the file system does not offer the sync, so nothing is logged; EBADF is a real
    // failure and gives one line. The write succeeds both times.
    const Refusal refusals[] = {
        {SyncNotingFS::FolderSync::Unsupported, "{\"v\":2}", {}},
        {SyncNotingFS::FolderSync::Fails, "{\"v\":3}",
         {"renamed file kept, but its folder is not synced: sync " + ParentOf(c.path) + ": bad file descriptor"}},
    };
    for (const Refusal& r : refusals) {
      noting.folderSync = r.sync;
      // Drops the calls of the write before, so that the tail below belongs to this one.
      noting.calls.clear();
      std::vector<std::string> logged;
      {
        testing::LogCapture log;
        EXPECT_FALSE(SaveJsonText(r.text, c.path)) << c.where;
        // The lines are copied out before the capture ends, as they are compared after it.
        logged = log.Lines();
      }
      ASSERT_GE(noting.calls.size(), 2u) << c.where;
      EXPECT_EQ(std::vector<std::string>(noting.calls.end() - 2, noting.calls.end()), tail) << c.where;
      EXPECT_EQ(logged, r.logged) << c.where;
      EXPECT_EQ(FS().ReadFile(c.path).first, r.text) << c.where;
      // A trouble with the folder's sync must not leave a temporary file next to the record.
      EXPECT_EQ(Listing(ParentOf(c.path)), std::vector<std::string>{"r.json"}) << c.where;
    }

    // A folder gone between the rename and its sync is not made again by the retry that
    // makes missing folders.
    noting.folderSync = SyncNotingFS::FolderSync::Works;
    // The open of the folder now fails with ENOENT, the same error that makes the tree-making save
    // create folders and try again.
    noting.folderMovedAfterRename = true;
    std::vector<std::string> logged;
    {
      testing::LogCapture log;
      // Success, because the rename was done. Trying again would make the folder anew and write a
      // second copy there.
      EXPECT_FALSE(SaveJsonTextAndCreateFileTree("{\"v\":4}", c.path)) << c.where;
      logged = log.Lines();
    }
    EXPECT_EQ(logged, std::vector<std::string>{"renamed file kept, but its folder is not synced: open " +
                                               ParentOf(c.path) + ": no such file or directory"})
        << c.where;
    // The folder was not made again, and the record went along to where the folder was moved.
    EXPECT_FALSE(std::filesystem::exists(ParentOf(c.path))) << c.where;
    EXPECT_EQ(FS().ReadFile(ParentOf(c.path) + ".moved/r.json").first, "{\"v\":4}") << c.where;
  }
}

TEST(Writing, ThroughTheHelperFileSystem) {
  TempDir dir;
  HelperFileSystem helper(dir.Path());
  ScopedFS scoped(&helper);
  ASSERT_FALSE(WriteBytesAndCreateFileTree("data", dir / "stocks/x.bin"));
  EXPECT_EQ(FS().ReadFile(dir / "stocks/x.bin").first, "data");
  // On disk both the folder and the file carry scrambled names, while the helper's own base folder
  // keeps its plain one.
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{ScrambleName("stocks")});
  EXPECT_EQ(Listing(dir / ScrambleName("stocks")), std::vector<std::string>{ScrambleName("x.bin")});
}

TEST(Walking, IterateInFolderCountsAndSkipsHidden) {
  TempDir dir;
  for (const char* name : {".hidden", "a", "b"}) {
    ASSERT_FALSE(FS().WriteFile(dir / name, "x", 0600));
  }
  // Each entry holds the index, the count of entries and the path, as the callback received them.
  std::vector<std::tuple<int, int, std::string>> calls;
  auto record = [&](int i, int n, const std::string& p) {
    calls.emplace_back(i, n, p);
    return Error();
  };
  // The third argument asks for recursion, the fourth for hidden files to be skipped.
  ASSERT_FALSE(IterateInFolder(dir.Path(), record, false, true));
  ASSERT_EQ(calls.size(), 2u);
  // A set, since the order of a folder's entries is not fixed: the indexes must be 0 and 1,
  // whichever file gets which.
  std::set<int> indexes;
  for (const auto& [i, n, p] : calls) {
    indexes.insert(i);
    // The count leaves out the skipped file, so a callback can use it as the true total.
    EXPECT_EQ(n, 2);
    EXPECT_NE(p, dir / ".hidden");
  }
  EXPECT_EQ(indexes, (std::set<int>{0, 1}));
  calls.clear();
  ASSERT_FALSE(IterateInFolder(dir.Path(), record, false, false));
  // With hidden files included, both the calls and the count rise to three.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& [i, n, p] : calls) EXPECT_EQ(n, 3);
}

TEST(Walking, IterateInFolderRecursesAndReportsErrors) {
  TempDir dir;
  ASSERT_FALSE(FS().MkdirAll(dir / "sub/deeper", 0777));
  ASSERT_FALSE(FS().WriteFile(dir / "sub/deeper/f", "x", 0600));
  ASSERT_FALSE(FS().WriteFile(dir / "top", "x", 0600));
  std::vector<std::string> seen;
  auto record = [&](int, int, const std::string& p) {
    seen.push_back(p);
    return Error();
  };
  ASSERT_FALSE(IterateInFolder(dir.Path(), record, false, true));
  // Without recursion the folder sub is passed over, not handed to the callback.
  EXPECT_EQ(seen, std::vector<std::string>{dir / "top"});
  seen.clear();
  ASSERT_FALSE(IterateInFolder(dir.Path(), record, true, true));
  // The visiting order is not fixed, so the paths are sorted before comparing; only files are
  // reported, not the folders on the way.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{dir / "sub/deeper/f", dir / "top"}));

  // An error from the callback ends the walk and comes back with the index and path it failed at.
  Error err = IterateInFolder(dir / "sub/deeper", [](int, int, const std::string&) {
    return Error("stop");
  }, true, true);
  EXPECT_EQ(err.Text(), "FileIteratorFunc did fail at index 0 " + (dir / "sub/deeper/f") +
                            "- error: stop");
  // A folder that cannot be opened gives another text, so a caller can tell the two failures
  // apart.
  err = IterateInFolder(dir / "missing", record, true, true);
  EXPECT_EQ(err.Text(), "opening folder did fail - error: open " + (dir / "missing") +
                            ": no such file or directory");
}

TEST(Walking, IterateInFolderGivesPlainNamesInTheHelper) {
  TempDir dir;
  HelperFileSystem helper(dir.Path());
  ScopedFS scoped(&helper);
  // Whether a file is hidden must be judged by its plain name, as the name on disk is scrambled.
  ASSERT_FALSE(WriteBytesAndCreateFileTree("x", dir / "lists/.secret"));
  ASSERT_FALSE(WriteBytesAndCreateFileTree("x", dir / "lists/l1.json"));
  std::vector<std::string> seen;
  ASSERT_FALSE(IterateInFolder(dir / "lists", [&](int, int n, const std::string& p) {
    // Two files are stored, but the hidden one is neither visited nor counted.
    EXPECT_EQ(n, 1);
    seen.push_back(p);
    return Error();
  }, true, true));
  EXPECT_EQ(seen, std::vector<std::string>{dir / "lists/l1.json"});
}

}  // namespace
}  // namespace zelvoh::com
