#include "stocks/cover_art.h"

#include <xxhash.h>

#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/lists/audio_metadata.h"
#include "com/lists/repository_paths.h"
#include "http/content_type.h"
#include "stocks/image.h"

namespace zelvoh::stocks {

using com::FS;

namespace {

// The artwork's bytes from a picture's: a JPEG as it is, a PNG re-encoded. The error
// texts name the media the picture came from.
Result<std::string> artworkBytesFrom(const std::string& picture, const std::string& mediaPath) {
  const std::string type = http::DetectContentType(picture);
  if (type == "image/jpeg") return {picture, {}};
  if (type != "image/png") return {std::string(), Error("unsupported image data " + mediaPath)};
  auto [image, derr] = DecodePng(picture);
  if (derr) return {std::string(), WithPrefix("Unable to read  png data " + mediaPath + " ", derr)};
  auto [jpeg, eerr] = EncodeJpeg(image, DefaultJpegQuality);
  if (eerr) return {std::string(), WithPrefix("Unable to encode  png data " + mediaPath + " ", eerr)};
  return {std::move(jpeg), {}};
}

// Written through a temporary file and a rename: a failed write leaves no torn artwork.
Error writeArtworkFile(const std::string& artworkPath, const std::string& bytes) {
  auto [stored, sealErr] = com::StoredFormOf(artworkPath, bytes);
  if (sealErr) return WithPrefix("Image write failed " + artworkPath + " ", sealErr);
  if (auto err = com::WriteFileAtomically(artworkPath, stored, 0666)) {
    const bool notCreated = err.Text().starts_with("open ");
    return WithPrefix((notCreated ? "File creation failed " : "Image write failed ") + artworkPath + " ", err);
  }
  // The index holds the hash of the plain picture, whatever its stored form.
  if (auto index = com::SharedHashMapStorage()) index->AddFileHash(artworkPath, XXH64(bytes.data(), bytes.size(), 0));
  return {};
}

}  // namespace

Result<std::string> ExtractArtwork(const std::string& catalog, const std::string& variant,
                                   const std::string& fileName, bool forced) {
  // Both builders refuse a part that would leave its tree.
  auto [mediaPath, merr] = com::StocksCatalogsPathFor(catalog, variant, fileName);
  if (merr) return {std::string(), merr};
  auto [artworkFolder, aerr] = com::StocksPathFor("artworks", catalog, "x", "");
  if (aerr) return {std::string(), aerr};
  const std::string mediaBase = WithoutExtension(mediaPath);
  const std::string artworkPath = artworkFolder + "/" + WithoutExtension(fileName) + ".jpg";
  if (!FS().Exists(artworkFolder, true)) FS().MkdirAll(artworkFolder, 0777);

  auto [beside, missing] = com::CandidateFileExistence(mediaBase, com::ArtworksExtensions);
  if (!missing) {
    if (!forced) {
      // The artwork routes read the "x" file only: a picture beside the media becomes it
      // when it is missing (one they cannot show stays as it is).
      if (!com::FileExists(artworkPath)) {
        if (auto [picture, rerr] = com::ReadPlainContent(beside); !rerr) {
          if (auto [bytes, berr] = artworkBytesFrom(picture, beside); !berr) writeArtworkFile(artworkPath, bytes);
        }
      }
      return {beside, {}};
    }
    if (auto err = FS().Remove(beside)) com::Log("ExtractArtwork: error on removal " + err.Text());
  }

  auto [found, terr] = com::ReadCandidateAudioTags(mediaBase);
  if (terr) return {std::string(), terr};
  if (found.Tags.Picture.Empty()) return {std::string(), Error("void picture")};
  auto [bytes, berr] = artworkBytesFrom(found.Tags.Picture.Data, found.Path);
  if (berr) return {std::string(), berr};
  if (auto err = writeArtworkFile(artworkPath, bytes)) return {std::string(), err};
  return {artworkPath, {}};
}

}  // namespace zelvoh::stocks
