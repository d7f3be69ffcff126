/*
 * Takes a hello from account records to the ensemble's instance, which is made or replaced when
 * the grid or the program has changed, then evaluates the selector for the player's local time
 * into one event batch per device. The clock shift found on the way converts the selector's local
 * deadline to server time, and a timer set for it later dispatches a ring. Programs are parsed on
 * demand and compared with their files' modification times at an interval. Timers, last selectors,
 * offset updates and file times are guarded by separate mutexes.
 */
#include "programs/runtime.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

#include "channel/event_builders.h"
#include "com/core/coder.h"
#include "com/core/duration_text.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/times.h"
#include "com/core/log.h"
#include "com/lists/lists_storage.h"
#include "com/lists/time_shifts.h"
#include "programs/actions.h"
#include "programs/parser.h"

namespace zelvoh::programs {

namespace {

using namespace std::chrono;

// Reads the whole text in the layout, or fails.
Result<com::TimePoint> parseExactly(std::string_view text, const char* layout) {
  std::istringstream in{std::string(text)};
  date::sys_seconds t{};
  // g++ 12 takes a field that date's parser sets on every path for one read uninitialized
  // (a known false positive, inside date.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  in >> date::parse(layout, t);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // The stream parser is content with a matching prefix, so "14:30:00x" would pass without the
  // peek for end of input.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) {
    return {com::ZeroTime, Error(fmt::format("parsing time \"{}\" as \"{}\": cannot parse", text, layout))};
  }
  auto instant = com::InstantFromUnixSeconds(t.time_since_epoch().count());
  if (!instant) return {com::ZeroTime, Error(fmt::format("parsing time \"{}\": year out of range", text))};
  return {*instant, Error()};
}

std::string formatTime(com::TimePoint t, const char* layout) {
  return date::format(layout, date::floor<seconds>(t));
}

const char* const ctxDateLayout = "%Y-%m-%d %H:%M:%S";
const char* const logTimeLayout = "%Y/%m/%d %H:%M:%S";

// Whole milliseconds, truncated toward zero.
int64_t wholeMs(com::Nanoseconds d) { return d.count() / 1000000; }

}  // namespace

// The length test matters because the date parser also takes shorter fields: "2024-3-5_14-30-00"
// has 17 characters and is refused here although the layout would match it.
Result<com::TimePoint> ParseHelloDateTime(std::string_view text) {
  // Fixed widths: four-digit year, two-digit fields.
  if (text.size() != 19) return {com::ZeroTime, Error(fmt::format("parsing time \"{}\": wrong length", text))};
  return parseExactly(text, "%Y-%m-%d_%H-%M-%S");
}

std::string HelloDateTimeText(com::TimePoint t) { return formatTime(t, "%Y-%m-%d_%H-%M-%S"); }

// Members are initialised in the order the class declares them: the later ones read the options
// member, since opts has been moved from, and startTime needs clock_ to be set. Storages, timers
// and clock are not owned, so those passed in must outlive the runtime.
Runtime::Runtime(RuntimeOptions opts)
    : options(std::move(opts)),
      clock_(options.clock ? options.clock : &com::RealClock()),
      programs(options.programs ? *options.programs : SharedProgramsStorage()),
      instances(options.instances ? *options.instances : SharedInstancesStorage()),
      timers(options.timers ? *options.timers : channel::SharedTimerService()),
      startTime(clock_->Now()) {}

Runtime::~Runtime() {
  std::vector<channel::TimerService::TimerId> ids;
  {
    std::unique_lock lock(mu);
    for (const auto& [did, id] : pending) ids.push_back(id);
  }
  // Each cancel waits for a ring on deadline under way: it reaches this runtime.
  for (auto id : ids) timers.Cancel(id);
}

// Program lookup.

Result<ProgramRef> Runtime::parseProgram(const com::Pid& pid) {
  auto parser = NewParser(com::RepositoryPath, pid, options.lists);
  // A failed read or an invalid program returns before the store and the file times are touched,
  // so whatever was cached under this pid stays as it was.
  if (Error err = parser.ParseFromFile(com::RepositoryPath + "/stocks/programs" + pid)) return {nullptr, err};
  if (!parser.ProgramIsValid()) return {nullptr, Error(parser.TextualRepresentation(true, false))};
  programFiles f;
  for (const auto& [path, source] : parser.Program->sources) {
    auto [info, err] = com::FS().Stat(path);
    if (!err) f.modTimes[path] = info.ModTime;
  }
  f.checked = clock().Now();
  programs.StoreProgram(parser.Program);
  {
    std::lock_guard lock(filesMu);
    files[pid] = std::move(f);
  }
  return {parser.Program, Error()};
}

bool Runtime::programFilesChanged(const com::Pid& pid) {
  std::lock_guard lock(filesMu);
  auto found = files.find(pid);
  if (found == files.end()) return false;  // stored by someone else: nothing to compare with
  const auto now = clock().Now();
  if (now - found->second.checked < options.programsCheckInterval) return false;
  // Advancing the time before the Stat calls means that one caller per interval pays for them.
  // With the default of one minute, a check at 12:00:00 makes calls up to 12:00:59 return false
  // above.
  found->second.checked = now;
  for (const auto& [path, modTime] : found->second.modTimes) {
    auto [info, err] = com::FS().Stat(path);
    if (err || info.ModTime != modTime) return true;
  }
  return false;
}

Result<ProgramRef> Runtime::programForPid(const com::Pid& pid) {
  auto [program, err] = programs.GetProgram(pid);
  // A lookup error also leads to the parse, which is how a program gets loaded the first time.
  if (!err && !programFilesChanged(pid)) return {program, Error()};
  return parseProgram(pid);
}

Result<ProgramRef> Runtime::programForGid(const com::Gid& gid) {
  auto [group, err] = com::SharedAccountStorage().GetGroup(gid);
  if (err) return {nullptr, err};
  return programForPid(group.ProgramId);
}

std::pair<std::pair<std::vector<ListRef>, ProgramRef>, Error> Runtime::listRefsAndProgramForGroup(
    const com::Group& group) {
  auto [program, err] = programForPid(group.ProgramId);
  if (err) return {{std::vector<ListRef>{}, nullptr}, err};
  std::vector<ListRef> lists;
  {
    // The shared lock keeps ListHasBeenUpdated from swapping a reference during the walk; the
    // copied references keep their lists alive after it is released. Empty references are skipped,
    // which lets listsAndProgramForGroup dereference each one.
    std::shared_lock lock(programs.Mutex());
    for (const auto& [path, list] : program->lists) {
      if (list) lists.push_back(list);
    }
  }
  return {{std::move(lists), program}, Error()};
}

std::pair<std::pair<com::Lists, ProgramRef>, Error> Runtime::listsAndProgramForGroup(const com::Group& group) {
  auto [refs, err] = listRefsAndProgramForGroup(group);
  com::Lists lists;
  lists.reserve(refs.first.size());
  for (const auto& list : refs.first) lists.push_back(*list);
  return {{std::move(lists), std::move(refs.second)}, err};
}

// Public runtime.

void Runtime::ListHasBeenUpdated(const com::List& list) {
  // Both stores stay locked exclusively during the swap, instances first and programs second; code
  // that needs both must take them in this order to avoid a deadlock.
  std::unique_lock instancesLock(instances.Mutex());
  std::unique_lock programsLock(programs.Mutex());
  programs.unsafeReplaceList(list);
}

com::PidS Runtime::ListIsReferencedBy(const com::List& list) { return programs.ListIsReferencedBy(list); }

Result<com::Lists> Runtime::ListsForGroup(const com::Group& group) {
  auto [listsAndProgram, err] = listsAndProgramForGroup(group);
  return {std::move(listsAndProgram.first), err};
}

Error Runtime::ParseMainProgramFile(const std::string& repositoryPath, const std::string& programMainFilePath) {
  // With no slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept.
  // "/repo/main.v2.txt" becomes "main.v2", as only the last extension is cut.
  std::string base = programMainFilePath.substr(programMainFilePath.find_last_of('/') + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  auto parser = NewParser(repositoryPath, base, options.lists);
  // Only a file that cannot be read fails the check: the parse report is for people.
  return parser.ParseFromFile(programMainFilePath);
}

void Runtime::DeactivateInstance(const com::Eid& eid) { instances.DeactivateInstance(eid); }

// Hello.

void Runtime::resetLastSelector(const com::Did& did) {
  std::unique_lock lock(selMu);
  lastSelectors.erase(did);
}

Result<EventsPerDevice> Runtime::onHello(const hello& h, com::TimePoint startTs, const com::Sec& sec) {
  EventsPerDevice events;
  bool gridHasChanged = false;
  // Whatever the path, a changed grid frames each device's events.
  auto frame = [&](Error err) -> Result<EventsPerDevice> {
    if (gridHasChanged) {
      // The reset event goes ahead of the device's own events, and the synchronization and
      // configure events follow them. A device without a batch gets none of the three.
      for (auto& [did, batch] : events) {
        com::Events framed;
        framed.reserve(batch.size() + 3);
        framed.push_back(channel::newResetQueueEvent("x"));
        framed.insert(framed.end(), batch.begin(), batch.end());
        framed.push_back(channel::newAskForSynchronization("x", 0));
        framed.push_back(channel::newConfigure("x"));
        batch = std::move(framed);
      }
    }
    return {std::move(events), err};
  };

  auto& registry = com::SharedAccountStorage();
  auto [device, deviceErr] = registry.GetDevice(com::GidDid{sec.ReqGid, sec.ReqDid});
  if (deviceErr) return {std::move(events), deviceErr};
  device.ControlSecConsistency(sec, h.userAgent, h.ip, &registry);

  auto [ensembleRecord, ensembleErr] = registry.GetEnsemble(h.gid, device.Eid);
  if (ensembleErr) return {std::move(events), ensembleErr};
  auto ensemble = std::make_shared<com::Ensemble>(ensembleRecord);

  auto [instance, instanceErr] = instances.GetInstance(ensemble->Eid);
  // Finding no instance is not an error here; it only means that one has to be made below.
  const bool noInstance = bool(instanceErr);

  auto [mainDevice, mainErr] = registry.GetDevice(com::GidDid{ensemble->Gid, ensemble->MainDid});
  if (mainErr) return {std::move(events), mainErr};
  const com::Gid gridGid = mainDevice.GridGid(clock(), &registry);

  if (!noInstance && instance->GridGid() != gridGid) {
    gridHasChanged = true;
    com::Logf("GridGid did change! Device: {} mainDevice.did: {}  Instance.GridGid(): {}, mainDevice.GridGid(): {}",
              device.Did, mainDevice.Did, instance->GridGid(), gridGid);
    instances.DeactivateInstance(ensemble->Eid);
  }
  if (noInstance || gridHasChanged) {
    auto [program, programErr] = programForGid(gridGid);
    if (programErr) return frame(programErr);
    // Two first hellos of one ensemble share the one instance.
    auto [made, createErr] = instances.GetOrCreateInstance(program, ensemble, gridGid);
    if (createErr) return frame(createErr);
    instance = made;
  } else {
    // A program edited on disk is parsed again; the ensemble moves to the new one.
    auto [program, programErr] = programForGid(gridGid);
    // Programs are compared by reference, so a new parse counts as a change even with equal text.
    // If the lookup fails, the instance already running goes on serving. gridHasChanged stays
    // false, so this move adds no framing events.
    if (!programErr && program != instance->program) {
      instances.DeactivateInstance(ensemble->Eid);
      auto [made, createErr] = instances.GetOrCreateInstance(program, ensemble, gridGid);
      if (createErr) return frame(createErr);
      instance = made;
    }
  }

  ExeCtx ctx;
  ctx.Ts = startTs;
  ctx.ChannelId = "main";
  ctx.Locale = com::IsValidLocale(ensemble->Locale) ? ensemble->Locale : "en_US";
  ctx.Constraint = "quantity";
  ctx.Value = 0;
  ctx.Echo = false;
  ctx.Variant = "n";
  // An unreadable date does not fail the hello: the server's time stands in as the local time, so
  // the shift worked out later is close to zero when startTs is close to now.
  if (auto [local, err] = ParseHelloDateTime(h.dateTime); !err) {
    ctx.Date = formatTime(local, ctxDateLayout);
  } else {
    ctx.Date = formatTime(clock().Now(), ctxDateLayout);
    com::LogJoined("Runtime hello time conversion did fail Found: ", h.dateTime, " using server time: ", ctx.Date);
  }

  auto [selection, selErr] = getSelectorsAndDeadLineFor(*instance, ctx, sec);
  // Armed for the main device whichever device said hello, so hellos of one ensemble replace each
  // other's timer. A failed selection carries no deadline, which is why this can precede the test
  // of selErr.
  if (h.usesSSE && selection.deadline) {
    auto current = instance->CurrentEnsemble();
    registerDeadLine({*selection.deadline, current->Gid, current->MainDid});
  }
  if (selErr) {
    com::Log("Runtime onHello getSelectorsAndDeadLineFor error:", selErr.Text());
    return frame(Error());
  }
  if (!selection.current) return frame(Error());

  bool changed = false;
  {
    std::shared_lock lock(selMu);
    auto found = lastSelectors.find(device.Did);
    // References are compared, not constraints, so an equal selector held in another object counts
    // as changed.
    changed = found == lastSelectors.end() || found->second != selection.current;
  }
  // An unchanged selector yields nothing, except for a player without SSE whose qsize is 0: it
  // gets the events again, while one with qsize 3 does not.
  if (changed || (!h.usesSSE && h.qsize == 0)) {
    auto [made, err] = eventsFor(*instance, ctx, *selection.current);
    events = std::move(made);
    if (err) return frame(err);
    // Recorded once its events were made, so that a failed evaluation is tried again.
    if (changed) {
      std::unique_lock lock(selMu);
      lastSelectors[device.Did] = selection.current;
    }
  }
  return frame(Error());
}

Result<EventsPerDevice> Runtime::getEventsFor(Instance& instance, ExeCtx& ctx, const com::Sec& sec) {
  auto [selection, err] = getSelectorsAndDeadLineFor(instance, ctx, sec);
  // Unlike in onHello, a failed selection reaches the caller as an error; having no selector in
  // force gives an empty result without one.
  if (err) return {EventsPerDevice{}, err};
  if (!selection.current) return {EventsPerDevice{}, Error()};
  return eventsFor(instance, ctx, *selection.current);
}

Result<Runtime::selection> Runtime::getSelectorsAndDeadLineFor(Instance& instance, const ExeCtx& ctx,
                                                               const com::Sec& sec) {
  const Channel* channel = instance.program->channelWith(ctx.ChannelId);
  if (channel == nullptr) return {selection{}, Error("Unexisting channel: \"" + ctx.ChannelId + "\"")};
  // The offset update of one ensemble is made by one hello at a time, on the
  // instance's record, so that the next hellos see it.
  auto lock = offsetLockFor(instance.CurrentEnsemble()->Eid);
  std::unique_lock guard(*lock);
  // The work is done on a copy, since the current record is shared with readers that hold no
  // offset lock, such as eventsFor.
  com::Ensemble ensemble = *instance.CurrentEnsemble();
  const auto changeTs = ensemble.TimeOffsetChangeTs;
  auto [shiftAndLocal, err] = localTimeAndTimeShiftFrom(ensemble, ctx, sec);
  // TimeOffsetChangeTs moves only when the offset was reset, so it tells whether to publish the
  // copy. This comes before the test of err: an offset whose commit failed is still kept on the
  // instance.
  if (ensemble.TimeOffsetChangeTs != changeTs) instance.ReplaceEnsemble(std::make_shared<const com::Ensemble>(ensemble));
  guard.unlock();
  if (err) return {selection{}, Error(fmt::format("getSelectorsAndDeadLineFor Error: {}", err.Text()))};
  const auto [shift, local] = shiftAndLocal;
  // Selectors work in local wall time, so the deadline found is local as well and needs the shift:
  // with server time 13:30 and local time 14:30 the shift is -1 h, and a local deadline of 18:00
  // becomes 17:00.
  auto relevant = channel->RelevantSelectorsFor(WallTimeOf(local), clock());
  selection s;
  s.current = relevant.current;
  s.next = std::move(relevant.next);
  if (relevant.deadline) {
    // No deadline when it falls outside the range of instants.
    s.deadline = com::ShiftedBy(com::TimePoint(*relevant.deadline), shift);
  }
  return {std::move(s), Error()};
}

std::shared_ptr<std::mutex> Runtime::offsetLockFor(const com::Eid& eid) {
  std::lock_guard lock(offsetMu);
  // A mutex is made on an eid's first use and kept in the map, so later calls get the same one.
  // offsetMu covers only the lookup, not the wait for the ensemble's own lock.
  auto& m = offsetLocks[eid];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::pair<std::pair<com::Nanoseconds, com::TimePoint>, Error> Runtime::localTimeAndTimeShiftFrom(
    com::Ensemble& ensemble, const ExeCtx& ctx, const com::Sec& sec) {
  auto [local, parseErr] = parseExactly(ctx.Date, ctxDateLayout);
  if (parseErr) {
    return {{com::Nanoseconds{0}, com::ZeroTime},
            Error(fmt::format("Localtime is invalid: {} Error: {}", ctx.Date, parseErr.Text()))};
  }
  // Both instants may come from outside: keep their difference from overflowing.
  const auto shift = com::DifferenceOf(ctx.Ts, local);
  if (!shift) {
    return {{com::Nanoseconds{0}, com::ZeroTime},
            Error(fmt::format("Localtime is invalid: {} Error: too far from the request's time", ctx.Date))};
  }
  const com::Nanoseconds newShift = *shift;
  const auto now = clock().Now();
  const auto sinceTs = com::DifferenceOf(now, ctx.Ts);
  // Not reported during the first 60 seconds of the runtime's life. A difference that overflows
  // counts as late and is logged as the largest duration.
  if ((!sinceTs || *sinceTs > seconds(1)) && now - startTime >= seconds(60)) {
    com::Logf("SIGNIFICANT QOS WARNING: execution delay {}ms", wholeMs(sinceTs.value_or(com::Nanoseconds::max())));
  }
  const int64_t newMs = wholeMs(newShift);
  const int64_t oldMs = wholeMs(ensemble.TimeOffset);
  // The midpoint of old and new, measured from the old: a move from 0 to 2000 ms gives 1000 and
  // passes the test below, one from 0 to 1999 ms gives 999 and does not. The offset thus moves
  // only for a difference of about two seconds or more.
  const int64_t deltaInMs = std::llabs((newMs + oldMs) / 2 - oldMs);
  // Old means never changed, or changed more than 24 hours before the request; a difference too
  // large to represent falls back to 25 hours and so counts as old.
  const bool lastChangeIsOld =
      ensemble.TimeOffsetChangeTs == com::ZeroTime ||
      com::DifferenceOf(ctx.Ts, ensemble.TimeOffsetChangeTs).value_or(hours(25)) > hours(24);
  if (lastChangeIsOld && deltaInMs >= 1000 && !ensemble.Virtual) {
    ensemble.TimeOffset = newShift;
    ensemble.TimeOffsetChangeTs = ctx.Ts;
    ensemble.TimeOffsetChangeSinceUptime++;
    ensemble.LastTimeOffsetChangeTsRatePerHour = ensemble.TimeOffsetChangeRatePerHour(clock());
    // Only the offset fields change in the stored record: this copy may be older than
    // an edit of the site stored since.
    Error commitErr = com::SharedAccountStorage().UpdateEnsemble(
        ensemble.Gid, ensemble.Eid,
        [&](com::Ensemble& stored) {
          stored.TimeOffset = ensemble.TimeOffset;
          stored.TimeOffsetChangeTs = ensemble.TimeOffsetChangeTs;
          stored.TimeOffsetChangeSinceUptime = ensemble.TimeOffsetChangeSinceUptime;
          stored.LastTimeOffsetChangeTsRatePerHour = ensemble.LastTimeOffsetChangeTsRatePerHour;
        },
        com::DurableCoder);
    com::SharedTimeShifts().Reset(ensemble.Eid);
    if (commitErr) {
      return {{newShift, local}, WithPrefix("getEventsFor CommitEnsemble commit did fail: ", commitErr)};
    }
    com::Log("TimeOffset of", sec.Description(), "has been reset:", com::DurationText(newShift), "delta:", deltaInMs);
  }
  // newShift is returned even when the record keeps its former offset, so deadlines follow the
  // present request rather than ensemble.TimeOffset.
  return {{newShift, local}, Error()};
}

Result<EventsPerDevice> Runtime::eventsFor(const Instance& instance, ExeCtx& ctx, const Selector& selector) {
  EventsPerDevice events;
  // Holding this reference keeps the record alive for the whole loop, even if another hello
  // replaces the instance's ensemble meanwhile.
  const auto current = instance.CurrentEnsemble();
  const com::Ensemble& ensemble = *current;
  // Actions on one device keep the selector's order in its batch. An error stops the loop and is
  // returned with the batches made so far.
  for (const auto& action : selector.Actions) {
    const com::Aid aid = action.actor ? action.actor->Aid : com::Aid{};
    auto found = ensemble.DidByActor.find(aid);
    const com::Did did = found == ensemble.DidByActor.end() ? com::Did{} : found->second;
    if (found == ensemble.DidByActor.end()) {
      return {std::move(events), Error("Device: \"" + did + "\" not found in action" + action.String())};
    }
    bool inEnsemble = false;
    for (const auto& id : ensemble.DevicesIds) inEnsemble = inEnsemble || id == did;
    if (!inEnsemble) return {std::move(events), Error("Device: \"" + did + "\" not found in ensemble.Devices")};
    auto [concrete, err] = options.lists ? newConcreteAction(action, instance.program, *options.lists)
                                         : newConcreteAction(action, instance.program);
    if (err) {
      return {std::move(events), WithPrefix("Unable to create action from: " + action.String() + " Error:", err)};
    }
    // The synthesis belongs to the action's device, so it is put into ctx anew before each
    // evaluation; it covers 365 days and at most 500 history entries.
    if (options.syntheses) ctx.Synthesis = options.syntheses(ensemble.Gid, did, hours(24 * 365), 500);
    auto made = concrete->eventsFor(*action.actor, ctx);
    // Indexing creates the batch even when the action made no events, so onHello's frame still
    // wraps that device.
    auto& batch = events[did];
    batch.insert(batch.end(), made.begin(), made.end());
  }
  return {std::move(events), Error()};
}

// Deadlines.

void Runtime::registerDeadLine(const DeadLine& deadline) {
  std::optional<channel::TimerService::TimerId> previous;
  {
    std::shared_lock lock(mu);
    auto found = pending.find(deadline.MainId);
    if (found != pending.end()) previous = found->second;
  }
  // mu is released by now because Cancel waits for a ring under way. The old timer goes even when
  // the new deadline turns out to be past, which leaves none armed.
  if (previous) timers.Cancel(*previous);
  const auto now = clock().Now();
  if (deadline.Time > now) {
    std::unique_lock lock(mu);
    // The callback holds a bare this, which is why the destructor cancels the ids in pending; it
    // gets its own copy of deadline.
    pending[deadline.MainId] = timers.After(duration_cast<com::Nanoseconds>(deadline.Time - now),
                                            [this, deadline](com::TimePoint) { onDeadLine(deadline); });
    return;
  }
  com::Logf("{}: A deadline for {} was ignored because it was set to happen at {}", formatTime(now, logTimeLayout),
            deadline.MainId, formatTime(deadline.Time, logTimeLayout));
}

// Called by the timer service. Cancel waits for it, so a lock held by a caller of Cancel must not
// be taken here; the method itself takes none of the runtime's mutexes.
void Runtime::onDeadLine(const DeadLine& deadline) {
  const auto now = clock().Now();
  auto dispatcher = options.dispatchers ? options.dispatchers(deadline.Gid + "-" + deadline.MainId) : nullptr;
  if (!dispatcher) {
    com::Logf("{}: No dispatcher a ring on deadline for {}", formatTime(now, logTimeLayout), deadline.MainId);
    return;
  }
  dispatcher->Dispatch(com::Events{channel::newRing("x", now)});
  com::Logf("{}: Sending a ring on deadline for {} programmed at {}", formatTime(now, logTimeLayout), deadline.MainId,
            formatTime(deadline.Time, logTimeLayout));
}

}  // namespace zelvoh::programs
