/*
 * Translates between file paths and a record of five path parts: Service, Category, Zone, Variant
 * and FileName. The path builders join the parts with slashes, while the parsers clean a path,
 * require it to lie inside RepositoryPath and take its last five components. Transform derives a
 * sibling record with another variant and extension.
 */
#include "com/core/file_in_repo.h"

#include <array>
#include <vector>

#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"

namespace zelvoh::com {

std::string FileInRepo::AbsolutePath() const { return RepositoryPath + RelativePath(); }

std::string FileInRepo::RelativePath() const {
  std::string path;
  // The 5 is for the slash put before each part.
  path.reserve(5 + Service.size() + Category.size() + Zone.size() + Variant.size() + FileName.size());
  for (const std::string* part : {&Service, &Category, &Zone, &Variant, &FileName}) {
    path.push_back('/');
    path.append(*part);
  }
  return path;
}

std::string FileInRepo::StocksRelativePath() const {
  return "/" + Zone + "/" + Variant + "/" + FileName;
}

FileInRepo FileInRepo::Transform(std::string_view variant, std::string_view extension) const {
  FileInRepo out = *this;
  out.Variant = std::string(variant);
  const std::string ext = ExtensionOf(FileName);
  // The new extension is appended as given; no dot is added here.
  out.FileName = FileName.substr(0, FileName.size() - ext.size()) + std::string(extension);
  return out;
}

Result<FileInRepo> FileInRepoFromLocalPath(std::string_view path) {
  // Whole components: "/repoX/..." is not in "/repo", and ".." cannot climb out.
  // Without copies when both are clean: media paths are resolved by the thousand.
  std::string pathBuffer, rootBuffer;
  // The result may point into pathBuffer, so the buffer has to outlive the views cut from it
  // below.
  const std::string_view cleaned = CleanPathView(path, pathBuffer);
  const std::string_view root = CleanPathView(RepositoryPath, rootBuffer);
  if (!IsInside(cleaned, root)) {
    return {FileInRepo{}, Error("this path is not located in the repository")};
  }
  // The last five parts below the root, read from the end (each part follows a "/"):
  // the root itself counts as one part before them, so five are needed whatever the
  // root's own depth.
  std::string_view rest = cleaned.substr(root == "/" ? 0 : root.size());
  // Filled from the back: below the root, "/x/a/b/c/d/e" leaves a in last[0] and e in last[4], and
  // x is ignored.
  std::array<std::string_view, 5> last;
  size_t n = 0;
  while (n < last.size() && !rest.empty()) {
    const size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) break;
    last[last.size() - 1 - n] = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    ++n;
  }
  if (n < last.size()) {
    return {FileInRepo{}, Error("invalid path, not enough components")};
  }
  FileInRepo f{std::string(last[0]), std::string(last[1]), std::string(last[2]), std::string(last[3]),
               std::string(last[4])};
  return {f, {}};
}

// Unlike FileInRepoFromLocalPath, counts the root's own components too: with the root "/srv/repo",
// "/srv/repo/a/b/c" gives srv, repo, a, b, c here but is too short there.
Result<FileInRepo> FileInRepoFromWholePath(std::string_view path) {
  std::string buffer;
  const std::string_view cleaned = CleanPathView(path, buffer);
  std::string rootBuffer;
  if (!IsInside(cleaned, CleanPathView(RepositoryPath, rootBuffer))) {
    return {FileInRepo{}, Error("this path is not located in the repository")};
  }
  std::array<std::string_view, 5> last;
  std::string_view rest = cleaned;
  size_t n = 0;
  while (n < last.size()) {
    const size_t slash = rest.rfind('/');
    // Stops at an empty component, which is what remains of the path "/".
    if (slash == std::string_view::npos || slash + 1 == rest.size()) break;
    last[last.size() - 1 - n] = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    ++n;
  }
  if (n < last.size()) return {FileInRepo{}, Error("invalid path, not enough components")};
  return {FileInRepo{std::string(last[0]), std::string(last[1]), std::string(last[2]), std::string(last[3]),
                     std::string(last[4])},
          {}};
}

Result<FileInRepo> FileInRepoFromRelativePath(std::string_view relativePath) {
  // Nothing is put between the two, so the relative path needs its leading "/", as RelativePath
  // writes it: "/repo" with "a/b/c/d/e" would make "/repoa/b/c/d/e", outside the root.
  return FileInRepoFromLocalPath(RepositoryPath + std::string(relativePath));
}

}  // namespace zelvoh::com
