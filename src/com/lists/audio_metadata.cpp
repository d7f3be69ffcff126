// The only unit that includes TagLib.
#include "com/lists/audio_metadata.h"

#include <unistd.h>

#include <memory>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/lists/repository_paths.h"

namespace zelvoh::com {

// ---- Audio

void JsonFields(JsonIo& io, Audio& v) {
  // These keys are the format of the metadata file; renaming one breaks the match with files
  // already written.
  io("format", v.Format);
  io("fileType", v.FileType);
  io("title", v.Title);
  io("album", v.Album);
  io("artist", v.Artist);
  io("albumArtist", v.AlbumArtist);
  io("composer", v.Composer);
  io("year", v.Year);
  io("genre", v.Genre);
  io("lyrics", v.Lyrics);
  io("comment", v.Comment);
}

namespace {

// Shared by every branch of readTags that finds no usable tag block.
const Error errNoTags("no tags found");

// The true asks for UTF-8; without it TagLib would convert to Latin-1 and lose other characters.
std::string text(const TagLib::String& s) { return s.to8Bit(true); }

std::string property(const TagLib::PropertyMap& properties, const char* key) {
  auto it = properties.find(key);
  // A key may be present with an empty value list, on which front() must not be called; of several
  // values just the first is taken.
  if (it == properties.end() || it->second.isEmpty()) return {};
  return text(it->second.front());
}

// The size is passed along because image data contains zero bytes, at which a plain C string would
// end.
std::string bytes(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

// AudioMetadataFrom: the eleven values of a tag set. Tag::properties() does not
// dispatch to the concrete tag kinds, hence the template.
template <typename ConcreteTag>
Audio AudioMetadataFrom(const ConcreteTag& tag, std::string format, std::string fileType) {
  // The map supplies album artist, composer and lyrics, for which the basic tag interface has no
  // getters.
  const TagLib::PropertyMap properties = tag.properties();
  Audio a;
  a.Format = std::move(format);
  a.FileType = std::move(fileType);
  a.Title = text(tag.title());
  a.Album = text(tag.album());
  a.Artist = text(tag.artist());
  a.AlbumArtist = property(properties, "ALBUMARTIST");
  a.Composer = property(properties, "COMPOSER");
  // TagLib gives 0 when the tag has no year.
  a.Year = tag.year();
  a.Genre = text(tag.genre());
  a.Lyrics = property(properties, "LYRICS");
  // Some writers keep the comment in a user text frame rather than a comment frame.
  a.Comment = text(tag.comment());
  if (a.Comment.empty()) a.Comment = property(properties, "COMMENT");
  return a;
}

AudioPicture id3v2Picture(TagLib::ID3v2::Tag& tag) {
  AudioPicture picture;
  for (auto* frame : tag.frameList("APIC")) {
    auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    // The list holds base class pointers; a frame that TagLib did not build as a picture frame is
    // passed over.
    if (!apic) continue;
    const bool front = apic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover;
    // The first picture is held until a front cover replaces it: with back cover, front cover and
    // artist in that order, the back cover is taken, then replaced, and the artist is not looked
    // at. A picture without bytes still counts as empty, so the next one takes its place.
    if (picture.Empty() || front) picture = {text(apic->mimeType()), bytes(apic->picture())};
    if (front) break;
  }
  return picture;
}

// Serves FLAC files and Ogg comments alike, as both hand out the same picture type. The pictures
// stay owned by TagLib; their bytes are copied.
AudioPicture flacPicture(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  AudioPicture picture;
  for (const auto* p : pictures) {
    const bool front = p->type() == TagLib::FLAC::Picture::FrontCover;
    if (picture.Empty() || front) picture = {text(p->mimeType()), bytes(p->data())};
    if (front) break;
  }
  return picture;
}

AudioPicture mp4Picture(TagLib::MP4::Tag& tag) {
  if (!tag.contains("covr")) return {};
  const auto covers = tag.item("covr").toCoverArtList();
  if (covers.isEmpty()) return {};
  // MP4 covers carry no front or back mark, so the first one is used.
  const auto& cover = covers.front();
  std::string mime;
  switch (cover.format()) {
    case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
    case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
    case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
    case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
    // An unknown image format leaves the MIME type empty but still returns the bytes.
    default: break;
  }
  return {mime, bytes(cover.data())};
}

// Brands fill four characters and are padded, so "M4A " becomes "M4A".
std::string trimmedBrand(std::string brand) {
  while (!brand.empty() && (brand.back() == ' ' || brand.back() == '\0')) brand.pop_back();
  return brand;
}

// The tag block is recognised from the file's first bytes, as the file's name may not
// tell its content.
Result<AudioTags> readTags(File& media) {
  // Twelve bytes reach to the end of the MP4 brand: "ftyp" lies at 4 to 7 and the brand at 8 to
  // 11.
  char head[12] = {};
  auto [got, rerr] = media.Read(head, sizeof head);
  if (rerr) return {AudioTags{}, rerr};
  const std::string magic(head, got);

  // TagLib closes the descriptor it is given; the caller's file closes its own.
  const int fd = ::dup(media.Fd());
  if (fd < 0) return {AudioTags{}, Error("dup: unable to read " + media.Name())};
  // The TagLib files below only borrow this stream, so it is declared before them and outlives
  // them.
  TagLib::FileStream stream(fd, true);
  // A stream that failed to open has not taken over the duplicate, which must then be closed here.
  if (!stream.isOpen()) {
    ::close(fd);
    return {AudioTags{}, Error("unable to read " + media.Name())};
  }
  // A duplicated descriptor shares its offset with the original, which the read above has moved
  // forward.
  stream.seek(0);

  AudioTags out;
  auto* frames = TagLib::ID3v2::FrameFactory::instance();
  if (magic.starts_with("fLaC")) {
    // The false, here and in the other file constructors, skips the audio properties such as
    // length and bit rate, which are not needed.
    TagLib::FLAC::File file(&stream, frames, false);
    if (!file.isValid() || !file.hasXiphComment()) return {AudioTags{}, errNoTags};
    out.Audio = AudioMetadataFrom(*file.xiphComment(), "VORBIS", "FLAC");
    out.Picture = flacPicture(file.pictureList());
    return {out, {}};
  }
  if (magic.starts_with("OggS")) {
    TagLib::Ogg::XiphComment* comment = nullptr;
    // "OggS" names just the container, so Vorbis is tried first and Opus second. The comment
    // belongs to the file object, which therefore has to live until the values are copied.
    std::unique_ptr<TagLib::File> file = std::make_unique<TagLib::Ogg::Vorbis::File>(&stream, false);
    if (file->isValid()) {
      comment = static_cast<TagLib::Ogg::Vorbis::File&>(*file).tag();
    } else {
      // The failed Vorbis attempt has moved the stream.
      stream.seek(0);
      file = std::make_unique<TagLib::Ogg::Opus::File>(&stream, false);
      if (file->isValid()) comment = static_cast<TagLib::Ogg::Opus::File&>(*file).tag();
    }
    if (!comment) return {AudioTags{}, errNoTags};
    out.Audio = AudioMetadataFrom(*comment, "VORBIS", "OGG");
    out.Picture = flacPicture(comment->pictureList());
    return {out, {}};
  }
  // The size test comes first because substr throws when its start lies beyond the end of a short
  // text.
  if (magic.size() >= 12 && magic.substr(4, 4) == "ftyp") {
    TagLib::MP4::File file(&stream, false);
    if (!file.isValid() || !file.hasMP4Tag()) return {AudioTags{}, errNoTags};
    out.Audio = AudioMetadataFrom(*file.tag(), "MP4", trimmedBrand(magic.substr(8, 4)));
    out.Picture = mp4Picture(*file.tag());
    return {out, {}};
  }
  // Everything else goes to the MPEG reader without a test of the first bytes, since an MP3 may
  // start with a tag or directly with audio.
  TagLib::MPEG::File file(&stream, frames, false);
  if (!file.isValid()) return {AudioTags{}, errNoTags};
  // ID3v2 wins when both kinds are present; ID3v1 has short fixed fields and no picture.
  if (file.hasID3v2Tag()) {
    auto* tag = file.ID3v2Tag();
    // The major version completes the name: 3 gives "ID3v2.3".
    out.Audio = AudioMetadataFrom(*tag, "ID3v2." + std::to_string(tag->header()->majorVersion()), "MP3");
    out.Picture = id3v2Picture(*tag);
    return {out, {}};
  }
  if (file.hasID3v1Tag()) {
    out.Audio = AudioMetadataFrom(*file.ID3v1Tag(), "ID3v1", "MP3");
    return {out, {}};
  }
  return {AudioTags{}, errNoTags};
}

}  // namespace

Result<AudioTags> ReadAudioTags(const std::string& path) {
  // The copy stays in scope until the tags are read, as the media is opened by its path.
  auto [copy, copyErr] = PlainCopy::Of(path);
  if (copyErr) return {AudioTags{}, copyErr};
  auto [media, err] = FS().Open(copy.Path());
  if (err) return {AudioTags{}, err};
  return readTags(media);
}

Result<CandidateAudioTags> ReadCandidateAudioTags(const std::string& mediaBase) {
  auto [candidate, cerr] = CandidateFileExistence(mediaBase, ValidMediaExtensions);
  if (cerr) return {CandidateAudioTags{}, WithPrefix("No valid media candidate for " + mediaBase + " ", cerr)};
  auto [copy, copyErr] = PlainCopy::Of(candidate);
  if (copyErr) return {CandidateAudioTags{}, WithPrefix("Unable to open " + candidate + " ", copyErr)};
  auto [media, oerr] = FS().Open(copy.Path());
  if (oerr) return {CandidateAudioTags{}, WithPrefix("Unable to open " + candidate + " ", oerr)};
  auto [tags, terr] = readTags(media);
  if (terr) return {CandidateAudioTags{}, WithPrefix("Unable to read tags from " + candidate + " ", terr)};
  // The path handed back is the candidate's own, not that of the copy that was read.
  return {CandidateAudioTags{candidate, std::move(tags)}, {}};
}

Result<std::string> ExtractAudioMetadata(const std::string& catalog, const std::string& variant,
                                         const std::string& fileName, bool forced) {
  auto [mediaPath, perr] = StocksCatalogsPathFor(catalog, variant, fileName);
  if (perr) return {std::string(), perr};
  // The extension is dropped because the stored media may have a different one from the name asked
  // for; the candidate search tries the valid ones.
  const std::string mediaBase = WithoutExtension(mediaPath);
  // The metadata of every variant lies beside the media as uploaded ("o").
  auto [metadataPath, merr] = StocksCatalogsPathFor(catalog, "o", WithoutExtension(fileName) + ".json");
  if (merr) return {std::string(), merr};
  const std::string folder = metadataPath.substr(0, metadataPath.rfind('/'));
  if (!FS().Exists(folder, true)) {
    // A failure is logged and does not end the call; the outcome of the later write decides.
    if (auto err = FS().MkdirAll(folder, 0777)) Log("ExtractAudioMetadata:", err.Text());
  }
  // Checked before the media is opened, so an existing file costs no tag reading.
  if (!forced && FileExists(metadataPath)) return {metadataPath, {}};

  // The embedded picture is read as well, but just the audio record is saved.
  auto [found, terr] = ReadCandidateAudioTags(mediaBase);
  if (terr) return {std::string(), terr};
  // The write goes through a temporary file and a rename: the previous metadata stays
  // whole until the new one is in place.
  if (auto err = SaveToJsonFile(found.Tags.Audio, metadataPath)) return {metadataPath, err};
  return {metadataPath, {}};
}

}  // namespace zelvoh::com
