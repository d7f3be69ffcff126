// List exports: the archive of normalized media read back by GNU tar with every
// playlist entry opened by ffprobe, the M3U text, and the table rows read back by
// Python's csv module.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "com/core/csv.h"
#include "com/core/exec.h"
#include "com/core/settings.h"
#include "com/lists/list_exports.h"
#include "com/lists/lists_storage.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a track in memory. The default range {0, -1} has no end, and the playlist then gives the
// length as -1: the second track of Stored() becomes "#EXTINF:-1,Two - B".
ListTrack ExportedTrack(const std::string& access, const std::string& title, const std::string& artist,
                TrackRange range = {0, -1}) {
  ListTrack t;
  t.Access = access;
  t.Line1 = title;
  t.Line2 = artist;
  t.Range = range;
  return t;
}

// Builds a list with contiguous keys from 0, in the order given. It is not put in any store, so a
// test can use it alone for the playlist text, the counts and the table rows.
List Make(const std::string& lid, const std::vector<ListTrack>& tracks) {
  List l;
  l.Lid = lid;
  l.Access = "/rock/" + lid + ".json";
  l.Name = lid;
  // The right side and the key are evaluated before the insertion, so size() is the count before
  // this track: three tracks get the keys 0, 1 and 2.
  for (const auto& t : tracks) l.Tracks[static_cast<int64_t>(l.Tracks.size())] = t;
  // The merged tracks start as a copy of the list's own, with no store needed; Counts then adds to
  // one of the two maps alone.
  l.AllTracks = l.Tracks;
  return l;
}

ExecOutput RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  return ExecCommandWithStdIn(&in, program, args, 60s);
}

// A final newline gives no extra empty line: "a\nb\n" is two lines, and an empty text is none.
// Listings from tar can therefore be compared with the exact entry names.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Encoding is slow, so the two media are made once for the suite and shared read-only; each test
// copies what it needs into its own repository, which starts empty. The repository paths and the
// main host are process-wide, hence set and cleared around each test.
class ListExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = std::make_unique<testing::TempDir>();
    // Half a second of silence in each of two codecs: different extensions show whether an export
    // names an entry after the stored access or after the normalized file.
    for (const auto& [file, codec] : {std::pair{"a.m4a", "aac"}, std::pair{"b.mp3", "libmp3lame"}}) {
      auto out = RunProgram("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.5", "-c:a",
                                codec, "-b:a", "16k", *media / file});
      // A fatal assertion here only leaves this function, so the message of ffmpeg is what
      // explains the failures that follow in the tests.
      ASSERT_FALSE(out.Err) << out.Stderr;
    }
  }
  // The directory is released with the suite; as a static it would otherwise live until the
  // process ends.
  static void TearDownTestSuite() { media.reset(); }

  void SetUp() override {
    SetRepositoryPaths(repository.Path());
    SharedDurableCoder = NewRandomCoder().first;
    SharedMainHost = "https://main.example";
  }
  void TearDown() override {
    SetRepositoryPaths("");
    SharedMainHost.clear();
  }

  // A normalized media file of the catalogue "cat".
  void Normalized(const std::string& fixture, const std::string& name) {
    fs::create_directories(repository.path() / "stocks/catalogs/cat/n");
    // copy_file throws when the target exists, so a test can give each name only once.
    fs::copy_file(*media / fixture, repository / ("stocks/catalogs/cat/n/" + name));
  }
  // Two tracks stored as ".mp3", normalized as an .m4a and an .mp3.
  List Stored(const std::string& lid = "L1") {
    // The stored extension of T1 differs from its normalized file, its title holds a comma and its
    // artist quotes. Its range of 185500 ms is written as 185 seconds in the playlist.
    List l = Make(lid, {ExportedTrack("/cat/o/T1.mp3", "Title, one", "Artist \"A\"", {0, 185500}),
                        ExportedTrack("/cat/o/T2.mp3", "Two", "B")});
    // The order matters: the list is stored, its merged tracks are computed against that store,
    // and the result is read back. Tests so export the store's variant, not the local copy.
    store.StoreList(l);
    l.ComputeAndStoreAllTracks(store);
    return store.GetListVariant(lid, "o").first;
  }
  // Lists directories as well as files, relative to tmp, so a leftover of either kind shows up.
  // Directory iteration has no defined order, hence the sort before the comparisons.
  std::vector<std::string> TmpEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(repository.path() / "tmp"))
      names.push_back(fs::relative(e.path(), repository.path() / "tmp").string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline std::unique_ptr<testing::TempDir> media;
  testing::TempDir repository;
  ManualClock clock;
  ListsStorage store{clock};
};

TEST_F(ListExportsTest, ArchiveEntriesInListOrder) {
  Normalized("a.m4a", "T1.m4a");
  Normalized("b.mp3", "T2.mp3");
  const List l = Stored();
  auto [path, err] = l.CreateNormalizedArchive(false, store);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(path, repository / "tmp/L1.tar");
  auto listing = RunProgram("tar", {"-tf", path});
  ASSERT_FALSE(listing.Err) << listing.Stderr;
  // Entries are numbered from 1 on four digits and take the extension of the normalized file: T1,
  // stored as .mp3, is 0001.m4a.
  EXPECT_EQ(Lines(listing.Stdout), (std::vector<std::string>{"0001.m4a", "0002.mp3"}));
  // -O sends the entry to standard output, so its bytes can be compared with the source file
  // without extracting to disk.
  auto content = RunProgram("tar", {"-xOf", path, "0002.mp3"});
  std::ifstream original(*media / "b.mp3", std::ios::binary);
  EXPECT_EQ(content.Stdout, std::string(std::istreambuf_iterator<char>(original), {}));
  // Without a playlist no L1 folder is left beside the archive, unlike in the next test.
  EXPECT_EQ(TmpEntries(), (std::vector<std::string>{"L1.tar"}));
}

TEST_F(ListExportsTest, ArchiveWithPlaylistThatPlays) {
  Normalized("a.m4a", "T1.m4a");
  Normalized("b.mp3", "T2.mp3");
  const List l = Stored();
  auto [path, err] = l.CreateNormalizedArchive(true, store);
  ASSERT_FALSE(err) << err.Text();
  auto listing = RunProgram("tar", {"-tf", path});
  EXPECT_EQ(Lines(listing.Stdout), (std::vector<std::string>{"medias/0001.m4a", "medias/0002.mp3", "playlist.m3u"}));

  testing::TempDir out;
  // Extracted into a folder of its own, so the relative paths of the playlist can only resolve to
  // files that came out of the archive.
  ASSERT_FALSE(RunProgram("tar", {"-xf", path, "-C", out.Path()}).Err);
  std::ifstream playlist(out / "playlist.m3u");
  const std::string text(std::istreambuf_iterator<char>(playlist), {});
  // The entries name the files the archive holds (the .m4a, though stored as .mp3).
  EXPECT_EQ(text,
            "#EXTM3U\n"
            "#EXTINF:185,Title, one - Artist \"A\"\n"
            "medias/0001.m4a\n"
            "#EXTINF:-1,Two - B\n"
            "medias/0002.mp3\n");
  int opened = 0;
  for (const auto& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    auto probe = RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out / line});
    EXPECT_FALSE(probe.Err) << line << ": " << probe.Stderr;
    // One "audio" line means exactly one stream, and an audio one; a file with no stream would
    // print nothing.
    EXPECT_EQ(probe.Stdout, "audio\n") << line;
    opened++;
  }
  // Without this count, a playlist with no entries would pass the loop above unseen.
  EXPECT_EQ(opened, 2);
  // The last playlist stays beside the archive; nothing else is left.
  EXPECT_EQ(TmpEntries(), (std::vector<std::string>{"L1", "L1.tar", "L1/playlist.m3u"}));
}

TEST_F(ListExportsTest, AMissingMediaFailsAndLeavesNoArchive) {
  Normalized("a.m4a", "T1.m4a");  // the second track has no normalized media
  const List l = Stored();
  // The second pass runs over what the first left in tmp, so a failed export must not disturb the
  // next one either.
  for (bool withPlaylist : {false, true}) {
    auto [path, err] = l.CreateNormalizedArchive(withPlaylist, store);
    EXPECT_TRUE(err) << withPlaylist;
    // The path is returned along with the error, so having a path does not mean that an archive
    // exists: callers must look at the error.
    EXPECT_EQ(path, repository / "tmp/L1.tar");
    EXPECT_NE(err.Text().find("T2"), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(path));
    // Folders may remain after a failure, but no file, whether a partial archive or a playlist.
    for (const auto& entry : TmpEntries()) EXPECT_TRUE(fs::is_directory(repository / ("tmp/" + entry))) << entry;
  }
  // A list the store does not hold has no media paths.
  EXPECT_TRUE(Make("unknown", {}).CreateNormalizedArchive(false, store).second);
}

// Eight exports share one target, tmp/L1.tar: the even ones with a playlist, the odd ones without.
// Each must succeed, and the archive left must be one export's whole work.
TEST_F(ListExportsTest, ConcurrentExportsOfOneListStayWhole) {
  Normalized("a.m4a", "T1.m4a");
  Normalized("b.mp3", "T2.mp3");
  const List l = Stored();
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element; they are read after the joins.
  std::vector<Error> errors(8);
  for (size_t i = 0; i < errors.size(); i++)
    threads.emplace_back([&, i] { errors[i] = l.CreateNormalizedArchive(i % 2 == 0, store).second; });
  for (auto& t : threads) t.join();
  for (const auto& err : errors) EXPECT_FALSE(err) << err.Text();
  auto listing = RunProgram("tar", {"-tf", repository / "tmp/L1.tar"});
  EXPECT_FALSE(listing.Err) << listing.Stderr;
  const auto names = Lines(listing.Stdout);
  // Which export finishes last is not fixed, so either layout is right, but a mixture of the two
  // is not.
  EXPECT_TRUE(names == (std::vector<std::string>{"0001.m4a", "0002.mp3"}) ||
              names == (std::vector<std::string>{"medias/0001.m4a", "medias/0002.mp3", "playlist.m3u"}));
  EXPECT_EQ(TmpEntries(), (std::vector<std::string>{"L1", "L1.tar", "L1/playlist.m3u"}));
}

// Lengths are cut to whole seconds: 0 to 185500 gives 185 and 2000 to 5000 gives 3, while 1000 to
// 1999, under a second, is written as -1 rather than 0. The web link and the .url track are left
// out yet keep their positions, so the entries are 0001, 0003 and 0005. A line break in a title
// becomes a space, as it would split the #EXTINF line.
TEST(ListExports, PlaylistText) {
  const List l = Make("L", {ExportedTrack("/cat/n/a.m4a", "A", "X", {0, 185500}), ExportedTrack("https://radio.example/live", "W", "Y"),
                            ExportedTrack("/cat/n/b.MP3", "B", "Y", {1000, 1999}), ExportedTrack("/cat/n/c.url", "C", "Z"),
                            ExportedTrack("/cat/n/d.flac", "Line\nbreak", "Z", {2000, 5000})});
  auto [text, err] = l.OrderedM3U();
  EXPECT_FALSE(err);
  // Web links skipped, entries named by position, the extension kept as written.
  EXPECT_EQ(text,
            "#EXTM3U\n"
            "#EXTINF:185,A - X\n"
            "medias/0001.m4a\n"
            "#EXTINF:-1,B - Y\n"
            "medias/0003.MP3\n"
            "#EXTINF:3,Line break - Z\n"
            "medias/0005.flac\n");
  EXPECT_EQ(Make("E", {}).OrderedM3U().first, "#EXTM3U\n");
}

TEST(ListExports, Counts) {
  List l = Make("L", {ExportedTrack("/c/o/a.mp3", "", ""), ExportedTrack("/c/o/b.mp3", "", ""), ExportedTrack("/c/o/c.mp3", "", "")});
  // Only the merged map grows, to five, so a count taken from the wrong map would show.
  l.AllTracks[3] = ExportedTrack("/c/o/d.mp3", "", "");
  l.AllTracks[4] = ExportedTrack("/c/o/e.mp3", "", "");
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.AllCount(), 5);
}

// The rows Python's csv module reads from the text.
CSVRows ReadByPythonsCsv(const std::string& text) {
  // Python reads the raw bytes as UTF-8 with newline='', so line ends inside quoted cells such as
  // "a\nb\r\nc" are not translated; JSON then carries the cells back unchanged.
  auto python = RunProgram("python3",
                           {"-c",
                            "import csv, io, json, sys\n"
                            "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')))\n"
                            "sys.stdout.write(json.dumps(rows))\n"},
                           text);
  EXPECT_FALSE(python.Err) << python.Stderr;
  // Empty rows make the caller's comparison fail, where parsing an empty output would throw.
  if (python.Err) return {};
  return nlohmann::json::parse(python.Stdout).get<CSVRows>();
}

TEST(ListExports, TableRowsReadBackByPythonsCsv) {
  SharedMainHost = "https://main.example";
  // Cells that are easy to break: quotes with a comma, a leading space, mixed line ends, a
  // backslash and non-ASCII letters.
  const List l = Make("L-1", {ExportedTrack("/c/o/a.mp3", "Hello, \"World\"", "Me"), ExportedTrack("/c/o/b.mp3", " lead", "a\nb\r\nc"),
                              ExportedTrack("/c/o/c.mp3", "\\.", "Ünïcode")});
  const CSVRows rows = l.ToCSV();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (CSVRow{"Rank", "Title", "Artist", "Url", "Notes"}));
  EXPECT_EQ(rows[1], (CSVRow{"1", "Hello, \"World\"", "Me", "https://main.example/e/t/track/L-1/0", ""}));
  // The rank counts from 1 but the address uses the track's key from 0, so the third track's ends
  // in /2.
  EXPECT_EQ(rows[3][3], "https://main.example/e/t/track/L-1/2");

  EXPECT_EQ(ReadByPythonsCsv(CSVText(rows)), rows);

  EXPECT_EQ(Make("E", {}).ToCSV(), (CSVRows{{"Rank", "Title", "Artist", "Url", "Notes"}}));
  // An empty cell stays bare, and a quote is doubled inside a quoted cell.
  EXPECT_EQ(CSVText({{"a", "b,c", ""}, {"\"q\""}}), "a,\"b,c\",\n\"\"\"q\"\"\"\n");
  // With ";" as separator, the comma is plain and the semicolon quoted.
  EXPECT_EQ(CSVText({{"a;b", "c,d", "e\nf"}}, ';'), "\"a;b\";c,d;\"e\nf\"\n");
  SharedMainHost.clear();
}

// Titles and artists come from uploaded tags: a cell a spreadsheet would run as a formula
// is made inert, and the file still reads back as the same cells.
TEST(ListExports, FormulaCellsAreMadeInert) {
  struct Row {
    std::string tag, cell;
  };
  // A leading =, +, -, @, tab or carriage return gets an apostrophe in front; an = further in does
  // not, and an empty cell stays empty.
  const Row rows[] = {
      {"=HYPERLINK(\"http://evil.example\",\"x\")", "'=HYPERLINK(\"http://evil.example\",\"x\")"},
      {"+1+cmd", "'+1+cmd"}, {"-2", "'-2"}, {"@SUM(A1)", "'@SUM(A1)"}, {"\t=1", "'\t=1"}, {"\r=1", "'\r=1"},
      {"plain = text", "plain = text"}, {"", ""},
  };
  std::vector<ListTrack> tracks;
  for (const auto& row : rows) tracks.push_back(ExportedTrack("/c/o/" + std::to_string(tracks.size()) + ".mp3", row.tag, row.tag));
  const CSVRows table = Make("F", tracks).ToCSV();
  ASSERT_EQ(table.size(), std::size(rows) + 1);
  // Row 0 is the header, hence i + 1; the tag was given as both title and artist, so both columns
  // are checked.
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(table[i + 1][1], rows[i].cell) << i;
    EXPECT_EQ(table[i + 1][2], rows[i].cell) << i;
  }
  EXPECT_EQ(ReadByPythonsCsv(CSVText(table)), table);
}

}  // namespace
}  // namespace zelvoh::com
