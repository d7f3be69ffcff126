/*
 * Turns a matched route away before it runs when the repository cannot take writes. The guard
 * looks the route up in its rows, checks the room only if the route counts as storing records, and
 * answers the refusal itself. Its true means the response is already written and the route must
 * not run.
 */
#include "com/web/write_room.h"

#include "com/core/locale.h"
#include "com/core/storage.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"

namespace zelvoh::com {

const RouteRight* RowOf(RouteRights rights, std::string_view method, std::string_view pattern) {
  for (const RouteRight& row : rights) {
    if (row.Method == method && row.Pattern == pattern) return &row;
  }
  return nullptr;
}

bool RefuseWithoutRoom(http::ResponseWriter& w, http::Request& r) {
  Error full = CheckRepositoryRoom();
  if (!full) return false;
  // A browser sending a page's form reads a page in its language; the disk's figures go
  // to the log (as in every answer).
  if (r.Header.Get("Accept").find("text/html") != std::string::npos) {
    DisplayError(w, r, full, NoRoomStatus, LocaleFromRequest(r));
    return true;
  }
  RespondErrorAsAMessage(w, r, full, NoRoomStatus);
  return true;
}

bool RouteStoresRecords(RouteRights rights, std::string_view method, std::string_view pattern) {
  const RouteRight* row = RowOf(rights, method, pattern);
  // The null test comes first because the second half reads the row.
  return row == nullptr || row->Stored == Stores::Records;
}

std::function<bool(http::ResponseWriter&, http::Request&, std::string_view, std::string_view)> RoomGuard(
    RouteRights rights) {
  // Captures a copy of `rights`, as the parameter is gone once the router calls this.
  return [rights](http::ResponseWriter& w, http::Request& r, std::string_view method, std::string_view pattern) {
    return RouteStoresRecords(rights, method, pattern) && RefuseWithoutRoom(w, r);
  };
}

}  // namespace zelvoh::com
