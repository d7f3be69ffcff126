#pragma once
// The step a router takes once it matched a route, before the route's gate: a route whose
// rights row says it stores records is refused with 507 while the repository cannot take
// writes (its disk below the floor of free space, or the repository not writable), before
// any of it is written. Every other route runs as it does with room.
#include <functional>
#include <string_view>

#include "com/web/route_rights.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::com {

// The row of a method and registered pattern, or null.
const RouteRight* RowOf(RouteRights rights, std::string_view method, std::string_view pattern);
// Answers 507 with the reason and gives true when the repository cannot take writes; a
// browser that asks for a page gets the message page.
bool RefuseWithoutRoom(http::ResponseWriter& w, http::Request& r);
// Whether the route of this method and registered pattern stores records by its row; a
// route without a row is taken for one that does.
bool RouteStoresRecords(RouteRights rights, std::string_view method, std::string_view pattern);
// The router hook (http::Router::BeforeHandle) of a router whose rows are `rights`: a
// storing route is refused while there is no room.
std::function<bool(http::ResponseWriter&, http::Request&, std::string_view, std::string_view)> RoomGuard(
    RouteRights rights);

}  // namespace zelvoh::com
