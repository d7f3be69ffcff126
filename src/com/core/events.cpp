#include "com/core/events.h"

namespace zelvoh::com {

void to_json(OJson& j, const JsonEventsProgress& p) {
  j = OJson::object();
  j["index"] = p.Index;
  j["total"] = p.Total;
  j["elapsed"] = p.Elapsed;
  j["remaining"] = p.Remaining;
  j["message"] = p.Message;
}

void from_json(const OJson& j, JsonEventsProgress& p) {
  if (!ExpectObject(j, "JsonEventsProgress")) return;
  ReadKey(j, "index", p.Index);
  ReadKey(j, "total", p.Total);
  ReadKey(j, "elapsed", p.Elapsed);
  ReadKey(j, "remaining", p.Remaining);
  ReadKey(j, "message", p.Message);
}

com::Event JsonEventsProgress::Event() const {
  try {
    OJson j = *this;
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace zelvoh::com
