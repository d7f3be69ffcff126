#pragma once
// Tar archives: Tar packs files under names the caller chooses, TarBytes packs texts
// held in memory; untar extracts a stream into a folder and refuses anything that could
// land outside it.
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/core/error.h"

namespace zelvoh::com {

// Writes the regular files at positions 0..n-1 of `paths` (n its size; other kinds of
// files are passed over) into a new archive at `destination` (mode 0600, its folder
// made when missing), each under nameOf(path). Goes through FS(). When packedSizes is
// given, it receives the size written for each position packed.
Error Tar(const std::map<int, std::string>& paths, const std::string& destination,
          const std::function<std::string(const std::string&)>& nameOf,
          std::map<int, int64_t>* packedSizes = nullptr);

class File;
struct FileInfo;

// Whether an archive ends right after its end blocks or is padded with zeros to a whole
// number of 10 KiB records, as tar programs write them.
enum class TarRecords { Unpadded, Padded };

// An archive written one regular file at a time into a file the caller opened (POSIX
// headers, extended ones only where a field does not fit). A failed entry leaves the
// archive unusable: every later call answers that error and no end blocks are written,
// so a half-written entry never passes for a whole archive.
class TarWriter {
 public:
  explicit TarWriter(File& destination, TarRecords records = TarRecords::Unpadded);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // A regular file's header; exactly `size` bytes of content must follow.
  Error WriteHeader(const std::string& name, uint32_t mode, int64_t size, int64_t modTime);
  // The header with the size, permission bits and modification time of `info`.
  Error WriteHeader(const std::string& name, const FileInfo& info);
  // Content of the entry begun: `size` bytes of the open file, or the bytes given.
  Error CopyData(File& source, int64_t size);
  Error WriteData(std::string_view content);
  // Writes the end-of-archive blocks.
  Error Close();

 private:
  Error fail(Error err);
  struct State;
  std::unique_ptr<State> state_;
};

// A regular file of an archive built in memory.
struct TarFile {
  std::string Name;  // written as it stands: the caller makes it safe
  std::string Content;
  uint32_t Mode = 0644;
  int64_t ModTime = 0;  // Unix seconds
};

// A tar stream of the files in order (ustar headers, a PAX header only where a field
// does not fit, no owner names), closed by the two end-of-archive blocks and not padded
// further. Files of the same name are all written.
Result<std::string> TarBytes(const std::vector<TarFile>& files);

// The most one extraction writes, whatever its caller asks.
inline constexpr int64_t kUntarMaxBytes = 64ll << 30;

// How much one extraction may write.
struct UntarLimits {
  size_t MaxEntries = 0;  // files and folders; 0 leaves this bound out
  // The bytes written into the files added up, the zeros of sparse holes included; 0 or
  // more than kUntarMaxBytes takes kUntarMaxBytes.
  int64_t MaxBytes = 0;
};

// The limits for an uncompressed archive of `size` bytes: its files cannot hold more
// bytes than it does, so neither may the extraction write more.
UntarLimits PlainArchiveLimits(int64_t size, size_t maxEntries = 0);

// Extracts a tar stream (gzip-compressed when `gzip`) into `folder`, directly on the
// system's names. Refuses empty, absolute and ".."-bearing names, names holding "\",
// links and special files; masks setuid, setgid and sticky bits; stops at the first entry
// past a limit, as soon as the bytes written pass the bound, and when the disk of the
// folder falls below its floor of free space (an error that IsNoRoomError tells). Answers the entry names of the regular files written (also those written
// before a failure). With `storedName`,
// each cleaned entry name is written under the relative name it gives (the name rule of
// the process file system, so that later reads find the files).
std::pair<std::vector<std::string>, Error> untar(
    std::istream& stream, const std::string& folder, bool gzip, const UntarLimits& limits = {},
    const std::function<std::string(const std::string&)>& storedName = nullptr);

// What FindTarEntry found in an archive held in memory.
struct TarEntry {
  bool Found = false;
  std::string Content;
  Error ArchiveError;  // the archive itself does not read
  Error EntryError;    // the entry does not read, or is larger than allowed
};

// The first regular-file entry whose name is one of `names`, read whole when it holds at
// most maxSize bytes. Not found when the archive ends before such an entry.
TarEntry FindTarEntry(std::string_view archive, const std::vector<std::string_view>& names, size_t maxSize);

// Whether untar accepts an entry name.
bool validRelPath(std::string_view name);

}  // namespace zelvoh::com
