#pragma once
// What a player needs: the repository files it depends on and their content hashes, so
// that it, or the local helper serving it, fetches exactly the missing and changed ones.
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::stocks {

// GET "/stocks/player/hashmap/dependencies/:Gid-Did-Mid", query "credentials": 201 with
// the hashes of the device's files; the paths the index lacks are hashed on the way.
void getHashmapDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                     const com::Sec& sec);
// PUT "/stocks/player/reset/hashmap/prefixes", a JSON array of path prefixes: the
// paths under them are dropped from the index and hashed again.
// A list of path prefixes is a few lines of text.
inline constexpr uint64_t kPrefixesBodyLimit = 1 << 20;
void resetHashMapWithPrefixes(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// The older routes, which read the group from the token's member and its one device:
// the group's list files as a JSON array, twice, and their number as text.
void getDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
void getFullDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                  const com::Sec& sec);
void quantityOfDependenciesForPlayer(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                     const com::Sec& sec);

}  // namespace zelvoh::stocks
