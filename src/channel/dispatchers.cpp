/*
 * Passes a batch of events on as text: the HTTP answer gets it with the batch separator between
 * events, the process log gets it joined by spaces, with shell command arguments cut out first.
 */
#include "channel/dispatchers.h"

#include <cstdlib>

#include <fmt/format.h>

#include "com/core/log.h"
#include "com/web/responders.h"

namespace zelvoh::channel {

void HttpTextDispatcher::Dispatch(const Events& events) {
  com::RespondBytes(writer, request, SharedEventsSerializer().EventsBytes(events, lastEoiID), "text/plain", 200);
}

void NoLogs::Fatal(std::string_view) { std::exit(1); }

Event LoggableEvent(const Event& event) {
  if (Instruction(event) != InstS.ShellCommands) return event;
  // Layer letter, space and three-letter code fill 5 characters, so an "x she (...)" event of 45
  // bytes is shown as "x she [40 bytes]".
  return fmt::format("{} [{} bytes]", event.substr(0, 5), event.size() - 5);
}

void LogLogger::Dispatch(const Events& events) {
  // fetch_add returns the old value, so the first batch is numbered 0.
  const EoiID id = lastEOIID.fetch_add(1);
  Events shown;
  shown.reserve(events.size());
  for (const auto& e : events) shown.push_back(LoggableEvent(e));
  com::LogLine(SharedStringEventSerializer().EventsBytes(shown, id));
}

void LogLogger::Fatal(std::string_view line) {
  com::LogLine(line);
  std::exit(1);
}

void LogLogger::Print(std::string_view line) { com::LogLine(line); }

LogLogger& SharedLogLogger() {
  static LogLogger logger;
  return logger;
}

}  // namespace zelvoh::channel
