#pragma once
// The step the request entries take before they dispatch: a request that changes
// something is refused with 507 while the repository cannot take writes (its disk below
// the floor of free space, or the repository not writable), before any of it is written.
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::com {

// Whether the request may write: every method but GET, HEAD and OPTIONS, and the GET
// routes that build a file ("/stocks/create/...").
bool RequestWrites(const http::Request& r);
// What a browser's page says when its change is refused that way.
inline constexpr std::string_view kNoRoomPageText = "Nothing can be saved at the moment: the disk is full.";
// Answers 507 with the reason and gives true when the repository cannot take writes; a
// browser that asks for a page gets the message page.
bool RefuseWithoutRoom(http::ResponseWriter& w, http::Request& r);
// The same for a request that writes (RequestWrites).
bool RefuseWriteWithoutRoom(http::ResponseWriter& w, http::Request& r);

}  // namespace zelvoh::com
