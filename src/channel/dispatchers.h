#pragma once
// Receivers of a batch besides the player channels: the answer to the current HTTP
// request, and the logs (a silent one and the process log).
#include <atomic>
#include <string>
#include <string_view>

#include "channel/events.h"

namespace zelvoh::http {
class ResponseWriter;
class Request;
}  // namespace zelvoh::http

namespace zelvoh::channel {

// Answers one request with a batch as text (status 200, "text/plain"), numbered 0.
// Lives only for that request.
class HttpTextDispatcher : public com::Dispatcher {
 public:
  HttpTextDispatcher(http::ResponseWriter& writer, const http::Request& request)
      : writer(writer), request(request) {}
  void Dispatch(const Events& events) override;
  EoiID LastEoiID() const { return lastEoiID; }

 private:
  EoiID lastEoiID = 0;
  http::ResponseWriter& writer;
  const http::Request& request;
};

// A log that can also take batches.
class Logger : public com::Dispatcher {
 public:
  virtual const channel::EventsSerializer& EventsSerializer() const = 0;
  // Ends the process with exit status 1.
  [[noreturn]] virtual void Fatal(std::string_view line) = 0;
  virtual void Print(std::string_view line) = 0;
};

// Writes nothing; Fatal still ends the process.
class NoLogs : public Logger {
 public:
  void Dispatch(const Events&) override {}
  const channel::EventsSerializer& EventsSerializer() const override { return SharedStringEventSerializer(); }
  [[noreturn]] void Fatal(std::string_view line) override;
  void Print(std::string_view) override {}
};

// The process log. Each logged batch takes the next number, once, even when several
// tasks log at the same time. A shell command event is logged as its code and the
// length of its argument only: the argument holds a sealed script and a caller token.
class LogLogger : public Logger {
 public:
  void Dispatch(const Events& events) override;
  const channel::EventsSerializer& EventsSerializer() const override { return SharedStringEventSerializer(); }
  [[noreturn]] void Fatal(std::string_view line) override;
  void Print(std::string_view line) override;

 private:
  std::atomic<EoiID> lastEOIID{0};
};

LogLogger& SharedLogLogger();

// The event as a log shows it: unchanged, but for a shell command event, whose
// argument is replaced by its length.
Event LoggableEvent(const Event& event);

}  // namespace zelvoh::channel
