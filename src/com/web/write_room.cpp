#include "com/web/write_room.h"

#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/web/responders.h"

namespace zelvoh::com {

bool RequestWrites(const http::Request& r) {
  if (r.Method == "GET") return HasPrefix(r.Path, "/stocks/create/");
  return r.Method != "HEAD" && r.Method != "OPTIONS";
}

bool RefuseWithoutRoom(http::ResponseWriter& w, http::Request& r) {
  Error full = CheckRepositoryRoom();
  if (!full) return false;
  RespondMessage(w, r, full.Text(), 507);
  return true;
}

bool RefuseWriteWithoutRoom(http::ResponseWriter& w, http::Request& r) {
  return RequestWrites(r) && RefuseWithoutRoom(w, r);
}

}  // namespace zelvoh::com
