/*
 * Builds a handler that answers through RespondAbsent, holding its own copy of the name.
 */
#include "service/absent_handler.h"

#include "com/web/responders.h"

namespace zelvoh::service {

http::HandlerFunc NewAbsentHandler(const std::string& name) {
  return [name](http::ResponseWriter& w, http::Request& r) { com::RespondAbsent(w, r, name); };
}

}  // namespace zelvoh::service
