// Cover-art extraction from media made with ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>

#include "com/core/hash_storage.h"
#include "stocks/cover_art.h"
#include "stocks/image.h"
#include "stocks/media_fixtures.h"

namespace zelvoh::stocks {
namespace {

using testing::MakeMedia;
using testing::MediaRepository;
using testing::ReadRaw;

// A 16x8 picture of the given kind ("png", "jpg", "gif") in the scratch folder.
std::string CoverPicture(const MediaRepository& repo, const std::string& kind) {
  const std::string path = repo.Scratch("cover." + kind);
  MakeMedia({"-f", "lavfi", "-i", "testsrc=size=16x8:rate=1", "-frames:v", "1", path});
  return path;
}

// An MP3 in catalogue C2, variant "o", holding the picture as its front cover (none
// when the picture path is empty).
std::string Mp3WithCover(const MediaRepository& repo, const std::string& name, const std::string& picture) {
  const std::string path = repo.Catalogs("C2", "o", name);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
  if (!picture.empty()) {
    args.insert(args.end(), {"-i", picture, "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-metadata:s:v",
                             "comment=Cover (front)"});
  }
  args.insert(args.end(), {"-c:a", "libmp3lame", "-id3v2_version", "3", path});
  MakeMedia(args);
  return path;
}

TEST(MediaCoverArt, PngCoverBecomesAJpegOfTheSameSize) {
  MediaRepository repo;
  auto index = std::make_shared<com::HashMapStorage>("server", com::NewHashMap(repo.Root(), com::DefaultHashExclusions()));
  auto previousIndex = com::SharedHashMapStorage();
  com::SetSharedHashMapStorage(index);
  Mp3WithCover(repo, "song.mp3", CoverPicture(repo, "png"));
  auto [artwork, err] = ExtractArtwork("C2", "o", "song.mp3", false);
  com::SetSharedHashMapStorage(previousIndex);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(artwork, repo.Artworks("C2", "song.jpg"));
  auto [image, derr] = DecodeJpeg(ReadRaw(artwork));
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(image.Width, 16);
  EXPECT_EQ(image.Height, 8);
  EXPECT_NE(index->ChecksumForPath("/stocks/artworks/C2/x/song.jpg"), 0u);
}

TEST(MediaCoverArt, JpegCoverIsCopiedByteForByte) {
  MediaRepository repo;
  const std::string cover = CoverPicture(repo, "jpg");
  Mp3WithCover(repo, "song.mp3", cover);
  auto [artwork, err] = ExtractArtwork("C2", "o", "song.mp3", false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadRaw(artwork), ReadRaw(cover));
}

TEST(MediaCoverArt, FailuresAndTheirTexts) {
  MediaRepository repo;
  const std::string gif = Mp3WithCover(repo, "anim.mp3", CoverPicture(repo, "gif"));
  const std::string bare = Mp3WithCover(repo, "bare.mp3", "");
  struct Case {
    std::string fileName;
    std::string error;
  };
  const std::string base = repo.Root() + "/stocks/catalogs/C2/o/";
  const std::vector<Case> cases = {
      {"anim.mp3", "unsupported image data " + gif},
      {"bare.mp3", "void picture"},
      {"absent.mp3", "No valid media candidate for " + base + "absent basePath Not found " + base + "absent"},
  };
  for (const auto& c : cases) {
    auto [artwork, err] = ExtractArtwork("C2", "o", c.fileName, true);
    EXPECT_EQ(err.Text(), c.error) << c.fileName;
    EXPECT_EQ(artwork, "");
  }
  EXPECT_FALSE(std::filesystem::exists(repo.Artworks("C2", "anim.jpg")));
  // A name that would climb out of the catalogue is refused before anything is read.
  EXPECT_TRUE(ExtractArtwork("..", "o", "bare.mp3", true).second);
  EXPECT_TRUE(ExtractArtwork("C2", "o", "../../x.mp3", true).second);
}

TEST(MediaCoverArt, CoversAreCappedByTheBytesTheyDecodeTo) {
  MediaRepository repo;
  // A solid colour compresses to little whatever its size: the cap reads the header.
  struct Case {
    std::string size, pixelFormat;
    bool accepted;
  } cases[] = {
      {"4096x4096", "rgba", true},      // 64 MiB of samples, the most accepted
      {"4096x4098", "rgba", false},  // the source makes even sizes only
      {"2900x2900", "rgba64be", false}, // 8 bytes a pixel: 64 Mpx was the old cap
      {"2800x2800", "rgba64be", true},
      {"4800x4800", "gray", false},     // one byte in the file, three once decoded
  };
  for (const auto& c : cases) {
    const std::string picture = repo.Scratch("big-" + c.pixelFormat + "-" + c.size + ".png");
    MakeMedia({"-f", "lavfi", "-i", "color=c=0x336699:size=" + c.size, "-frames:v", "1", "-pix_fmt", c.pixelFormat,
               picture});
    const std::string name = "big-" + c.pixelFormat + "-" + c.size + ".mp3";
    Mp3WithCover(repo, name, picture);
    auto [artwork, err] = ExtractArtwork("C2", "o", name, true);
    const std::string jpeg = repo.Artworks("C2", "big-" + c.pixelFormat + "-" + c.size + ".jpg");
    if (c.accepted) {
      ASSERT_FALSE(err) << c.size << c.pixelFormat << err.Text();
      auto [image, derr] = DecodeJpeg(ReadRaw(jpeg));
      ASSERT_FALSE(derr) << derr.Text();
      EXPECT_EQ(std::to_string(image.Width) + "x" + std::to_string(image.Height), c.size);
    } else {
      EXPECT_NE(err.Text().find("png: image too large"), std::string::npos) << c.size << c.pixelFormat << err.Text();
      EXPECT_EQ(artwork, "");
      EXPECT_FALSE(std::filesystem::exists(jpeg)) << c.size;
    }
  }
}

TEST(MediaCoverArt, PictureBesideTheMedia) {
  MediaRepository repo;
  const std::string cover = CoverPicture(repo, "png");
  const std::string embedded = CoverPicture(repo, "jpg");
  Mp3WithCover(repo, "song.mp3", embedded);
  const std::string beside = repo.Catalogs("C2", "o", "song.png");
  std::filesystem::copy_file(cover, beside);

  // Without forced the picture beside the media is the answer, and the artwork the
  // routes read is made from it.
  auto [found, err] = ExtractArtwork("C2", "o", "song.mp3", false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(found, beside);
  auto [image, derr] = DecodeJpeg(ReadRaw(repo.Artworks("C2", "song.jpg")));
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(image.Width, 16);

  // With forced the picture goes and the embedded cover is extracted.
  auto [artwork, ferr] = ExtractArtwork("C2", "o", "song.mp3", true);
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(artwork, repo.Artworks("C2", "song.jpg"));
  EXPECT_FALSE(std::filesystem::exists(beside));
  EXPECT_EQ(ReadRaw(artwork), ReadRaw(embedded));
}

}  // namespace
}  // namespace zelvoh::stocks
