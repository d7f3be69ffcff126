/*
 * Reads a request's body whole and words the refusals for bodies and texts that are too long.
 * WholeBody answers a failed read itself through RefuseBody, so a caller that gets nullopt must
 * return without responding again. CheckTypedTexts and BodyOverCap only build an error and leave
 * the answer to their caller.
 */
#include "authorities/request_body.h"

#include "com/web/responders.h"
#include "http/whole_body.h"

namespace zelvoh::authorities {

void RefuseBody(http::ResponseWriter& w, const http::Request& r, const Error& err, BodyRefusal refusal) {
  if (refusal == BodyRefusal::JsonError) {
    com::RespondJsonEncodedError(w, r, err, 412);
  } else {
    com::RespondErrorAsAMessage(w, r, err, 412);
  }
}

std::optional<std::string_view> WholeBody(http::ResponseWriter& w, http::Request& r, BodyRefusal refusal) {
  auto [body, err] = http::ReadWholeBody(r);
  if (err) {
    RefuseBody(w, r, err, refusal);
    return std::nullopt;
  }
  return body;
}

Error CheckTypedTexts(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    // A text of exactly MaxTypedTextBytes passes.
    if (value.size() > MaxTypedTextBytes)
      return Errorf("{} is too long: {} bytes, at most {}", name, value.size(), MaxTypedTextBytes);
  }
  return {};
}

Error BodyOverCap(http::Request& r, std::string_view record) {
  if (!http::IsBodyTooLarge(http::ReadWholeBody(r).second)) return {};
  // A negative ContentLength means no length was declared, so only the limit that was passed can
  // be quoted.
  const std::string size =
      r.ContentLength >= 0 ? std::to_string(r.ContentLength) : "more than " + std::to_string(r.BodyLimit());
  return Errorf("{} is too long: {} bytes, at most {}, and at most {} in each text field", record, size,
                r.BodyLimit(), MaxTypedTextBytes);
}

}  // namespace zelvoh::authorities
