#pragma once
// A media or artwork file at the repository's fixed depth:
// <repository>/<service>/<category>/<zone>/<variant>/<file name>.
#include <string>
#include <string_view>

#include "com/core/error.h"

namespace zelvoh::com {

struct FileInRepo {
  std::string Service;
  std::string Category;
  std::string Zone;
  std::string Variant;
  std::string FileName;

  std::string AbsolutePath() const;
  std::string RelativePath() const;
  // "/zone/variant/file name": the path below the category folder.
  std::string StocksRelativePath() const;
  // The same file in another variant and with another extension (dot included; an
  // empty one drops the extension).
  FileInRepo Transform(std::string_view variant, std::string_view extension) const;

  bool operator==(const FileInRepo&) const = default;
};

// The last five "/"-separated parts of a path inside the repository.
Result<FileInRepo> FileInRepoFromLocalPath(std::string_view path);
// The last five parts of a path inside the repository, counted over the whole path: the
// repository folder's own parts count, so a path above the media depth still cuts.
Result<FileInRepo> FileInRepoFromWholePath(std::string_view path);
// The same as FileInRepoFromLocalPath for a repository-relative path (beginning with "/").
Result<FileInRepo> FileInRepoFromRelativePath(std::string_view relativePath);

}  // namespace zelvoh::com
