// Audio metadata of real media files made with ffmpeg, checked against ffprobe, and
// the metadata files written from them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "com/core/exec.h"
#include "com/core/settings.h"
#include "com/lists/audio_metadata.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so a caller that needs content
// has to check for it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A media file made for the suite, with the format and file type ReadAudioTags must report for it.
struct Fixture {
  std::string file;
  std::string format;
  std::string fileType;
};

const std::vector<Fixture> kFixtures = {
    {"v23.mp3", "ID3v2.3", "MP3"},
    {"v24.mp3", "ID3v2.4", "MP3"},
    {"a.m4a", "MP4", "M4A"},
    {"a.flac", "VORBIS", "FLAC"},
};

// One second of silence per format with the same tags and a small PNG cover, made
// once for the test binary.
class AudioMetadataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = std::make_unique<testing::TempDir>();
    // Made first, because each recipe below reads this picture as its second input.
    ASSERT_FALSE(Run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1",
                                *media / "cover.png"}));
    const std::vector<std::string> tags = {
        "-metadata", "title=Tïtle \"quoted\"", "-metadata", "artist=The Artist", "-metadata", "album=An Album",
        "-metadata", "album_artist=Album Artist", "-metadata", "composer=Composer", "-metadata", "genre=Jazz",
        "-metadata", "date=2021", "-metadata", "comment=A comment"};
    struct Recipe {
      std::string file;
      std::vector<std::string> options;
    };
    // The -id3v2_version option sets the tag version, which the tests expect back as ID3v2.3 or
    // ID3v2.4. For M4A and FLAC the video stream is marked attached_pic, so that it is stored as a
    // cover and not as a video track.
    const std::vector<Recipe> recipes = {
        {"v23.mp3", {"-c:a", "libmp3lame", "-b:a", "8k", "-id3v2_version", "3"}},
        {"v24.mp3", {"-c:a", "libmp3lame", "-b:a", "8k", "-id3v2_version", "4"}},
        {"a.m4a", {"-c:a", "aac", "-b:a", "16k", "-disposition:v", "attached_pic"}},
        {"a.flac", {"-c:a", "flac", "-disposition:v", "attached_pic"}},
    };
    for (const auto& recipe : recipes) {
      // Input 0 is endless silence, cut to one second by "-t 1"; input 1 is the cover. The picture
      // stream is copied, not encoded again, so the embedded bytes can later be compared with
      // cover.png.
      std::vector<std::string> args = {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono",
                                       "-i", *media / "cover.png", "-t", "1", "-map", "0:a", "-map", "1:v",
                                       "-c:v", "copy", "-metadata:s:v", "comment=Cover (front)"};
      args.insert(args.end(), recipe.options.begin(), recipe.options.end());
      args.insert(args.end(), tags.begin(), tags.end());
      // ffmpeg applies options to the next file named, so the output path has to come last.
      args.push_back(*media / recipe.file);
      ASSERT_FALSE(Run("ffmpeg", args)) << recipe.file;
    }
  }
  static void TearDownTestSuite() { media.reset(); }

  static Error Run(const std::string& program, const std::vector<std::string>& args) {
    auto [output, err] = ExecCommand(program, args, 60s);
    return err;
  }

  // ffprobe's view of a file: its format tags (keys lower case, "_" removed) and
  // whether it holds an attached PNG picture.
  struct Probe {
    std::map<std::string, std::string> tags;
    bool pngPicture = false;
  };
  static Probe ProbeFile(const std::string& path) {
    // Stdout and Stderr are kept apart here, so a warning cannot end up in the JSON parsed below.
    auto out = ExecCommandWithStdIn(nullptr, "ffprobe",
                                    {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path}, 60s);
    EXPECT_FALSE(out.Err) << out.Stderr;
    Probe probe;
    auto json = nlohmann::json::parse(out.Stdout);
    for (const auto& [key, value] : json["format"]["tags"].items()) {
      std::string k;
      // Makes the names comparable across containers: ALBUM_ARTIST and album_artist both become
      // "albumartist". The cast is needed because tolower is undefined for negative char values.
      for (char c : key)
        if (c != '_') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      probe.tags[k] = value.get<std::string>();
    }
    for (const auto& stream : json["streams"])
      if (stream.value("codec_name", "") == "png" && stream["disposition"].value("attached_pic", 0) == 1)
        probe.pngPicture = true;
    return probe;
  }

  // The repository belongs to the test object, so each test starts with an empty one; only the
  // media folder is shared.
  void SetUp() override { SetRepositoryPaths(repository.Path()); }
  void TearDown() override { SetRepositoryPaths(""); }

  // Copies a media file to a path relative to the repository. The parent folders are created
  // first, since copy_file does not create them.
  void Place(const std::string& fixture, const std::string& relative) {
    fs::create_directories(fs::path(repository / relative).parent_path());
    fs::copy_file(*media / fixture, repository / relative, fs::copy_options::overwrite_existing);
  }

  static inline std::unique_ptr<testing::TempDir> media;
  testing::TempDir repository;
};

TEST_F(AudioMetadataTest, TagsMatchWhatFfprobeReads) {
  const std::string cover = ReadAll(*media / "cover.png");
  // Guards the picture comparison below, which two empty strings would pass.
  ASSERT_FALSE(cover.empty());
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    const std::string path = *media / fixture.file;
    auto [tags, err] = ReadAudioTags(path);
    ASSERT_FALSE(err) << err.Text();
    Probe probe = ProbeFile(path);
    const Audio& a = tags.Audio;
    EXPECT_EQ(a.Format, fixture.format);
    EXPECT_EQ(a.FileType, fixture.fileType);
    if (fixture.fileType == "M4A") {
      // The brand is a four-character code, so the trailing space is part of it.
      EXPECT_EQ(probe.tags["majorbrand"], "M4A ");
    }
    EXPECT_EQ(a.Title, probe.tags["title"]);
    EXPECT_EQ(a.Artist, probe.tags["artist"]);
    EXPECT_EQ(a.Album, probe.tags["album"]);
    EXPECT_EQ(a.AlbumArtist, probe.tags["albumartist"]);
    EXPECT_EQ(a.Composer, probe.tags["composer"]);
    EXPECT_EQ(a.Genre, probe.tags["genre"]);
    EXPECT_EQ(a.Comment, probe.tags["comment"]);
    // Only the first four characters are compared, as a date tag may hold more than the year.
    EXPECT_EQ(std::to_string(a.Year), probe.tags["date"].substr(0, 4));
    EXPECT_EQ(a.Lyrics, "");
    // The values themselves, so that an empty probe cannot pass.
    EXPECT_EQ(a.Title, "Tïtle \"quoted\"");
    EXPECT_EQ(a.Year, 2021);
    EXPECT_TRUE(probe.pngPicture);
    EXPECT_EQ(tags.Picture.MimeType, "image/png");
    EXPECT_EQ(tags.Picture.Data, cover);
  }
}

TEST_F(AudioMetadataTest, FilesWithoutTags) {
  const std::string noise = repository / "noise.mp3";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // tags are read.
  std::ofstream(noise) << std::string(4096, 'x');
  auto [tags, err] = ReadAudioTags(noise);
  EXPECT_EQ(err.Text(), "no tags found");
  auto [none, merr] = ReadAudioTags(repository / "missing.mp3");
  EXPECT_TRUE(merr);
}

TEST_F(AudioMetadataTest, ExtractionWritesTheMetadataFileBesideTheUploadedMedia) {
  // Asked for abc.m4a in "n", found as abc.flac: the first existing extension wins.
  Place("a.flac", "stocks/catalogs/cat/n/abc.flac");
  // No abc.m4a exists, so the lookup goes by the name without its extension. With both files
  // present the MP3 is taken, as the ID3v2.4 below shows; the FLAC is used only after the MP3 is
  // removed.
  Place("v24.mp3", "stocks/catalogs/cat/n/abc.mp3");
  // The result goes to the sibling folder "o", under the media name with its extension replaced by
  // .json.
  const std::string metadata = repository / "stocks/catalogs/cat/o/abc.json";
  auto [path, err] = ExtractAudioMetadata("cat", "n", "abc.m4a", false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(path, metadata);
  // Comparing the whole text fixes the key order, the lack of spaces, the escaped quotes and the
  // unescaped "ï".
  EXPECT_EQ(ReadAll(metadata),
            R"({"format":"ID3v2.4","fileType":"MP3","title":"Tïtle \"quoted\"","album":"An Album",)"
            R"("artist":"The Artist","albumArtist":"Album Artist","composer":"Composer","year":2021,)"
            R"("genre":"Jazz","lyrics":"","comment":"A comment"})");
  struct stat info {};
  ASSERT_EQ(::stat(metadata.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Without forced an existing file is kept; with forced it is written again.
  std::ofstream(metadata) << R"({"title":"edited"})";
  auto [again, aerr] = ExtractAudioMetadata("cat", "n", "abc.m4a", false);
  EXPECT_FALSE(aerr);
  // The path is returned as after a write, so it does not tell whether the file was kept or made.
  EXPECT_EQ(again, metadata);
  EXPECT_EQ(ReadAll(metadata), R"({"title":"edited"})");
  fs::remove(repository / "stocks/catalogs/cat/n/abc.mp3");
  auto [forced, ferr] = ExtractAudioMetadata("cat", "n", "abc.m4a", true);
  EXPECT_FALSE(ferr);
  EXPECT_NE(ReadAll(metadata).find(R"("format":"VORBIS","fileType":"FLAC")"), std::string::npos);
}

TEST_F(AudioMetadataTest, UnreadableMediaKeepsItsMetadata) {
  const std::string metadata = repository / "stocks/catalogs/cat/o/abc.json";
  // An ofstream does not create folders, so both must exist before the files are written.
  fs::create_directories(repository / "stocks/catalogs/cat/n");
  fs::create_directories(repository / "stocks/catalogs/cat/o");
  std::ofstream(repository / "stocks/catalogs/cat/n/abc.m4a") << std::string(4096, 'x');
  std::ofstream(metadata) << R"({"title":"kept"})";

  // Forced would replace the file, but reading the tags fails first, so the old metadata has to
  // survive and no path is returned.
  auto [path, err] = ExtractAudioMetadata("cat", "n", "abc.m4a", true);
  EXPECT_EQ(path, "");
  // "/" binds tighter than "+", so the repository path is complete before the error text is joined
  // to it.
  EXPECT_EQ(err.Text(), "Unable to read tags from " + repository / "stocks/catalogs/cat/n/abc.m4a" + " no tags found");
  EXPECT_EQ(ReadAll(metadata), R"({"title":"kept"})");

  // The path without an extension, because the message names the base that was tried and not the
  // requested nothing.mp3.
  const std::string base = repository / "stocks/catalogs/cat/o/nothing";
  auto [none, nerr] = ExtractAudioMetadata("cat", "o", "nothing.mp3", true);
  EXPECT_EQ(none, "");
  EXPECT_EQ(nerr.Text(), "No valid media candidate for " + base + " basePath Not found " + base);
}

TEST_F(AudioMetadataTest, NamesFromRequestsStayInTheCatalogs) {
  // Each row climbs out through a different argument: the catalog, the variant, then the name. For
  // example, "n/../.." under cat leads back to the catalogs folder itself.
  for (auto [catalog, variant, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"..", "n", "abc.mp3"}, {"cat", "n/../..", "abc.mp3"}, {"cat", "n", "../abc.mp3"}}) {
    auto [path, err] = ExtractAudioMetadata(catalog, variant, name, true);
    EXPECT_TRUE(err) << catalog << " " << variant << " " << name;
    EXPECT_EQ(path, "");
  }
}

}  // namespace
}  // namespace zelvoh::com
