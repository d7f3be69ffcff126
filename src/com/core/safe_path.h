#pragma once
// The program's one check for paths built from outside input (request parameters,
// record fields, archive entries). Use it before an id or name becomes part of a path:
//
//   if (auto err = CheckPathPart(gid)) return err;            // one id or file name
//   auto [path, err] = JoinUnder(RepositoryPath, relative);   // a relative path below a root
//   auto [path, err] = JoinPartsUnder(root, {"fleets", gid, did});
//   if (!IsInside(candidate, root)) ...                       // whole components, not a prefix
//   if (!StoredPathResolvesInside(file, root)) ...            // before a file is served or read
//
// Everything here but the two "Resolves" checks is lexical: it works on the texts, never
// touches the disk, and uses "/" as the separator. A "\" is refused in outside input so that a name means
// the same thing on every host.
#include <initializer_list>
#include <string>
#include <string_view>

#include "com/core/error.h"
#include "com/core/unique_fd.h"

namespace zelvoh::com {

// The shortest lexical form of a path: repeated "/" collapsed, "." elements removed,
// ".." resolved against the element before it (dropped at the root of an absolute
// path), no trailing "/". An empty path gives ".".
std::string CleanPath(std::string_view path);
// The same without a copy when the path is clean already; otherwise the cleaned path
// is kept in `buffer`, which must outlive the view.
std::string_view CleanPathView(std::string_view path, std::string& buffer);

// An id or a single file name from outside input: refused when empty, "." or "..",
// or when it holds "/", "\" or a NUL byte.
Error CheckPathPart(std::string_view part);

// The name made into one part CheckPathPart accepts, for names written where others
// will extract them: "/", "\" and control bytes become "_", every ".." becomes "._",
// and an empty name becomes "_".
std::string SafePathPart(std::string_view name);

// An id that names a record's file or folder: as CheckPathPart, and refused when it
// begins with "." (folder reads pass over such hidden names, so the record would be
// written but never read back).
Error CheckIdName(std::string_view id);

// An id being made from outside input (a batch cell, a template variable) for a record
// that routes name joined with others by "-" ("gid-did-mid"): as CheckIdName, and
// refused when it holds "-", which would split such a route at the wrong place.
Error CheckNewIdName(std::string_view id);

// A relative path from outside input, made of parts separated by "/": refused when it
// holds "\" or a NUL byte or when any of its parts is "..". A leading "/" is allowed
// and means "from the root" (routes hand relative paths over as "/a/b").
Error CheckRelativePath(std::string_view relative);

// True when `path` is `root` itself or lies below it, comparing whole components of
// both cleaned paths: "/repo/x" is inside "/repo", "/repoX" is not, "/repo/../etc" is not.
bool IsInside(std::string_view path, std::string_view root);

// True when `path`, its symbolic links followed, stays inside `root` (links followed
// too). A path that does not exist yet is judged by its nearest existing folder.
bool ResolvesInside(std::string_view path, std::string_view root);

// ResolvesInside applied to the file the process file system keeps for `path`: in the
// helper every name below the repository is stored scrambled, and a link planted at the
// stored name is what a read or a send would follow. The check every file route makes
// before it serves or reads a file.
bool StoredPathResolvesInside(const std::string& path, const std::string& root);

// Opens `path` (inside `root`) with the open(2) flags, resolving every part of it beneath
// `root` in the open itself: a symbolic link is followed only while it stays inside
// `root` (relative, or absolute naming a place inside), so a link swapped in at any
// moment cannot lead out. Uses openat2 with RESOLVE_BENEATH where the kernel has it,
// otherwise a walk of one O_NOFOLLOW openat per part. The descriptor (O_CLOEXEC) is
// the caller's to close; a path that leads out fails with EXDEV ("open <path>: invalid
// cross-device link"), a link loop with ELOOP.
Result<int> OpenBeneath(const std::string& root, const std::string& path, int flags, uint32_t mode);
// The same through the walk alone, whatever the kernel has (tests of the fallback).
Result<int> OpenBeneathByWalk(const std::string& root, const std::string& path, int flags, uint32_t mode);

// Opens the folder `relative` below the open folder `root` one component at a time,
// making missing ones with `mode` and never following a symbolic link: a link planted
// below the root (or made by an earlier step) cannot lead the walk, nor the folders it
// makes, elsewhere. A ".." part is refused (EXDEV). `shown` is the root's path for error
// texts. What the tar reader unpacks into and the folders the file system makes below
// the repository.
Result<UniqueFd> OpenFolderBeneath(int root, std::string_view relative, const std::string& shown,
                                   uint32_t mode = 0755);

// `root` joined with a relative path checked by CheckRelativePath, cleaned, and
// verified to stay inside `root`.
Result<std::string> JoinUnder(std::string_view root, std::string_view relative);

// `root` joined with parts that are each checked by CheckPathPart.
Result<std::string> JoinPartsUnder(std::string_view root,
                                   std::initializer_list<std::string_view> parts);

// A text in double quotes with control bytes, quotes, backslashes and bytes that are
// not valid UTF-8 escaped, for error messages that show untrusted names.
std::string QuoteText(std::string_view text);

}  // namespace zelvoh::com
