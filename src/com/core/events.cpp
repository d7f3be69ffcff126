/*
 * Maps the progress record to its JSON keys and serializes it to compact text.
 */
#include "com/core/events.h"

namespace zelvoh::com {

void JsonFields(JsonIo& io, JsonEventsProgress& v) {
  io("index", v.Index);
  io("total", v.Total);
  io("elapsed", v.Elapsed);
  io("remaining", v.Remaining);
  io("message", v.Message);
}

com::Event JsonEventsProgress::Event() const {
  try {
    OJson j = *this;
    // The replace handler turns invalid UTF-8 in Message into U+FFFD instead of throwing.
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace zelvoh::com
