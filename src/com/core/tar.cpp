/*
 * Packs regular files into tar archives and unpacks tar streams, all through libarchive. TarWriter
 * ties libarchive's write callback to an open File and remembers the first error in its State; Tar
 * feeds it from disk, while TarBytes builds an archive in a string without it. A writer is used in
 * the order header, exactly the declared number of content bytes, and Close at the end. untar goes
 * the other way: it checks an entry's name, type and size before creating anything for it, then
 * writes below an open folder descriptor. FindTarEntry reads one entry of an archive held in
 * memory.
 */
#include "com/core/tar.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "com/core/duration_text.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/unique_fd.h"

namespace zelvoh::com {

// Named outside the anonymous namespace: TarWriter's state holds them.
namespace tarwriting {
struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
// Where libarchive writes the archive: the destination file opened through FS. Once
// writing has failed nothing more is written, so no end blocks make the archive look whole.
struct ArchiveSink {
  File* file;
  bool failed = false;
};
}  // namespace tarwriting
using tarwriting::ArchiveSink;
using tarwriting::ArchiveWriteDeleter;

namespace {
struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Our names are UTF-8 whatever the process locale: libarchive converts names through
// the thread's locale, so the calling thread uses a UTF-8 one while it works.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() {
    // Made once and kept: creating and freeing locales on threads that run at the same
    // time shares the C library's locale data without a lock the sanitizers can see.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) {
      previous_ = ::uselocale(utf8);
      active_ = true;
    }
  }
  ~ScopedUtf8Locale() {
    if (active_) ::uselocale(previous_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  bool active_ = false;
  locale_t previous_ = static_cast<locale_t>(0);
};

// An entry's name as UTF-8 bytes (raw bytes when the archive holds no UTF-8 form).
std::string EntryName(struct archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

std::string ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive failure";
}


// libarchive calls this with finished pieces of the archive. A negative return makes the
// libarchive call that led here fail, and the text set on the archive is what ArchiveError then
// hands on. The message goes through "%s" because an error text may hold percent signs.
la_ssize_t WriteToFile(struct archive* a, void* context, const void* buffer, size_t length) {
  auto* sink = static_cast<ArchiveSink*>(context);
  if (sink->failed) {
    archive_set_error(a, EIO, "archive abandoned");
    return -1;
  }
  if (Error err = sink->file->Write(std::string_view(static_cast<const char*>(buffer), length))) {
    archive_set_error(a, EIO, "%s", err.Text().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

// A regular file's header: owner ids 0, no owner names.
Error WriteEntryHeader(struct archive* a, const std::string& name, uint32_t perm, int64_t size, int64_t modTime) {
  std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), perm);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), modTime, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return Error(ArchiveError(a));
  return {};
}

Error WriteEntryData(struct archive* a, std::string_view data) {
  la_ssize_t put = archive_write_data(a, data.data(), data.size());
  // libarchive takes no more bytes than the header declared, so a short count means too much data
  // and is an error like a negative one.
  if (put < 0 || static_cast<size_t>(put) != data.size()) return Error(ArchiveError(a));
  return {};
}

// Rounds to the nearest second by adding half a second before the cut: 10.6 s becomes 11.1 and
// then 11, while 10.4 s becomes 10.9 and then 10.
int64_t WholeSeconds(const FileInfo& info) {
  return std::chrono::duration_cast<std::chrono::seconds>(info.ModTime.time_since_epoch() +
                                                          std::chrono::milliseconds(500))
      .count();
}

// Copies exactly `size` bytes of the open file into the entry just begun.
Error CopyOpenFileInto(struct archive* a, File& file, int64_t size) {
  std::array<char, 256 * 1024> buffer{};
  int64_t written = 0;
  for (;;) {
    auto [n, readErr] = file.Read(buffer.data(), buffer.size());
    if (readErr) return readErr;
    if (n == 0) break;
    // The file may have grown since its size was taken. With size 300000 and full reads, 262144
    // and then 37856 bytes fit exactly; ten bytes more make 300010 and stop the copy before that
    // last piece reaches the archive.
    if (written + static_cast<int64_t>(n) > size) return Error("archive/tar: write too long");
    la_ssize_t put = archive_write_data(a, buffer.data(), n);
    if (put < 0 || static_cast<size_t>(put) != n) return Error(ArchiveError(a));
    written += static_cast<int64_t>(n);
  }
  if (written != size) return Errorf("archive/tar: missed writing {} bytes", size - written);
  return {};
}

}  // namespace

Error Tar(const std::map<int, std::string>& paths, const std::string& destination,
          const std::function<std::string(const std::string&)>& nameOf, std::map<int, int64_t>* packedSizes) {
  const std::string parent = ParentOf(destination);
  if (FS().Stat(parent).second) {
    if (auto err = FS().MkdirAll(parent, 0777)) return err;
  }
  auto [file, err] = OpenForWriting(destination, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (err) return err;
  // The archive may hold key files: keep it to its owner even when it existed before.
  if (auto [info, statErr] = file.Stat(); !statErr && info.IsRegular()) ::fchmod(file.Fd(), 0600);

  // On a failure the writer goes with the archive as written so far, without end blocks.
  TarWriter writer(file, TarRecords::Padded);
  // The keys are taken to run from 0 to n-1. An index that is missing becomes an empty path and
  // goes to Stat like the others.
  const int n = static_cast<int>(paths.size());
  for (int i = 0; i < n; ++i) {
    auto it = paths.find(i);
    const std::string path = it == paths.end() ? std::string() : it->second;
    auto [info, statErr] = FS().Stat(path);
    if (statErr) return statErr;
    // Folders and special files are passed over without an error; their index then gets no value
    // in packedSizes.
    if (!info.IsRegular()) continue;

    if (Error headerErr = writer.WriteHeader(nameOf(path), info)) return headerErr;
    auto [source, openErr] = FS().Open(path);
    if (openErr) return openErr;
    if (Error copyErr = writer.CopyData(source, info.Size)) return copyErr;
    if (packedSizes != nullptr) (*packedSizes)[i] = info.Size;
  }
  // Close writes the end blocks, so it has to come before Sync, and Sync before the file is
  // closed. The writer's destructor runs after file.Close but finds closed set and writes nothing.
  if (Error closeErr = writer.Close()) return closeErr;
  if (auto syncErr = file.Sync()) return syncErr;
  return file.Close();
}

struct TarWriter::State {
  // Declared before the archive so that it is destroyed after it: freeing an archive that is still
  // open closes it, which can call WriteToFile and read the sink.
  ArchiveSink sink{nullptr};
  std::unique_ptr<struct archive, ArchiveWriteDeleter> archive;
  // The first error met. Once it is set, the write methods and Close return it and leave the
  // archive alone.
  Error broken;
  bool closed = false;
};

// A constructor can't return an error, so a failed open is kept in broken and comes out of the
// next write or Close. The sink lives in the heap-held State, which gives libarchive an address
// that stays put.
TarWriter::TarWriter(File& destination, TarRecords records) : state_(std::make_unique<State>()) {
  state_->sink.file = &destination;
  state_->archive.reset(archive_write_new());
  archive_write_set_format_pax_restricted(state_->archive.get());
  // Unpadded: no blocking, contents go to the file as they are given, without a copy,
  // and the archive ends with its two end blocks. Padded: libarchive's 10 KiB records.
  if (records == TarRecords::Unpadded) archive_write_set_bytes_per_block(state_->archive.get(), 0);
  if (archive_write_open2(state_->archive.get(), &state_->sink, nullptr, &WriteToFile, nullptr, nullptr) !=
      ARCHIVE_OK) {
    state_->broken = Error(ArchiveError(state_->archive.get()));
  }
}

TarWriter::~TarWriter() {
  if (!state_->closed) fail(Error("archive abandoned"));
}

// The sink must be marked failed before archive_write_close, which would otherwise flush buffered
// bytes and add end blocks through WriteToFile. broken keeps the first error, while the caller
// gets the one passed in.
Error TarWriter::fail(Error err) {
  if (!state_->broken) state_->broken = err;
  if (!state_->closed) {
    state_->closed = true;
    state_->sink.failed = true;
    archive_write_close(state_->archive.get());
  }
  return err;
}

Error TarWriter::WriteHeader(const std::string& name, uint32_t mode, int64_t size, int64_t modTime) {
  if (state_->broken) return state_->broken;
  ScopedUtf8Locale utf8;
  if (Error err = WriteEntryHeader(state_->archive.get(), name, mode, size, modTime)) return fail(err);
  return {};
}

Error TarWriter::WriteHeader(const std::string& name, const FileInfo& info) {
  return WriteHeader(name, info.Perm(), info.Size, WholeSeconds(info));
}

Error TarWriter::CopyData(File& source, int64_t size) {
  if (state_->broken) return state_->broken;
  if (Error err = CopyOpenFileInto(state_->archive.get(), source, size)) return fail(err);
  return {};
}

Error TarWriter::WriteData(std::string_view content) {
  if (state_->broken) return state_->broken;
  if (Error err = WriteEntryData(state_->archive.get(), content)) return fail(err);
  return {};
}

Error TarWriter::Close() {
  if (state_->broken) return state_->broken;
  // Set before the call: if closing fails, the destructor must not close again through fail.
  state_->closed = true;
  if (archive_write_close(state_->archive.get()) != ARCHIVE_OK) {
    state_->broken = Error(ArchiveError(state_->archive.get()));
    return state_->broken;
  }
  return {};
}

namespace {

la_ssize_t AppendToString(struct archive*, void* context, const void* buffer, size_t length) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

Result<std::string> TarBytes(const std::vector<TarFile>& files) {
  // Must be declared before the archive: on an early return the archive is freed first, and that
  // can still append to this string.
  std::string out;
  ScopedUtf8Locale utf8;
  std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  // No blocking: the archive ends with its two end blocks, as readers expect, and no more.
  archive_write_set_bytes_per_block(a.get(), 0);
  if (archive_write_open2(a.get(), &out, nullptr, &AppendToString, nullptr, nullptr) != ARCHIVE_OK) {
    return {std::string(), Error(ArchiveError(a.get()))};
  }
  for (const auto& file : files) {
    Error err = WriteEntryHeader(a.get(), file.Name, file.Mode, static_cast<int64_t>(file.Content.size()), file.ModTime);
    if (!err) err = WriteEntryData(a.get(), file.Content);
    if (err) return {std::string(), err};
  }
  // Closing appends the end blocks, so out is complete and may be moved away after this line. A
  // failure gives an empty string and not part of an archive.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return {std::string(), Error(ArchiveError(a.get()))};
  return {std::move(out), Error()};
}

// A plain substring test: "a../b" is refused along with "../b", while "/a" and "a/.." pass.
// SafeEntryName adds CheckRelativePath and refuses a name that is empty once its leading slashes
// are gone.
bool validRelPath(std::string_view name) {
  return !name.empty() && name.find('\\') == std::string_view::npos &&
         name.find("../") == std::string_view::npos;
}

namespace {

std::string_view BelowFolderName(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

// A name that stays below the folder: relative, no ".." component.
// A leading "/" is taken from the folder, as tar programs do.
bool SafeEntryName(std::string_view name) {
  return validRelPath(name) && !CheckRelativePath(name) && !BelowFolderName(name).empty();
}

// The stream handed to libarchive, after the bytes already taken to check the gzip header.
struct StreamSource {
  std::istream* stream;
  std::string prefix;
  bool prefixServed = false;
  std::array<char, 64 * 1024> buffer{};
};

la_ssize_t ReadFromStream(struct archive* a, void* context, const void** out) {
  auto* source = static_cast<StreamSource*>(context);
  if (!source->prefixServed) {
    source->prefixServed = true;
    // Returning 0 bytes would tell libarchive that the input has ended, so an empty prefix, as
    // with a plain tar, falls through to the stream.
    if (!source->prefix.empty()) {
      *out = source->prefix.data();
      return static_cast<la_ssize_t>(source->prefix.size());
    }
  }
  source->stream->read(source->buffer.data(), static_cast<std::streamsize>(source->buffer.size()));
  const std::streamsize got = source->stream->gcount();
  // Bytes that arrived before a failure are handed on first; the next call then reads nothing and
  // reports the error. At a normal end the 0 returned below tells libarchive so.
  if (got == 0 && source->stream->bad()) {
    archive_set_error(a, EIO, "read error");
    return -1;
  }
  *out = source->buffer.data();
  return static_cast<la_ssize_t>(got);
}

using FolderFd = UniqueFd;

uint32_t EntryMode(struct archive_entry* entry) {
  return static_cast<uint32_t>(archive_entry_filetype(entry)) |
         static_cast<uint32_t>(archive_entry_perm(entry) & 07777);
}

}  // namespace

UntarLimits PlainArchiveLimits(int64_t size, size_t maxEntries) {
  UntarLimits limits;
  limits.MaxEntries = maxEntries;
  // untar takes a MaxBytes of 0 as no limit given and falls back to kUntarMaxBytes, so a size of 0
  // has to become 1.
  limits.MaxBytes = std::max<int64_t>(size, 1);
  return limits;
}

// Unpacks entry by entry and stops at the first error. The names returned, also beside an error,
// are those of the files finished so far, as the archive spells them; these files stay on disk.
// storedName may choose another place below the folder, yet messages and the folder count still go
// by the archive's name.
std::pair<std::vector<std::string>, Error> untar(std::istream& stream, const std::string& folder, bool gzip,
                                                 const UntarLimits& limits,
                                                 const std::function<std::string(const std::string&)>& storedName) {
  const auto start = std::chrono::system_clock::now();
  const auto steadyStart = std::chrono::steady_clock::now();
  std::vector<std::string> written;
  std::set<std::string> madeFolders;
  bool chtimesLogged = false;
  size_t entries = 0;
  int64_t bytes = 0;  // written into the files so far
  // A caller can lower the ceiling but not raise it: 0, a negative value or anything above
  // kUntarMaxBytes gives kUntarMaxBytes.
  const int64_t maxBytes =
      limits.MaxBytes > 0 && limits.MaxBytes < kUntarMaxBytes ? limits.MaxBytes : kUntarMaxBytes;
  auto tooMany = [&] { return Errorf("tar holds more than {} bytes", maxBytes); };

  StreamSource source{&stream, {}};
  // Without this test an uncompressed tar would pass too, since libarchive's gzip filter steps in
  // only where it recognises its input. The bytes taken here go back in through source.prefix. A
  // wrong byte is reported ahead of a short header: two bytes that fit give "unexpected EOF", two
  // that don't give "invalid header".
  if (gzip) {
    char header[10];
    stream.read(header, sizeof header);
    const auto got = static_cast<size_t>(stream.gcount());
    source.prefix.assign(header, got);
    Error headerErr;
    if (got == 0) {
      headerErr = Error("EOF");
    } else if (static_cast<unsigned char>(header[0]) != 0x1f ||
               (got >= 2 && static_cast<unsigned char>(header[1]) != 0x8b) ||
               (got >= 3 && header[2] != 8)) {
      headerErr = Error("gzip: invalid header");
    } else if (got < sizeof header) {
      headerErr = Error("unexpected EOF");
    }
    if (headerErr) return {written, Errorf("requires gzip-compressed body: {}", headerErr)};
  }

  auto finish = [&](Error err) {
    const auto elapsed = DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - steadyStart));
    if (err) {
      Logf("error extracting tarball into {} after {} files, {} dirs, {}: {}", folder,
           written.size(), madeFolders.size(), elapsed, err);
    } else {
      Logf("extracted tarball into {}: {} files, {} dirs ({})", folder, written.size(),
           madeFolders.size(), elapsed);
    }
    return std::pair<std::vector<std::string>, Error>{written, err};
  };

  ScopedUtf8Locale utf8;
  FolderFd root;  // the destination, opened when the first entry needs it
  std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (gzip) archive_read_support_filter_gzip(a.get());
  if (archive_read_open(a.get(), &source, nullptr, &ReadFromStream, nullptr) != ARCHIVE_OK) {
    std::string text = ArchiveError(a.get());
    Logf("tar reading error: {}", text);
    return finish(Errorf("tar error: {}", text));
  }

  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      std::string text = ArchiveError(a.get());
      Logf("tar reading error: {}", text);
      return finish(Errorf("tar error: {}", text));
    }
    const std::string name = EntryName(entry);
    if (!SafeEntryName(name)) {
      return finish(Errorf("tar contained invalid name error {}", QuoteText(name)));
    }
    const std::string target = CleanPath(folder + "/" + name);
    if (!IsInside(target, folder)) {
      return finish(Errorf("tar contained invalid name error {}", QuoteText(name)));
    }
    // Folders count as entries too. With a limit of 3 the fourth header fails; a limit of 0 means
    // no limit.
    if (limits.MaxEntries > 0 && ++entries > limits.MaxEntries) {
      return finish(Errorf("tar holds more than {} entries", limits.MaxEntries));
    }
    const uint32_t mode = EntryMode(entry);
    const auto type = archive_entry_filetype(entry);
    // The declared size stops an entry before it starts; what is written is counted below.
    if (type == AE_IFREG && std::max<int64_t>(0, archive_entry_size(entry)) > maxBytes - bytes) {
      return finish(tooMany());
    }
    // In tar a hard link can show up with the type of a regular file, so the link targets are
    // asked for as well as the type.
    if (type != AE_IFDIR && (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
                             archive_entry_symlink(entry) != nullptr)) {
      return finish(Errorf("tar file entry {} contained unsupported file type {}", name,
                           ModeString(mode)));
    }

    // The destination itself is the caller's; everything below it is opened without
    // following links.
    if (root.get() < 0) {
      if (auto err = StdFS().MkdirAll(folder, 0755)) return finish(err);
      root = FolderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (root.get() < 0) return finish(OsError("open", folder, errno));
    }
    std::string relative = CleanPath(BelowFolderName(name));
    if (storedName) {
      // The callback's answer is tested against the folder again, since it decides where the file
      // lands.
      relative = CleanPath(storedName(relative));
      if (!IsInside(CleanPath(folder + "/" + relative), folder)) {
        return finish(Errorf("tar contained invalid name error {}", QuoteText(name)));
      }
    }

    if (type == AE_IFDIR) {
      auto [made, err] = OpenFolderBeneath(root.get(), relative, folder);
      if (err) return finish(err);
      madeFolders.insert(target);
      continue;
    }

    // For "a/b/c.txt" the parent is "a/b" and the leaf "c.txt"; a name without a slash is all leaf
    // and goes with an empty parent name.
    const size_t slash = relative.rfind('/');
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    auto [parent, parentErr] =
        OpenFolderBeneath(root.get(), slash == std::string::npos ? "" : relative.substr(0, slash), folder);
    if (parentErr) return finish(parentErr);
    madeFolders.insert(ParentOf(target));
    if (Error full = CheckRoomFor(folder)) return finish(full);
    // O_NOFOLLOW makes the open fail when the leaf is a symbolic link. An existing file is emptied
    // and keeps its mode; a new one gets the entry's permissions less the umask, without setuid,
    // setgid or sticky bits.
    int fd = ::openat(parent.get(), leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      mode & 0777);
    if (fd < 0) return finish(OsError("open", target, errno));
    File file(fd, target);

    // Holes of sparse entries come as zeros, and are written and counted as such: a
    // few blocks of archive may not stand for gigabytes on disk.
    constexpr int64_t roomCheckEvery = 256 * 1024;
    int64_t count = 0;
    int64_t sinceRoomCheck = 0;
    Error copyErr, boundErr;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        copyErr = Error(ArchiveError(a.get()));
        break;
      }
      if (n > maxBytes - bytes) {
        boundErr = tooMany();
        break;
      }
      // With full 64 KiB reads, four of them reach 262144 bytes, so CheckRoomFor is asked again
      // before the fifth write.
      if (sinceRoomCheck >= roomCheckEvery) {
        sinceRoomCheck = 0;
        if ((boundErr = CheckRoomFor(folder))) break;
      }
      if (auto err = file.Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
        copyErr = err;
        break;
      }
      count += n;
      bytes += n;
      sinceRoomCheck += n;
    }
    // Closed before the errors are looked at: a write error that shows up as late as close still
    // counts, unless a bound or copy error came first.
    Error closeErr = file.Close();
    if (boundErr) {
      // The file cut at the bound is no file of the archive: it does not stay.
      ::unlinkat(parent.get(), leaf.c_str(), 0);
      return finish(boundErr);
    }
    if (copyErr || closeErr) {
      return finish(Errorf("error writing to {}: {}", target, copyErr ? copyErr : closeErr));
    }
    const int64_t size = archive_entry_size(entry);
    if (count != size) {
      return finish(Errorf("only wrote {} bytes to {}; expected {}", count, target, size));
    }

    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(archive_entry_mtime(entry)) +
            std::chrono::nanoseconds(archive_entry_mtime_nsec(entry))));
    if (mtime > start) mtime = start;
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(sinceEpoch / 1000000000);
    times[0].tv_nsec = static_cast<long>(sinceEpoch % 1000000000);
    // The remainder keeps the sign of the dividend, and tv_nsec must not be negative. For -1.5 s
    // the quotient is -1 and the rest -500000000, which turns into -2 s plus 500000000 ns.
    if (times[0].tv_nsec < 0) {
      times[0].tv_nsec += 1000000000;
      times[0].tv_sec -= 1;
    }
    times[1] = times[0];
    // Comes after the last write, which would set the time anew. A failure doesn't stop the
    // extraction and is logged once per call of untar.
    if (::utimensat(parent.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && !chtimesLogged) {
      chtimesLogged = true;
      Logf("error changing modtime: chtimes {}: {} (further Chtimes errors suppressed)", target,
           ErrnoText(errno));
    }
    written.push_back(name);
  }
  return finish(Error());
}

// Takes the first regular file in archive order whose name equals one of names; the order of names
// doesn't matter, and "./a" isn't "a". What follows the match goes unread. Trouble with the
// archive before a match sets ArchiveError, trouble with the match itself sets EntryError beside
// Found.
TarEntry FindTarEntry(std::string_view archive, const std::vector<std::string_view>& names, size_t maxSize) {
  TarEntry found;
  ScopedUtf8Locale utf8;
  std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    found.ArchiveError = Error(ArchiveError(a.get()));
    return found;
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) return found;
    if (status < ARCHIVE_WARN) {
      found.ArchiveError = Error(ArchiveError(a.get()));
      return found;
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const std::string name = EntryName(entry);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    found.Found = true;
    const int64_t size = archive_entry_size(entry);
    // Tested before resize, so Content is never sized beyond maxSize; a size equal to maxSize
    // passes. The negative case comes first because the cast would make it huge.
    if (size < 0 || static_cast<uint64_t>(size) > maxSize) {
      found.EntryError = Errorf("entry {} holds {} bytes, more than {}", QuoteText(name), size, maxSize);
      return found;
    }
    found.Content.resize(static_cast<size_t>(size));
    size_t read = 0;
    while (read < found.Content.size()) {
      la_ssize_t n = archive_read_data(a.get(), found.Content.data() + read, found.Content.size() - read);
      if (n < 0) {
        found.EntryError = Error(ArchiveError(a.get()));
        found.Content.clear();
        return found;
      }
      // The data ended before the declared size; without the break the loop would spin, as read no
      // longer grows.
      if (n == 0) break;
      read += static_cast<size_t>(n);
    }
    if (read != found.Content.size()) {
      found.EntryError = Errorf("entry {} ends after {} of {} bytes", QuoteText(name), read, size);
      found.Content.clear();
    }
    return found;
  }
}

}  // namespace zelvoh::com
