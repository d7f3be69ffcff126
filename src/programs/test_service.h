#pragma once
// The program test service: staff who write schedule programs parse one sent in a
// request, list the tracks of the lists a program text names, and run a program on a
// made-up ensemble (a virtual instance) whose devices exist only here and in their
// channels, for a chosen channel, date and locale. Running an instance with a context
// (executeWithInstance) also serves the channel use of real sites.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "channel/player_dispatcher.h"
#include "com/accounts/ensemble.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "programs/exe_ctx.h"
#include "programs/parser.h"
#include "programs/program_stores.h"
#include "programs/runtime.h"
#include "programs/virtual_files.h"

namespace zelvoh::com {
class ListsStorage;
}

namespace zelvoh::programs {

struct virtualInstance {
  com::Vid Vid;
  programs::VirtualFiles virtualFiles;  // not written
  com::Ensemble Ensemble;
  ProgramRef program;  // not written
};
ZELVOH_JSON_RECORD(virtualInstance)

// The sent VirtualFiles parsed from its main file, with the parsing time set; the
// decoding error, or "Virtual main .grid file does not exist: "<path>"".
std::pair<std::optional<Parser>, Error> parseVirtualProgram(std::string_view body, com::ListsStorage* lists = nullptr);

// A made-up ensemble for the program: one device per actor in byte order of the actor
// ids, the smallest actor's device as main, every id a new "v" id.
Result<virtualInstance> virtualInstanceFrom(ProgramRef program, programs::VirtualFiles files);

// Computes the instance's events for the context and hands each device's batch to its
// channel ("gid-did" of the ensemble's group); then answers 201, with the echo text when
// the context asks for it. On an error nothing is answered and the error is returned.
Error executeWithInstance(http::ResponseWriter& w, http::Request& r, Runtime& runtime, Instance& instance,
                          ExeCtx& ctx, const com::Sec& sec, const channel::DispatcherStorage& dispatchers);

struct TestServiceOptions {
  const com::Clock* clock = nullptr;     // none: the real clock
  com::ListsStorage* lists = nullptr;    // none: the process's
  // A virtual instance not used for this long is removed with its channels.
  com::Nanoseconds idleLifetime = std::chrono::hours(1);
  // The most virtual instances kept; the least recently used go first.
  size_t maxInstances = 1000;
};

class TestService {
 public:
  TestService(Runtime& runtime, channel::DispatcherStorage& dispatchers, TestServiceOptions options = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // The route bodies, behind the program-privilege gate.
  void parseProgram(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void extractListsContent(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void createAVirtualInstance(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
  void executeVirtualInstance(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);

  // The table of virtual instances. Storing makes one channel per device.
  void StoreVirtualInstance(const virtualInstance& instance);
  // The instance, counted as a use.
  std::optional<virtualInstance> VirtualInstanceWith(const com::Vid& vid);
  size_t Count() const;

 private:
  struct entry {
    virtualInstance instance;
    com::TimePoint lastUse;
  };
  // Removes the idle instances, then the least recently used beyond the limit keeping
  // room for `incoming` more; returns the removed ones. The caller holds mu for writing.
  std::vector<virtualInstance> evictLocked(com::TimePoint now, size_t incoming);
  void removeChannels(const std::vector<virtualInstance>& removed);

  Runtime& runtime_;
  channel::DispatcherStorage& dispatchers_;
  TestServiceOptions options_;
  const com::Clock& clock_;

  mutable std::shared_mutex mu;
  std::map<com::Vid, entry> virtualInstances;
};

}  // namespace zelvoh::programs
