#pragma once
// The program runtime: on each player hello it finds its ensemble's running program,
// works out the player's local time and clock shift, turns the selector now in force
// into events for the ensemble's devices and arms the ring of the next deadline. It also
// caches parsed programs and answers the lists store through the public-runtime slot.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channel/activity_synthesis.h"
#include "channel/timer_service.h"
#include "com/accounts/account_storage.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/events.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "com/lists/public_runtime.h"
#include "programs/exe_ctx.h"
#include "programs/program_stores.h"

namespace zelvoh::com {
class ListsStorage;
}

namespace zelvoh::programs {

// What a hello route hands over.
struct hello {
  com::Gid gid;
  com::Did did;
  std::string rts;
  std::string dateTime;  // "2024-03-05_14-30-00", the player's local time
  int64_t qsize = 0;
  bool usesSSE = false;
  std::string userAgent;
  std::string ip;
};

// One pending ring of an ensemble's main device.
struct DeadLine {
  com::TimePoint Time;  // server time
  com::Gid Gid;
  com::Did MainId;
};

using EventsPerDevice = std::map<com::Did, com::Events>;

// The device's channel, when it has one.
using DispatcherLookup = std::function<std::shared_ptr<com::Dispatcher>(const com::GidDidString&)>;
// The activity synthesis of a device over a depth, with at most that many history entries.
using SynthesisSource = std::function<std::shared_ptr<const channel::ActivitySynthesis>(
    const com::Gid&, const com::Did&, com::Nanoseconds depth, int historySize)>;

struct RuntimeOptions {
  ProgramsStorage* programs = nullptr;    // none: the process's
  InstancesStorage* instances = nullptr;  // none: the process's
  channel::TimerService* timers = nullptr;  // none: the process's
  const com::Clock* clock = nullptr;        // none: the real clock
  com::ListsStorage* lists = nullptr;       // none: the process's
  DispatcherLookup dispatchers;             // none: no device has a channel
  SynthesisSource syntheses;                // none: every device has played nothing yet
  // How often a cached program's files are checked for changes on disk.
  com::Nanoseconds programsCheckInterval = std::chrono::minutes(1);
};

// "2024-03-05_14-30-00" read as UTC; an error for anything else (month 13...).
Result<com::TimePoint> ParseHelloDateTime(std::string_view text);
std::string HelloDateTimeText(com::TimePoint t);

class Runtime final : public com::PublicRuntime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The events each device of the hello's ensemble must receive now.
  Result<EventsPerDevice> onHello(const hello& h, com::TimePoint startTs, const com::Sec& sec);
  // The events of the selector in force; no deadline armed, no last selector kept.
  Result<EventsPerDevice> getEventsFor(Instance& instance, ExeCtx& ctx, const com::Sec& sec);

  struct selection {
    SelectorRef current;
    std::optional<Selector> next;
    std::optional<com::TimePoint> deadline;  // server time
  };
  Result<selection> getSelectorsAndDeadLineFor(Instance& instance, const ExeCtx& ctx, const com::Sec& sec);
  // (time shift, local time)
  std::pair<std::pair<com::Nanoseconds, com::TimePoint>, Error> localTimeAndTimeShiftFrom(com::Ensemble& ensemble,
                                                                                          const ExeCtx& ctx,
                                                                                          const com::Sec& sec);
  Result<EventsPerDevice> eventsFor(const Instance& instance, ExeCtx& ctx, const Selector& selector);

  // The device's next hello computes its events again (a subscriber connected).
  void resetLastSelector(const com::Did& did);
  void registerDeadLine(const DeadLine& deadline);
  void onDeadLine(const DeadLine& deadline);

  Result<ProgramRef> programForPid(const com::Pid& pid);
  Result<ProgramRef> programForGid(const com::Gid& gid);
  std::pair<std::pair<com::Lists, ProgramRef>, Error> listsAndProgramForGroup(const com::Group& group);
  // The same without copying the lists: the program's own, which are never changed in
  // place (an updated list replaces its reference).
  std::pair<std::pair<std::vector<ListRef>, ProgramRef>, Error> listRefsAndProgramForGroup(const com::Group& group);

  // The public-runtime slot.
  void ListHasBeenUpdated(const com::List& list) override;
  com::PidS ListIsReferencedBy(const com::List& list) override;
  Result<com::Lists> ListsForGroup(const com::Group& group) override;
  // Only the failure to read the main file is an error; the program is not cached.
  Error ParseMainProgramFile(const std::string& repositoryPath, const std::string& programMainFilePath) override;

  // Removes the ensemble's running instance.
  void DeactivateInstance(const com::Eid& eid);

  ProgramsStorage& Programs() const { return programs; }
  InstancesStorage& Instances() const { return instances; }

 private:
  const com::Clock& clock() const { return *clock_; }
  // The lock serialising the offset update of one ensemble.
  std::shared_ptr<std::mutex> offsetLockFor(const com::Eid& eid);
  // Parses and caches; the read error, or the compact report of an invalid program.
  Result<ProgramRef> parseProgram(const com::Pid& pid);
  // A cached program whose files changed since it was parsed.
  bool programFilesChanged(const com::Pid& pid);

  RuntimeOptions options;
  const com::Clock* clock_;
  ProgramsStorage& programs;
  InstancesStorage& instances;
  channel::TimerService& timers;
  com::TimePoint startTime;

  std::shared_mutex mu;
  std::map<com::Did, channel::TimerService::TimerId> pending;

  std::shared_mutex selMu;
  std::map<com::Did, SelectorRef> lastSelectors;

  std::mutex offsetMu;
  std::map<com::Eid, std::shared_ptr<std::mutex>> offsetLocks;

  // Modification times of every file of each cached program, and when they were checked.
  std::mutex filesMu;
  struct programFiles {
    std::map<std::string, com::TimePoint> modTimes;
    com::TimePoint checked;
  };
  std::map<com::Pid, programFiles> files;
};

}  // namespace zelvoh::programs
