#include "authorities/request_body.h"

#include "com/web/responders.h"

namespace zelvoh::authorities {

void RefuseBody(http::ResponseWriter& w, const http::Request& r, const Error& err, BodyRefusal refusal) {
  if (refusal == BodyRefusal::JsonError) {
    com::RespondJsonEncodedError(w, r, err, 412);
  } else {
    com::RespondErrorAsAMessage(w, r, err, 412);
  }
}

const std::string* WholeBody(http::ResponseWriter& w, http::Request& r, BodyRefusal refusal) {
  const std::string& body = r.Body();
  if (const Error& err = r.BodyError()) {
    RefuseBody(w, r, err, refusal);
    return nullptr;
  }
  return &body;
}

}  // namespace zelvoh::authorities
