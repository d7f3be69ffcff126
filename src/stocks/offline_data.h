#pragma once
// Off-line data reception: the archive a local helper made of what its players produced
// while it served them off-line, kept unpacked in a dated folder of the repository's
// "offline" tree, its durable key file sealed at once.
#include <cstddef>
#include <cstdint>

#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::stocks {

// What one upload may bring: the archive's size, and what it unpacks to.
inline constexpr uint64_t kOfflineArchiveLimit = 1ull << 30;
inline constexpr size_t kOfflineMaxEntries = 50000;
// The room an upload takes on disk at once, in archives: its spooled body, the archive's
// copy in its folder, and what the copy unpacks to.
inline constexpr uint32_t kOfflineArchiveRoom = 3;

// POST "/stocks/offline/data/for/:Gid-Did-Mid", the tar archive in the multipart file
// "file"; 200 "added N files".
void handleOffLineData(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);

}  // namespace zelvoh::stocks
