#include "com/core/file_in_repo.h"

#include <vector>

#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"

namespace zelvoh::com {

std::string FileInRepo::AbsolutePath() const { return RepositoryPath + RelativePath(); }

std::string FileInRepo::RelativePath() const {
  return "/" + Service + "/" + Category + "/" + Zone + "/" + Variant + "/" + FileName;
}

std::string FileInRepo::StocksRelativePath() const {
  return "/" + Zone + "/" + Variant + "/" + FileName;
}

FileInRepo FileInRepo::Transform(std::string_view variant, std::string_view extension) const {
  FileInRepo out = *this;
  out.Variant = std::string(variant);
  const std::string ext = ExtensionOf(FileName);
  out.FileName = FileName.substr(0, FileName.size() - ext.size()) + std::string(extension);
  return out;
}

Result<FileInRepo> FileInRepoFromLocalPath(std::string_view path) {
  // Whole components: "/repoX/..." is not in "/repo", and ".." cannot climb out.
  if (!IsInside(path, RepositoryPath)) {
    return {FileInRepo{}, Error("this path is not located in the repository")};
  }
  // The parts below the root: the root itself counts as one part before them, so
  // five are needed whatever the root's own depth.
  const std::string cleaned = CleanPath(path);
  const std::string root = CleanPath(RepositoryPath);
  std::string_view rest = std::string_view(cleaned).substr(root == "/" ? 0 : root.size());
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before each part
    size_t j = rest.find('/');
    if (j == std::string_view::npos) j = rest.size();
    parts.push_back(rest.substr(0, j));
    rest.remove_prefix(j);
  }
  if (parts.size() < 5) {
    return {FileInRepo{}, Error("invalid path, not enough components")};
  }
  const size_t n = parts.size();
  FileInRepo f{std::string(parts[n - 5]), std::string(parts[n - 4]), std::string(parts[n - 3]),
               std::string(parts[n - 2]), std::string(parts[n - 1])};
  return {f, {}};
}

Result<FileInRepo> FileInRepoFromRelativePath(std::string_view relativePath) {
  return FileInRepoFromLocalPath(RepositoryPath + std::string(relativePath));
}

}  // namespace zelvoh::com
