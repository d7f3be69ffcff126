#pragma once
// The server's own refusals of a client (no memory left for its head or its body, no room
// to spool its body, no thread for its request) come in loops as clients try again, from
// new connections each time. They go to a slot the program fills with its refusal log,
// which writes a loop's line once a period with a count; until it is filled, each line is
// logged as it comes. Lines name the client by its address, never its port, so that one
// client's loop is one kind whatever connections it opens.
#include <string_view>

namespace zelvoh::http {

class Request;

class ServerRefusals {
 public:
  virtual ~ServerRefusals() = default;
  // `what` names the refusal without the client ("no memory left for a request body"),
  // `address` the client (no port), `line` is the whole line to log; `request` is the
  // request whose head was read, nullptr when none was.
  virtual void Refused(std::string_view what, std::string_view address, const Request* request,
                       std::string_view line) = 0;
};

// The installed slot, or the default that logs each line.
ServerRefusals& SharedServerRefusals();
// Installs one that lives until the process ends; nullptr restores the default.
void SetSharedServerRefusals(ServerRefusals* refusals);

// Tells the slot of a refusal of the client at `remote` (its address and port): the line
// is "http: ", `what`, " from " and the address, then ": " and `detail` when there is one.
void LogServerRefusal(std::string_view what, std::string_view remote, const Request* request = nullptr,
                      std::string_view detail = {});

}  // namespace zelvoh::http
