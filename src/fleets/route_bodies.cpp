/*
 * Builds handlers, with or without a guard's Sec, that answer through RespondAbsent(); each keeps
 * its own copy of the name, which outlives registration.
 */
#include "fleets/route_bodies.h"

#include "com/web/responders.h"

namespace zelvoh::fleets {

com::GuardedBody AbsentBody(const std::string& name) {
  return [name](http::ResponseWriter& w, http::Request& r, const http::Params&, const com::Sec&) {
    com::RespondAbsent(w, r, name);
  };
}

http::Handle AbsentHandle(const std::string& name) {
  return [name](http::ResponseWriter& w, http::Request& r, const http::Params&) { com::RespondAbsent(w, r, name); };
}

}  // namespace zelvoh::fleets
