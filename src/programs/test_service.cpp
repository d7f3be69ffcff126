/*
 * Answers HTTP requests that try out a program sent in the request body: it parses and reports on
 * it, prints the tracks of the lists it names, or keeps it in memory as an instance that later
 * requests execute. An instance must be created before it can be executed, since execution finds
 * it by the Vid returned at creation. Creation also opens one dispatcher per device under the key
 * gid-did, and execution sends each device's events through that key. The map of instances is
 * shared between requests and guarded by mu; entries leave it when idle too long, when room is
 * needed or when the service ends, and their dispatchers are removed with them.
 */
#include "programs/test_service.h"

#include <date/date.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "base/path_text.h"
#include "channel/events.h"
#include "com/core/credentials.h"
#include "com/core/settings.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/core/version.h"
#include "com/lists/lists_storage.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/shortener.h"
#include "http/url.h"

namespace zelvoh::programs {

using namespace std::chrono;

// Only these two fields reach the client: the program and the virtual files held by the instance
// stay on the server.
void JsonFields(com::JsonIo& io, virtualInstance& v) {
  io("vid", v.Vid);
  io("ensemble", v.Ensemble);
}

namespace {

// How long the links of a lists dump, and the download tokens they carry, stay valid.
constexpr auto linkLifetime = seconds(300);

// The English name of the date's weekday; the date is read as UTC, now when it does not read.
std::string weekdayOf(const std::string& date, const com::Clock& clock) {
  auto [t, err] = com::ParseDateTimeText(date);
  if (err) t = clock.Now();
  return date::format("%A", date::floor<seconds>(t));
}

}  // namespace

// The parser is empty when the body does not decode or the main path is not among the files. When
// ParseBytes itself fails, both a parser and an error come back, so callers have to test the error
// as well as the parser.
std::pair<std::optional<Parser>, Error> parseVirtualProgram(std::string_view body, com::ListsStorage* lists) {
  programs::VirtualFiles files;
  if (Error err = com::DecodeJson(body, files)) return {std::nullopt, err};
  auto main = files.References.find(files.MainPath);
  if (main == files.References.end()) {
    return {std::nullopt, Error("Virtual main .grid file does not exist: \"" + files.MainPath + "\"")};
  }
  std::optional<Parser> parser(NewParser(com::RepositoryPath, files.MainPath, lists));
  parser->startTime = com::RealClock().Now();
  // The duration comes from the steady clock, which adjustments of the system time do not affect;
  // startTime above is wall time.
  const auto started = steady_clock::now();
  Error err = parser->ParseBytes(main->second.Bytes, files.MainPath, &files);
  parser->Program->parsingTime = duration_cast<nanoseconds>(steady_clock::now() - started);
  // Moved only after the parse: main and the pointer given to ParseBytes both refer into files.
  parser->VirtualFiles = std::move(files);
  return {std::move(parser), err};
}

// Gives each actor a fresh device under one common gid: a program with two actors gets two entries
// in DevicesIds, the first of them being MainDid. A null program or one without actors is refused,
// which also guarantees that front() below has an element.
Result<virtualInstance> virtualInstanceFrom(ProgramRef program, programs::VirtualFiles files) {
  if (!program || program->actors.empty()) {
    return {virtualInstance{}, Error("to be runnable a program must contain at least one actor")};
  }
  const com::Gid gid = com::NewUID("v");
  com::Ensemble ensemble = com::NewEnsemble("v", gid);
  ensemble.Virtual = true;
  ensemble.DevicesIds = com::JsonList<com::Did>::Empty();
  // The program's actors are kept in byte order of their ids: the first is the main one.
  for (const auto& [aid, actor] : program->actors) {
    const com::Did did = com::NewUID("v");
    ensemble.DidByActor[aid] = did;
    ensemble.DevicesIds.push_back(did);
  }
  ensemble.MainDid = ensemble.DevicesIds.front();
  virtualInstance instance;
  instance.Vid = com::NewUID("v");
  instance.virtualFiles = std::move(files);
  instance.Ensemble = std::move(ensemble);
  instance.program = std::move(program);
  return {std::move(instance), Error()};
}

// An error is returned only before anything is written to w, so the caller can still answer with
// its own status. Once the events exist, a missing dispatcher is merely logged and the answer is
// 201.
Error executeWithInstance(http::ResponseWriter& w, http::Request& r, Runtime& runtime, Instance& instance,
                          ExeCtx& ctx, const com::Sec& sec, const channel::DispatcherStorage& dispatchers) {
  auto [events, err] = runtime.getEventsFor(instance, ctx, sec);
  if (err) return WithPrefix("SSE Command creation Did fail: ", err);
  const com::Gid gid = instance.CurrentEnsemble()->Gid;
  for (const auto& [did, batch] : events) {
    auto [dispatcher, missing] = dispatchers.GetDispatcher(gid + "-" + did);
    if (missing) {
      com::LogJoined("ERROR fleets.Handler.executeWithInstance sending did fail. GetDispatcher error: ",
                     missing.Text());
      // One device without a dispatcher does not keep the others from getting their events.
      continue;
    }
    dispatcher->Dispatch(batch);
  }
  if (!ctx.Echo) {
    com::RespondStatus(w, r, 201);
    return Error();
  }
  std::string text = fmt::format("SSE Events from: {}\nChannel: {}\nLocale: \"{}\"\nDate & Time: {} {}\n",
                                 com::FullHostFrom(r), ctx.ChannelId, ctx.Locale,
                                 weekdayOf(ctx.Date, com::RealClock()), ctx.Date);
  // The echo lists devices in the order of DidLess, whatever order the events are held in.
  std::vector<com::Did> dids;
  for (const auto& [did, batch] : events) dids.push_back(did);
  std::stable_sort(dids.begin(), dids.end(), com::DidLess);
  for (const auto& did : dids) {
    const com::GidDidString gidDid = gid + "-" + did;
    text += "\nGid-Did: \"" + gidDid + "\"\n";
    auto [dispatcher, missing] = dispatchers.GetDispatcher(gidDid);
    if (missing) {
      com::LogJoined("ERROR fleets.Handler.executeWithInstance echo did fail. Get dispatcher error: ",
                     missing.Text());
      continue;
    }
    text += channel::SharedEventsSerializer().EventsBytes(events[did], dispatcher->LastEoiID()) + "\n";
  }
  com::RespondBytes(w, r, text, "text/plain", 201);
  return Error();
}

// ---------------------------------------------------------------- the service

TestService::TestService(Runtime& runtime, channel::DispatcherStorage& dispatchers, TestServiceOptions options)
    : runtime_(runtime),
      dispatchers_(dispatchers),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : com::RealClock()) {}

// Instances are taken out under the lock and their dispatchers removed after it is released. The
// dispatcher storage must therefore still be usable when the service is destroyed.
TestService::~TestService() {
  std::vector<virtualInstance> all;
  {
    std::unique_lock lock(mu);
    for (auto& [vid, e] : virtualInstances) all.push_back(std::move(e.instance));
    virtualInstances.clear();
  }
  removeChannels(all);
}

// A body that cannot be parsed answers 417, while a program that parses but is not valid still
// answers 200, with the verdict in the text.
void TestService::parseProgram(http::ResponseWriter& w, http::Request& r, const http::Params&, const com::Sec&) {
  const bool compact = r.Query().Get("compact") == "true";
  const bool describe = r.Query().Get("describe") == "true";
  auto [parser, err] = parseVirtualProgram(r.Body(), options_.lists);
  if (err || !parser) {
    com::RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  std::string text = "Version of zelvo: " + com::CurrentVersion.String() + "\n";
  text += "Parsing service: " + r.Host + "\n";
  text += fmt::format("durationConstraint:  {} micro seconds.\n",
                      duration_cast<microseconds>(parser->Program->ParsingTime()).count());
  text += parser->ProgramIsValid() ? "\xEF\xB8\x8FThe program is valid!\n" : "The program is not valid!\n";
  text += parser->TextualRepresentation(compact, describe) + "\n";
  // The report names the files it read (lists among them) as the repository holds them.
  com::RespondBytes(w, r, com::AnswerText(r, text, 200), "text/plain", 200);
}

void TestService::extractListsContent(http::ResponseWriter& w, http::Request& r, const http::Params&,
                                      const com::Sec& sec) {
  // Captures what follows ":/" up to the last "]" on the same line, as the dot does not match a
  // newline: ":/a/b]" gives "a/b", without the leading slash.
  static const re2::RE2 declaration(":/(.+)?]");
  com::ListsStorage& lists = options_.lists ? *options_.lists : com::SharedListsStorage();
  const std::string host = com::FullHostFrom(r);
  const auto deadline = clock_.Now() + linkLifetime;
  // The links carry a download token naming their one path, never the member's token.
  auto link = [&](const std::string& path) -> std::string {
    const auto token =
        com::NewEphemeralPayload(sec.Payload.Gid, sec.Payload.Mid, linkLifetime, path, clock_).String();
    const std::string url = host + path + "?token=" + token;
    // Failures stay inside the text: a URL that does not parse is returned unshortened, and a
    // shortener error takes the place of the link.
    auto [parsed, invalid] = http::ParseUrl(url);
    if (invalid) return url;
    auto [shortUrl, err] = com::SharedShortener().AddUrlToShortener(deadline, parsed);
    return err ? err.Text() : shortUrl.String();
  };
  std::string text;
  re2::StringPiece input(r.Body());
  std::string path;
  // Each match moves input past itself, so the loop ends when no declaration is left. A list that
  // fails to load leaves a line in the answer and the scan goes on.
  while (re2::RE2::FindAndConsume(&input, declaration, &path)) {
    auto [list, err] = lists.ListFromRelativePath(path);
    if (err) {
      text += "Error when loading: " + path + "\n";
      continue;
    }
    text += fmt::format("\n{}:\n{}\nNumber of tracks: {}\n", list.Name, path, list.Tracks.size());
    // Numbering restarts for each list, and the first track is shown as 1.
    int64_t position = 0;
    for (const auto& [index, track] : list.Tracks) {
      text += fmt::format("{}# {} | {} | {} | {}\n", ++position, track.ID(), track.Line1, track.Line2,
                          track.Intensity);
      text += link("/stocks/media" + track.Access) + "\n";
      text += link("/stocks/metadata" + WithoutExtension(track.Access)) + "\n";
    }
  }
  com::RespondBytes(w, r, text, "text/plain", 200);
}

void TestService::createAVirtualInstance(http::ResponseWriter& w, http::Request& r, const http::Params&,
                                         const com::Sec&) {
  auto [parser, err] = parseVirtualProgram(r.Body(), options_.lists);
  if (err || !parser) {
    com::RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  if (!parser->ProgramIsValid()) {
    com::RespondStatus(w, r, 417);
    return;
  }
  // VirtualFiles can be dereferenced here because parseVirtualProgram sets it on every parser it
  // returns.
  auto [instance, made] = virtualInstanceFrom(parser->Program, *parser->VirtualFiles);
  if (made) {
    com::RespondErrorAsAMessage(w, r, made, 417);
    return;
  }
  // Stored before the answer is sent, so the client can execute the Vid as soon as it reads it.
  StoreVirtualInstance(instance);
  auto [json, encodeErr] = com::CompactJson(instance);
  if (encodeErr) {
    com::RespondErrorAsAMessage(w, r, WithPrefix("Serialization error: ", encodeErr), 412);
    return;
  }
  com::RespondBytes(w, r, json, "application/json", 201);
}

void TestService::executeVirtualInstance(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                         const com::Sec& sec) {
  ExeCtx ctx;
  if (Error err = com::DecodeJson(r.Body(), ctx)) {
    com::RespondErrorAsAMessage(w, r, WithPrefix("ExeCtx is not valid. Deserialization did fail: ", err), 400);
    return;
  }
  // A context sent without its time arrived now: the local time is measured against it.
  if (ctx.Ts == com::ZeroTime) ctx.Ts = clock_.Now();
  const com::Vid vid = p.ByName("Vid");
  // This is a copy, so the request can finish with it even if the stored entry is evicted
  // meanwhile. The lookup also counts as a use and postpones the idle eviction.
  auto found = VirtualInstanceWith(vid);
  if (!found) {
    com::RespondMessage(w, r, "Virtual instance:\"" + vid + "\" not found.", 404);
    return;
  }
  auto ensemble = std::make_shared<const com::Ensemble>(found->Ensemble);
  auto [instance, err] = NewInstance(found->program, ensemble, found->Ensemble.Gid);
  if (err) {
    com::RespondErrorAsAMessage(w, r, WithPrefix("Instance creation Did fail: ", err), 412);
    return;
  }
  if (Error failed = executeWithInstance(w, r, runtime_, *instance, ctx, sec, dispatchers_)) {
    com::RespondErrorAsAMessage(w, r, failed, 412);
  }
}

// A dispatcher that cannot be created is logged and the instance is stored all the same.
void TestService::StoreVirtualInstance(const virtualInstance& instance) {
  const com::Gid& gid = instance.Ensemble.Gid;
  for (const auto& did : instance.Ensemble.DevicesIds) {
    if (auto [channel, err] = dispatchers_.CreateDispatcher(gid + "-" + did, true); err) com::Log(err.Text());
  }
  std::vector<virtualInstance> removed;
  {
    std::unique_lock lock(mu);
    const auto now = clock_.Now();
    // Room is made before the insertion: with maxInstances 3 and three fresh entries, 3 + 1
    // exceeds 3, so the least recently used one goes and the new one brings the count back to 3.
    removed = evictLocked(now, 1);
    virtualInstances[instance.Vid] = entry{instance, now};
  }
  removeChannels(removed);
}

std::optional<virtualInstance> TestService::VirtualInstanceWith(const com::Vid& vid) {
  std::optional<virtualInstance> found;
  std::vector<virtualInstance> removed;
  {
    std::unique_lock lock(mu);
    const auto now = clock_.Now();
    // Evicting comes before the search, so an instance whose idle time has run out is not found,
    // even when it is the one asked for.
    removed = evictLocked(now, 0);
    if (auto it = virtualInstances.find(vid); it != virtualInstances.end()) {
      it->second.lastUse = now;
      found = it->second.instance;
    }
  }
  removeChannels(removed);
  return found;
}

// May include instances already idle too long, since counting evicts nothing.
size_t TestService::Count() const {
  std::shared_lock lock(mu);
  return virtualInstances.size();
}

// The caller must hold mu exclusively. The evicted instances are returned rather than cleaned up
// here, so that callers can remove their dispatchers after unlocking.
std::vector<virtualInstance> TestService::evictLocked(com::TimePoint now, size_t incoming) {
  std::vector<virtualInstance> removed;
  for (auto it = virtualInstances.begin(); it != virtualInstances.end();) {
    // An entry idle for exactly idleLifetime is already removed.
    if (now - it->second.lastUse >= options_.idleLifetime) {
      removed.push_back(std::move(it->second.instance));
      it = virtualInstances.erase(it);
    } else {
      ++it;
    }
  }
  // The test for an empty map ends the loop when maxInstances is 0 and an instance is incoming;
  // min_element would otherwise yield end().
  while (!virtualInstances.empty() && virtualInstances.size() + incoming > options_.maxInstances) {
    auto oldest = std::min_element(virtualInstances.begin(), virtualInstances.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    removed.push_back(std::move(oldest->second.instance));
    virtualInstances.erase(oldest);
  }
  return removed;
}

// The key must be built exactly as in StoreVirtualInstance, or the dispatchers would stay behind.
void TestService::removeChannels(const std::vector<virtualInstance>& removed) {
  for (const auto& instance : removed) {
    for (const auto& did : instance.Ensemble.DevicesIds) dispatchers_.RemoveDispatcher(instance.Ensemble.Gid + "-" + did);
  }
}

}  // namespace zelvoh::programs
