#include "service/absent_handler.h"

#include "com/web/responders.h"

namespace zelvoh::service {

namespace {

std::string AbsentMessage(const std::string& name) {
  return "The \"" + name + "\" endpoints are not available in this build";
}

}  // namespace

http::HandlerFunc NewAbsentHandler(const std::string& name) {
  return [name](http::ResponseWriter& w, http::Request& r) { com::RespondMessage(w, r, AbsentMessage(name), 404); };
}

http::Handle AbsentRoute(const std::string& name) {
  return [name](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    com::RespondMessage(w, r, AbsentMessage(name), 404);
  };
}

}  // namespace zelvoh::service
