#include "com/web/write_room.h"

#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"

namespace zelvoh::com {

bool RequestWrites(const http::Request& r) {
  if (r.Method == "GET") return HasPrefix(r.Path, "/stocks/create/");
  return r.Method != "HEAD" && r.Method != "OPTIONS";
}

bool RefuseWithoutRoom(http::ResponseWriter& w, http::Request& r) {
  Error full = CheckRepositoryRoom();
  if (!full) return false;
  // A browser sending a page's form reads a page in its language; the reason, which names
  // the disk's state, goes to the log.
  if (r.Header.Get("Accept").find("text/html") != std::string::npos) {
    Logf("Refused for want of room: {} {}: {}", r.Method, r.Path, full.Text());
    DisplayError(w, r, Error(std::string(kNoRoomPageText)), 507, LocaleFromRequest(r));
    return true;
  }
  RespondMessage(w, r, full.Text(), 507);
  return true;
}

bool RefuseWriteWithoutRoom(http::ResponseWriter& w, http::Request& r) {
  return RequestWrites(r) && RefuseWithoutRoom(w, r);
}

}  // namespace zelvoh::com
