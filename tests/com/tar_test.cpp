/*
 * Exercises writing, listing and unpacking tar archives, plus the text form of durations. Files
 * made by the code under test go to the system's tar program, and archives made by that program or
 * by libarchive go the other way, so an error shared by writer and reader still shows. Each test
 * works in its own temporary folder, with small helpers to run a program, read a file whole and
 * build an archive entry by entry. The unpacking tests look at three results together: the names
 * returned, the error text and what is on disk. The sparse test also swaps process-wide repository
 * settings and has to put them back.
 */
#include "com/core/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "com/core/duration_text.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "support/sparse_archive.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Runs a program with arguments (no shell) and answers its exit status and output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& args) {
  // One pipe takes both stdout and stderr, so a failing program's message ends up in the text that
  // the assertions print. Both processes must close their spare write ends: read reports the end
  // only once nobody holds one, and the loop below would otherwise wait forever.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {-1, ""};
  pid_t pid = ::fork();
  // The child either becomes the program or leaves with 127, the shell's code for a command not
  // found. It uses _exit so that the test process's copied buffers and exit handlers do not run a
  // second time.
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // The pointers borrow the strings in args, which stay alive until exec replaces the process.
    // The list must end with a null pointer, since execvp gets no count.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  // The child is waited for only after its output is drained. The other order could hang: a child
  // that fills the pipe blocks in write and never exits.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by a signal has no exit code and is answered as -1, so it cannot pass for a
  // success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a check
// against empty content does not prove that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One entry for MakeArchive. The tests fill it by position in brace lists, so the order of the
// fields matters; what is left out gives an empty regular file with mode 0644 and a fixed past
// time.
struct EntrySpec {
  std::string name{};
  unsigned type = AE_IFREG;
  unsigned perm = 0644;
  std::string content{};
  int64_t mtime = 1600000000;
  std::string symlink{};
  // A hard link keeps the regular file type and differs only by having this target, unlike a
  // symbolic link, which has a type of its own.
  std::string hardlink{};
};

// An archive made entry by entry with libarchive, for shapes GNU tar will not write.
std::string MakeArchive(const std::vector<EntrySpec>& specs) {
  // libarchive writes into this fixed buffer, so an archive with its padding has to fit in 1 MiB.
  std::vector<char> out(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  // This format writes plain ustar headers and adds extended ones only for entries that need them,
  // so small entries take one 512-byte header each.
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& s : specs) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, s.name.c_str());
    archive_entry_set_filetype(e, s.type);
    archive_entry_set_perm(e, s.perm);
    archive_entry_set_mtime(e, s.mtime, 0);
    if (!s.symlink.empty()) archive_entry_set_symlink(e, s.symlink.c_str());
    if (!s.hardlink.empty()) archive_entry_set_hardlink(e, s.hardlink.c_str());
    // The size goes into the header, which precedes the data, so it must be set before the header
    // is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(s.content.size()));
    archive_write_header(a, e);
    if (!s.content.empty()) archive_write_data(a, s.content.data(), s.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end blocks and the padding; only then does used hold the full length that
  // is returned below.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

// Below a second the text uses one smaller unit with a trimmed fraction, so 1500 ns is 1.5µs. From
// a minute on the lower units stay even when zero: 62500 ms is 1m plus 2.5s, and one hour is
// 1h0m0s.
TEST(DurationText, UnitsLikeLogLinesShowThem) {
  using namespace std::chrono;
  EXPECT_EQ(DurationText(nanoseconds(0)), "0s");
  EXPECT_EQ(DurationText(nanoseconds(999)), "999ns");
  EXPECT_EQ(DurationText(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(DurationText(milliseconds(250)), "250ms");
  EXPECT_EQ(DurationText(milliseconds(62500)), "1m2.5s");
  EXPECT_EQ(DurationText(hours(1)), "1h0m0s");
  EXPECT_EQ(DurationText(seconds(-3)), "-3s");
}

TEST(Tar, GnuTarReadsOurArchive) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.WriteFile(dir / "one.txt", "first file\n", 0640));
  ASSERT_FALSE(fs.MkdirAll(dir / "folder", 0777));
  std::string big(300000, 'x');
  // Every seventh byte changes and the pattern repeats after 7 * 26 = 182 bytes, which does not
  // divide 512, so a swapped or repeated tar block alters the content.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(fs.WriteFile(dir / "big.bin", big, 0600));
  // The name exceeds the 100 bytes of the classic name field and holds non-ASCII letters, so both
  // must survive the trip through the other program.
  const std::string longName = "deep/" + std::string(120, 'n') + "/été.bin";
  std::map<int, std::string> paths = {
      {0, dir / "one.txt"}, {1, dir / "folder"}, {2, dir / "big.bin"}};
  // The folders made/here do not exist yet; Tar has to create them.
  const std::string archive = dir / "made/here/out.tar";
  // The callback maps each path on disk to its name in the archive, so the temporary folder's own
  // path does not leak into the entries.
  ASSERT_FALSE(Tar(paths, archive, [&](const std::string& p) {
    return p == dir / "big.bin" ? longName : "in/" + p.substr(p.find_last_of('/') + 1);
  }));
  auto [info, err] = fs.Stat(archive);
  ASSERT_FALSE(err);
  EXPECT_EQ(info.Perm(), 0600u);

  auto [status, listing] = RunProgram({"tar", "-tf", archive});
  ASSERT_EQ(status, 0) << listing;
  // Entries follow the order of the map's keys, and the folder at position 1 leaves no entry.
  EXPECT_EQ(listing, "in/one.txt\n" + longName + "\n");
  ASSERT_FALSE(fs.MkdirAll(dir / "x", 0777));
  auto [status2, out2] = RunProgram({"tar", "-xf", archive, "-C", dir / "x"});
  ASSERT_EQ(status2, 0) << out2;
  EXPECT_EQ(Slurp(dir / "x/in/one.txt"), "first file\n");
  EXPECT_EQ(Slurp(dir / ("x/" + longName)), big);
  EXPECT_EQ(fs.Stat(dir / "x/in/one.txt").first.Perm(), 0640u);
}

TEST(Tar, BytesHoldEveryFileAndEndWithTheEndBlocks) {
  // An empty list is still a valid archive: just the two zero blocks of 512 bytes that mark the
  // end.
  auto [empty, emptyErr] = TarBytes({});
  ASSERT_FALSE(emptyErr) << emptyErr.Text();
  EXPECT_EQ(empty, std::string(1024, '\0'));

  // These 154 bytes contain no slash, so the name cannot be split between the two ustar name
  // fields and needs an extended header.
  const std::string longName = std::string(150, 'n') + ".url";
  // Two entries share a name on purpose: both must be written, in order, rather than merged.
  auto [bytes, err] = TarBytes({{"a.url", "one\n", 0777, 1700000000}, {"a.url", "two\n", 0777, 1700000000},
                                {longName, "three", 0644, 1700000000}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.WriteFile(dir / "out.tar", bytes, 0600));
  auto [status, listing] = RunProgram({"tar", "-tvf", dir / "out.tar"});
  ASSERT_EQ(status, 0) << listing;
  const auto lines = SplitString(listing, "\n");
  // At least three rather than exactly three, because the listing ends with a newline and
  // splitting can leave an empty last piece.
  ASSERT_GE(lines.size(), 3u) << listing;
  EXPECT_EQ(lines[0].rfind("-rwxrwxrwx", 0), 0u) << listing;
  EXPECT_NE(lines[0].find(" a.url"), std::string::npos);
  EXPECT_NE(lines[1].find(" a.url"), std::string::npos);
  EXPECT_NE(lines[2].find(longName), std::string::npos);
}

TEST(Tar, FilesAreTheirEntriesThenEndBlocksPaddedToWholeTenKibRecords) {
  TempDir dir;
  FileSystem fs;
  std::string big(23000, 'x');
  for (size_t i = 0; i < big.size(); i += 5) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<TarFile> files = {
      {"in/empty", "", 0600, 1700000000}, {"in/one.txt", "first file\n", 0640, 1700000001},
      {"deep/" + std::string(120, 'n') + "/été.bin", big, 0755, 1700000002}};
  // One archive within its first record, one that spans three.
  for (size_t count : {size_t(2), size_t(3)}) {
    SCOPED_TRACE(count);
    std::map<int, std::string> paths;
    std::map<std::string, std::string> names;
    for (size_t i = 0; i < count; ++i) {
      const std::string path = dir / ("f" + std::to_string(i));
      ASSERT_FALSE(fs.WriteFile(path, files[i].Content, files[i].Mode));
      // The mode given at creation is subject to the umask; chmod sets it exactly, so that it
      // equals the mode handed to TarBytes.
      ASSERT_EQ(::chmod(path.c_str(), files[i].Mode), 0);
      // The pair is access time, then modification time. Without a fixed modification time the
      // headers would carry the current clock and the byte comparison below would fail.
      const struct timespec times[2] = {{files[i].ModTime, 0}, {files[i].ModTime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      paths[int(i)] = path;
      names[path] = files[i].Name;
    }
    const std::string archive = dir / "out.tar";
    ASSERT_FALSE(Tar(paths, archive, [&](const std::string& p) { return names.at(p); }));
    // The same entries built in memory give the expected bytes, which ties the two writers
    // together: a change to the headers of one must be made in the other.
    auto [expected, err] = TarBytes(std::vector<TarFile>(files.begin(), files.begin() + long(count)));
    ASSERT_FALSE(err) << err.Text();
    // Rounds up to whole records of 10240 bytes: 2560 gives (2560 + 10239) / 10240 = 1 record,
    // while the 23000 bytes of the big file alone need three.
    expected.resize((expected.size() + 10239) / 10240 * 10240, '\0');
    const std::string written = Slurp(archive);
    EXPECT_EQ(written.size(), expected.size());
    // Compared as a plain condition, so that a failure does not print kilobytes of binary.
    EXPECT_TRUE(written == expected);

    auto [status, listing] = RunProgram({"tar", "-tvf", archive});
    ASSERT_EQ(status, 0) << listing;
    const auto lines = SplitString(listing, "\n");
    ASSERT_GE(lines.size(), count) << listing;
    EXPECT_EQ(lines[1].rfind("-rw-r-----", 0), 0u) << listing;
    EXPECT_NE(lines[count - 1].find(files[count - 1].Name), std::string::npos) << listing;
    // Files left from the previous round would satisfy the checks below even if nothing were
    // extracted.
    std::filesystem::remove_all(dir / "x");
    ASSERT_FALSE(fs.MkdirAll(dir / "x", 0777));
    auto [extracted, out] = RunProgram({"tar", "-xf", archive, "-C", dir / "x"});
    ASSERT_EQ(extracted, 0) << out;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(Slurp(dir / ("x/" + files[i].Name)), files[i].Content);
  }
}

// Positions have to run from 0 without a gap. With keys 0 and 2, position 1 has no path, and the
// empty path shows up as the gap after "stat" in the message.
TEST(Tar, MissingPositionFailsWithTheStatOfTheEmptyPath) {
  TempDir dir;
  ASSERT_FALSE(FS().WriteFile(dir / "a", "a", 0600));
  Error err = Tar({{0, dir / "a"}, {2, dir / "a"}}, dir / "out.tar",
                  [](const std::string& p) { return p; });
  EXPECT_EQ(err.Text(), "stat : no such file or directory");
}

// Linux lets /dev/full be opened but fails each write to it for lack of space, so an ignored
// result at closing would look like success here.
TEST(Tar, AFailureToFinishTheArchiveIsReported) {
  TempDir dir;
  ASSERT_FALSE(FS().WriteFile(dir / "a", "small", 0600));
  // The entry stays in libarchive's buffer until the end blocks are written at close.
  Error err = Tar({{0, dir / "a"}}, "/dev/full", [](const std::string&) { return "a"; });
  EXPECT_TRUE(err.Text().find("no space left on device") != std::string::npos) << err.Text();
}

TEST(Untar, ReadsGnuTarArchivesPlainAndGzipped) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.MkdirAll(dir / "src/sub", 0777));
  ASSERT_FALSE(fs.WriteFile(dir / "src/a.txt", "alpha", 0644));
  ASSERT_FALSE(fs.WriteFile(dir / "src/ü.txt", "", 0644));
  ASSERT_FALSE(fs.WriteFile(dir / "src/sub/b.bin", std::string(70000, 'b'), 0600));
  // The setuid bit is set so that the check on the unpacked mode can show it dropped: 04755 in,
  // 0755 out.
  ASSERT_EQ(::chmod((dir / "src/a.txt").c_str(), 04755), 0);
  // Archiving "." puts "./" before each name and adds entries for the folders, which untar must
  // accept but not return among the names.
  ASSERT_EQ(RunProgram({"tar", "-cf", dir / "plain.tar", "-C", dir / "src", "."}).first, 0);
  ASSERT_EQ(RunProgram({"tar", "-czf", dir / "zipped.tgz", "-C", dir / "src", "."}).first, 0);

  for (auto [archive, gzip] : {std::pair{dir / "plain.tar", false}, {dir / "zipped.tgz", true}}) {
    const std::string out = dir / (gzip ? "outz" : "out");
    std::ifstream in(archive, std::ios::binary);
    LogCapture capture;
    auto [names, err] = untar(in, out, gzip);
    ASSERT_FALSE(err) << err.Text();
    // tar stores files in the order the folder yields them, which varies, so the names are sorted.
    // The ü comes last because its first byte is above all ASCII.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"./a.txt", "./sub/b.bin", "./ü.txt"}));
    EXPECT_EQ(Slurp(out + "/a.txt"), "alpha");
    EXPECT_EQ(Slurp(out + "/sub/b.bin"), std::string(70000, 'b'));
    EXPECT_EQ(fs.Stat(out + "/a.txt").first.Mode & 07777, 0755u);  // setuid masked
    using std::chrono::floor;
    using std::chrono::seconds;
    // The header stores whole seconds, so the fraction kept by the source file has to be cut
    // before comparing.
    EXPECT_EQ(floor<seconds>(fs.Stat(out + "/sub/b.bin").first.ModTime),
              floor<seconds>(fs.Stat(dir / "src/sub/b.bin").first.ModTime));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_TRUE(capture.Lines()[0].starts_with("extracted tarball into " + out + ": 3 files, "))
        << capture.Lines()[0];
  }
}

// The archive holds "k/f" but no entry for "k", so unpacking has to create the parent folder
// itself.
TEST(Untar, OurArchiveRoundTrips) {
  TempDir dir;
  ASSERT_FALSE(FS().WriteFile(dir / "f", "content", 0600));
  ASSERT_FALSE(Tar({{0, dir / "f"}}, dir / "t.tar", [](const std::string&) { return "k/f"; }));
  std::ifstream in(dir / "t.tar", std::ios::binary);
  auto [names, err] = untar(in, dir / "x", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(names, std::vector<std::string>{"k/f"});
  EXPECT_EQ(Slurp(dir / "x/k/f"), "content");
}

TEST(Untar, RefusesHostileEntries) {
  // Names fail for a ".." component, a backslash or having nothing besides the slash; the message
  // quotes the name with its backslash doubled. The hard link shows an ordinary file mode in its
  // error, as only its target gives it away.
  struct Case {
    EntrySpec entry;
    std::string error;
  } cases[] = {
      {{"x/../y"}, "tar contained invalid name error \"x/../y\""},
      {{"/"}, "tar contained invalid name error \"/\""},
      {{"../up"}, "tar contained invalid name error \"../up\""},
      {{"a/.."}, "tar contained invalid name error \"a/..\""},
      {{".."}, "tar contained invalid name error \"..\""},
      {{"a\\b.txt"}, "tar contained invalid name error \"a\\\\b.txt\""},
      {{"link", AE_IFLNK, 0777, "", 1600000000, "/etc/passwd"},
       "tar file entry link contained unsupported file type Lrwxrwxrwx"},
      {{"hard", AE_IFREG, 0644, "", 1600000000, "", "victim"},
       "tar file entry hard contained unsupported file type -rw-r--r--"},
      {{"fifo", AE_IFIFO, 0644}, "tar file entry fifo contained unsupported file type prw-r--r--"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A good entry comes first, to show that files written before the refusal stay reported
    // alongside the error.
    std::istringstream in(MakeArchive({{"before.txt", AE_IFREG, 0644, "ok"}, c.entry}));
    LogCapture capture;
    auto [names, err] = untar(in, dir / "out", false);
    EXPECT_EQ(err.Text(), c.error) << c.entry.name;
    EXPECT_EQ(names, std::vector<std::string>{"before.txt"}) << c.entry.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out/link"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/hard"));
    EXPECT_FALSE(std::filesystem::exists(dir / "y"));
    // This is where "../up" would land if it were joined to the destination unchecked.
    EXPECT_FALSE(std::filesystem::exists(dir / "up"));
    // The archive has no folder entry, so the one dir in the log line comes from unpacking a plain
    // file.
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_TRUE(capture.Lines()[0].starts_with("error extracting tarball into " + (dir / "out") +
                                               " after 1 files, 1 dirs, "));
    EXPECT_TRUE(capture.Lines()[0].ends_with(": " + c.error));
  }
}

// Limits are entries, then bytes; zero means no limit and reaching a limit exactly is allowed.
// Folders count as entries, so with a limit of 2 the third entry, d/b.txt, stops the run. The
// files hold 4 + 4 = 8 bytes, so 8 passes and 7 stops at the second file.
TEST(Untar, StopsAtTheFirstEntryPastALimit) {
  const std::string archive = MakeArchive({{"a.txt", AE_IFREG, 0644, "1234"},
                                           {"d", AE_IFDIR, 0755},
                                           {"d/b.txt", AE_IFREG, 0644, "5678"}});
  struct Case {
    UntarLimits limits;
    std::vector<std::string> written;
    std::string error;
  } cases[] = {
      {{}, {"a.txt", "d/b.txt"}, ""},
      {{3, 8}, {"a.txt", "d/b.txt"}, ""},
      {{2, 0}, {"a.txt"}, "tar holds more than 2 entries"},
      {{0, 7}, {"a.txt"}, "tar holds more than 7 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::istringstream in(archive);
    LogCapture capture;
    auto [names, err] = untar(in, dir / "out", false, c.limits);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(names, c.written);
    EXPECT_EQ(std::filesystem::exists(dir / "out/d/b.txt"), c.error.empty());
  }
}

// A sparse entry unpacks its holes as zeros: the bytes written count against the bound,
// whatever the archive's own size, and the file cut at the bound does not stay. The
// extraction also stops once the destination's disk falls below its floor of free space.
TEST(Untar, ASparseEntryStopsAtTheBoundOnWhatIsWrittenAndAtTheFloorOfFreeSpace) {
  const std::string archive = testing::SparseArchive("big.bin");
  ASSERT_FALSE(archive.empty());
  TempDir repo;
  const std::string savedRepository = RepositoryPath;
  RepositoryPath = repo.Path();
  std::atomic<int> probes{0};
  int roomyProbes = 0;
  // Puts the globals back even when an assertion returns early. It is declared after the counters
  // that the probe captures by reference, so it is destroyed first and the probe is gone before
  // they are.
  struct Restore {
    std::string saved;
    ~Restore() {
      SetRepositorySpaceProbe(nullptr);
      RepositoryPath = saved;
    }
  } restore{savedRepository};
  // A 10 GB disk with 1 GB free for the first probes, then 1 MB free.
  SetRepositorySpaceProbe([&] {
    // With roomyProbes at 4, calls one to four see 1 GB free and the fifth sees 1 MB. The first
    // call comes before any data, so four steps of 256 KiB, 1 MiB in all, are written before the
    // stop.
    const uint64_t free = probes++ < roomyProbes ? 1'000'000'000 : 1'000'000;
    return Result<std::pair<uint64_t, uint64_t>>{{10'000'000'000, free}, Error()};
  });
  struct Case {
    const char* name;
    UntarLimits limits;
    int roomyProbes;
    std::string errorStart;
    uint64_t mostWritten;
  } cases[] = {
      {"bound by the archive's size", PlainArchiveLimits(static_cast<int64_t>(archive.size())), 1000,
       "tar holds more than " + std::to_string(archive.size()) + " bytes", 0},
      {"bound of 3 MiB", UntarLimits{0, 3 << 20}, 1000, "tar holds more than 3145728 bytes", 3u << 20},
      {"room for the first megabyte only, no bound asked", UntarLimits{}, 4, std::string(NoRoomText),
       2u << 20},
      {"no room from the start", UntarLimits{}, 0, std::string(NoRoomText), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probes = 0;
    roomyProbes = c.roomyProbes;
    const std::string out = repo / "out";
    std::istringstream in(archive);
    LogCapture capture;
    auto [names, err] = untar(in, out, false, c.limits);
    EXPECT_TRUE(err.Text().starts_with(c.errorStart)) << err.Text();
    // Callers can tell a full disk from an exceeded limit, so the predicate must hold for the
    // first kind alone.
    EXPECT_EQ(IsNoRoomError(err), c.errorStart == NoRoomText);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(std::filesystem::exists(out + "/big.bin"));
    EXPECT_EQ(testing::DiskUseBelow(out), 0u);
    // The disk is looked at when the entry starts and after each 256 KiB written: a stop
    // for want of room comes at the first look that finds none.
    if (c.errorStart == NoRoomText) {
      EXPECT_EQ(probes.load(), c.roomyProbes + 1);
    }
    // The number of looks stands in for the bytes written. A 3 MiB bound allows 12 steps plus the
    // look at the start, 13 in all; a bound of zero leaves just the first look.
    EXPECT_LE(static_cast<uint64_t>(probes.load()) * (256u << 10), c.mostWritten + (256u << 10));
    std::filesystem::remove_all(out);
  }
}

// A symbolic link already in the destination (a folder the archive names, or a deeper
// one) is never followed: the extraction stops and nothing lands outside.
TEST(Untar, NeverFollowsALinkInTheDestination) {
  // The four shapes are a file below a linked folder, the same after a folder entry naming the
  // link, a link one level deeper, and a link standing where the file itself should go. Each name
  // is valid as text, so only a look at the disk can refuse it.
  const std::vector<std::vector<EntrySpec>> archives = {
      {{"link/evil.txt", AE_IFREG, 0644, "x"}},
      {{"link/", AE_IFDIR, 0755}, {"link/evil.txt", AE_IFREG, 0644, "x"}},
      {{"d/deeper/evil.txt", AE_IFREG, 0644, "x"}},
      {{"filelink", AE_IFREG, 0644, "x"}},
  };
  for (const auto& specs : archives) {
    TempDir dir;
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directories(dir / "out/d");
    { std::ofstream(dir / "outside/victim") << "keep"; }
    std::filesystem::create_directory_symlink(dir / "outside", dir / "out/link");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "out/d/deeper");
    std::filesystem::create_symlink(dir / "outside/victim", dir / "out/filelink");
    std::istringstream in(MakeArchive(specs));
    LogCapture capture;
    auto [names, err] = untar(in, dir / "out", false);
    EXPECT_TRUE(err) << specs.back().name;
    EXPECT_TRUE(names.empty()) << specs.back().name;
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/evil.txt")) << specs.back().name;
    // Opening "filelink" for writing in the usual way would truncate this file through the link.
    EXPECT_EQ(Slurp(dir / "outside/victim"), "keep") << specs.back().name;
  }
}

TEST(Untar, FolderEntriesAndFutureTimes) {
  TempDir dir;
  // A year ahead, so that the stored time is still in the future whenever the test runs.
  const int64_t future = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         86400 * 365;
  // "./" names the destination itself, and "g/h" comes without an entry for "g"; both must work.
  std::istringstream in(MakeArchive({{"d/", AE_IFDIR, 0700},
                                     {"./", AE_IFDIR, 0755},
                                     {"d/f", AE_IFREG, 0600, "x", future},
                                     {"g/h", AE_IFREG, 0644, "y"}}));
  const auto before = std::chrono::system_clock::now();
  auto [names, err] = untar(in, dir / "out", false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(names, (std::vector<std::string>{"d/f", "g/h"}));
  FileSystem fs;
  EXPECT_LE(fs.Stat(dir / "out/d/f").first.ModTime, std::chrono::system_clock::now());
  // A future time is replaced by about the time of unpacking. The second of slack is needed
  // because file timestamps can lag slightly behind the system clock.
  EXPECT_GE(fs.Stat(dir / "out/d/f").first.ModTime + std::chrono::seconds(1), before);
  EXPECT_EQ(fs.Stat(dir / "out/g/h").first.ModTime,
            std::chrono::system_clock::time_point(std::chrono::seconds(1600000000)));
}

// Leading slashes, even doubled, are dropped for the place on disk, but the returned names keep
// them as the archive has them.
TEST(Untar, ALeadingSlashLandsBelowTheFolder) {
  TempDir dir;
  std::istringstream in(MakeArchive({{"/activation", AE_IFREG, 0600, "a"}, {"//c/.coder", AE_IFREG, 0600, "k"}}));
  auto [names, err] = untar(in, dir / "out", false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(names, (std::vector<std::string>{"/activation", "//c/.coder"}));
  EXPECT_EQ(Slurp(dir / "out/activation"), "a");
  EXPECT_EQ(Slurp(dir / "out/c/.coder"), "k");
}

TEST(Untar, TruncatedArchiveKeepsWhatWasWritten) {
  TempDir dir;
  std::string archive =
      MakeArchive({{"a.txt", AE_IFREG, 0644, "whole"}, {"b.bin", AE_IFREG, 0644, std::string(5000, 'z')}});
  // The cut leaves 3048 bytes. Header and data of a.txt take 1024 and the header of b.bin 512, so
  // 1512 of its 5000 bytes remain.
  archive.resize(512 * 4 + 1000);  // header of b, then part of its bytes
  std::istringstream in(archive);
  LogCapture capture;
  auto [names, err] = untar(in, dir / "out", false);
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(err.Text().starts_with("error writing to " + (dir / "out/b.bin") + ": ")) << err.Text();
  // The partial file stays on disk although it is missing from the names, so callers must not take
  // presence on disk for a complete file.
  EXPECT_TRUE(std::filesystem::exists(dir / "out/b.bin"));
}

// The gzip header is checked before anything is created, so a wrong flag leaves no destination
// folder behind.
TEST(Untar, GzipFlagOnAPlainStream) {
  TempDir dir;
  std::istringstream in(MakeArchive({{"a.txt", AE_IFREG, 0644, "x"}}));
  auto [names, err] = untar(in, dir / "out", true);
  EXPECT_EQ(err.Text(), "requires gzip-compressed body: gzip: invalid header");
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// Two dots count only as a whole path component: "a..b" is an ordinary name, "x/../y" is not. The
// empty path is refused too.
TEST(Untar, ValidRelPath) {
  EXPECT_TRUE(validRelPath("a/b.txt"));
  EXPECT_TRUE(validRelPath("a..b"));
  EXPECT_FALSE(validRelPath(""));
  EXPECT_FALSE(validRelPath("a\\b.txt"));
  EXPECT_FALSE(validRelPath("x/../y"));
}

}  // namespace
}  // namespace zelvoh::com

namespace zelvoh::com {
namespace {

TEST(FindTarEntry, TheFirstRegularFileOfTheNamesWithinItsBound) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.MkdirAll(dir / "src/sub/key", 0777));
  ASSERT_FALSE(fs.WriteFile(dir / "src/sub/notes.txt", "notes", 0644));
  ASSERT_FALSE(fs.WriteFile(dir / "src/key", "the key", 0644));
  // "." makes GNU tar write "./key"; the folder "sub/key" is not a file of that name.
  ASSERT_EQ(RunProgram({"tar", "-cf", dir / "a.tar", "-C", dir / "src", "."}).first, 0);
  const std::string archive = fs.ReadFile(dir / "a.tar").first;

  // The names are alternatives for one file, since archivers differ in writing "key" or "./key";
  // the last argument bounds the content in bytes.
  TarEntry found = FindTarEntry(archive, {"key", "./key"}, 64);
  EXPECT_TRUE(found.Found);
  EXPECT_FALSE(found.ArchiveError);
  EXPECT_FALSE(found.EntryError);
  EXPECT_EQ(found.Content, "the key");

  EXPECT_FALSE(FindTarEntry(archive, {"absent"}, 64).Found);
  // The content has 7 bytes against a bound of 3. The entry counts as found, but its content is
  // left empty rather than cut short.
  TarEntry large = FindTarEntry(archive, {"./key"}, 3);
  EXPECT_TRUE(large.Found);
  EXPECT_TRUE(large.EntryError);
  EXPECT_TRUE(large.Content.empty());
  // 1024 bytes of "x" form no valid header, which is a fault of the archive, unlike a name that is
  // merely absent.
  EXPECT_TRUE(FindTarEntry(std::string(1024, 'x'), {"key"}, 64).ArchiveError);
  // Cut inside the entry's data.
  const auto header = archive.find("the key");
  ASSERT_NE(header, std::string::npos);
  TarEntry cut = FindTarEntry(archive.substr(0, header + 3), {"./key"}, 64);
  // Either error will do: the test does not fix at which stage the cut is noticed.
  EXPECT_TRUE(cut.ArchiveError || cut.EntryError);
}

}  // namespace
}  // namespace zelvoh::com
