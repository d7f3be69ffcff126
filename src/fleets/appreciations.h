#pragma once
// Likes and dislikes of the track a player plays, and their withdrawal: each becomes a
// play fact of the device.
#include <string>
#include <string_view>

#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::fleets {

// The bodies of the like and dislike routes: POST appreciates, DELETE withdraws.
void likeMedia(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
void dislikeMedia(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
// like: true for a like, false for a dislike.
void appreciate(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec, bool like);
void removeAppreciation(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                        bool like);

// The media id of a relative path: its last element (after the last "/" or "\") without
// its extension.
std::string MediaIdOf(std::string_view relativePath);

}  // namespace zelvoh::fleets
