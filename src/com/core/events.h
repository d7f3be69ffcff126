#pragma once
// Events handed to a listener (a player channel, a page, a log) and the progress record
// of a running job. The player channel implements Dispatcher; lower code only sends.
#include <cstdint>
#include <string>
#include <vector>

#include "com/core/json_fields.h"

namespace zelvoh::com {

using Event = std::string;
using Events = std::vector<Event>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Dispatch(const Events& events) = 0;
};

// Progress of a running job.
struct JsonEventsProgress {
  int64_t Index = 0;      // steps reported
  int64_t Total = 0;      // steps in all
  double Elapsed = 0;     // seconds
  double Remaining = 0;   // estimated seconds left
  std::string Message;    // the step's output or error text

  // The record's JSON text (the encoder's error text when it cannot be encoded).
  com::Event Event() const;
};

ZELVOH_JSON_RECORD(JsonEventsProgress)

}  // namespace zelvoh::com
