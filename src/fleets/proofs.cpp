/*
 * Serves the proofs routes: a probe that generates bytes to download, the caller's address, the
 * recent proofs of a device, and the filing of a posted proof. Storing runs in two halves:
 * storeProofsInfos() checks the path parts, writes the file and answers, while afterStore() works
 * on its own thread, on copies of the request's values, to send the first-proof link and update
 * the device's current proof. The futures of those tasks sit behind tasksMutex, and the destructor
 * waits on them. One table of rights feeds the router's checks, which the constructor sets before
 * it registers the routes.
 */
#include "fleets/proofs.h"

#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/json_parse.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utf8.h"
#include "com/lists/repository_paths.h"
#include "com/web/access_gates.h"
#include "com/web/member_mails.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/route_rights.h"
#include "com/web/write_room.h"
#include "fleets/route_bodies.h"
#include "http/request.h"
#include "http/serve_file.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// splitmix64's output function: consecutive inputs give independent-looking words.
uint64_t mix(uint64_t z) {
  // Unsigned arithmetic wraps modulo 2^64, so no input overflows. Each step can be undone, so two
  // different sizes never share a seed.
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The body as a proof, when it is a JSON object that reads as one.
std::optional<Proof> decodeProof(const std::string& body) {
  // Text that does not parse, an array or a bare value gives nullopt; an exception from get_to()
  // ends the same way, so callers have a single failure to test.
  auto [parsed, err] = ParseJson(body);
  if (err || !parsed.is_object()) return std::nullopt;
  Proof proof;
  try {
    parsed.get_to(proof);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return proof;
}

// The fallback stands in only for text that does not read as a number. A negative value comes back
// as it is, so a caller that needs a range must clamp it.
int64_t routeNumber(const http::Params& p, const char* name, int64_t fallback) {
  auto [value, err] = ParseInt64(p.ByName(name));
  return err ? fallback : value;
}

void proofsDownload(http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  WipeOutCacheHeader(w, r);
  int64_t size = routeNumber(p, "Size", kDefaultProofDownloadSize);
  // "abc" and "-5" both give 100,000, "20000000" gives 10,000,000, and 0 stays 0. Negative sizes
  // must be gone before the cast to uint64_t below, which would turn them into huge lengths.
  if (size < 0) size = kDefaultProofDownloadSize;
  if (size > kMaxProofDownloadSize) size = kMaxProofDownloadSize;
  AddCacheControl(w, r, std::chrono::nanoseconds(0));
  // The bytes are made from the size on each request: nothing is written, and a range
  // gives the same bytes as the whole answer.
  http::ServeGenerated(w, r, fmt::format("{}.png", size), {}, uint64_t(size),
                       [size](uint64_t offset, std::span<char> out) { ProofDownloadBytes(size, offset, out); });
}

void proofsSince(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const GidDid gidDid = NewGidDidFromString(p.ByName("Gid-Did"));
  const int64_t days = routeNumber(p, "NumberOfDays", 1);
  const int64_t limit = routeNumber(p, "Limit", 100);
  auto [device, err] = SharedAccountStorage().GetDevice(gidDid);
  // An unknown device is replaced by NoDevice(), so the answer keeps its status 200 and the shape
  // that ProofsSince() gives.
  if (err) device = NoDevice();
  RespondIndentedJsonEncodedObject(w, r, device.ProofsSince(days, limit), 200);
}

void getIP(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  RespondBytes(w, r, ClientAddress(r.RemoteAddr), "text/plain", 200);
}

}  // namespace

void ProofDownloadBytes(int64_t size, uint64_t offset, std::span<char> out) {
  // The seed depends on the size alone, and each word on the seed and its index, so a range can be
  // made without producing the bytes before it.
  const uint64_t seed = mix(uint64_t(size));
  // One multiply and two shifts per word: enough to look random to a compressing link,
  // cheap enough to keep pace with sending a stored file.
  auto word = [seed](uint64_t index) {
    uint64_t z = seed + index * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 32)) * 0xd6e8feb86659fd93ULL;
    return z ^ (z >> 32);
  };
  // The stream is cut into 8-byte words. For 20 bytes from offset 13, index is 1 and skip is 5: 3
  // bytes come from word 1, 16 from words 2 and 3, and the last one from word 4.
  uint64_t index = offset / 8;
  size_t at = 0;
  if (const size_t skip = size_t(offset % 8); skip != 0) {
    const uint64_t value = word(index++);
    // A span shorter than the rest of the first word takes only its own length: 2 bytes at offset
    // 13 are copied here and leave nothing for the steps below.
    at = std::min(out.size(), 8 - skip);
    std::memcpy(out.data(), reinterpret_cast<const char*>(&value) + skip, at);
  }
  for (; at + 8 <= out.size(); at += 8) {
    const uint64_t value = word(index++);
    std::memcpy(out.data() + at, &value, 8);
  }
  if (at < out.size()) {
    const uint64_t value = word(index);
    std::memcpy(out.data() + at, &value, out.size() - at);
  }
}

// Keeps a reference to the resolver, which must outlive the handler and its tasks. The rights
// table feeds both BeforeHandle and the head check, so a route added to registerRoutes() needs its
// row there too.
ProofsHandler::ProofsHandler(const MxResolver& mx) : resolver(mx) {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  // Below the floor of free space, a route that stores records is refused before it starts.
  router.BeforeHandle = com::RoomGuard(Rights());
  router.SetHeadCheck(com::TokenRefusedAtHead(Rights()));
  // A route that reads a body declares its limit where it is registered; the others take a small one.
  router.SetUndeclaredBodyRule(http::NoBodyRule());
  registerRoutes();
}

// The tasks hold the handler's pointer and read the resolver through it, so they must end before
// the members are destroyed.
ProofsHandler::~ProofsHandler() { WaitForBackgroundWork(); }

void ProofsHandler::WaitForBackgroundWork() {
  std::vector<std::future<void>> running;
  {
    // The list is taken under the lock but waited on outside it, so a request storing a proof
    // meanwhile is not held up; its task joins the new list and is not waited for here.
    std::lock_guard lock(tasksMutex);
    running.swap(tasks);
  }
  // wait() and not get(): an exception that ended a task is not rethrown into the caller, which
  // may be the destructor.
  for (auto& task : running) task.wait();
}

void ProofsHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); }

// Who may call each route of registerRoutes() below, on whose records.
constexpr com::RouteRight kProofsRights[] = {
    {"OPTIONS", "/proofs/reachable", Callers::Anyone},
    {"GET", "/proofs/reachable", Callers::Anyone},
    {"OPTIONS", "/proofs/version", Callers::Anyone},
    {"GET", "/proofs/version", Callers::Anyone},
    {"OPTIONS", "/proofs/download/:Size", Callers::Anyone},
    {"GET", "/proofs/download/:Size", Callers::Anyone},
    {"OPTIONS", "/proofs/store/:Category/:Gid/:Did", Callers::Anyone},
    {"POST", "/proofs/store/:Category/:Gid/:Did", Callers::DeviceUsers, Stores::Records},
    {"GET", "/proofs/for/:Gid-Did/since/:NumberOfDays/limited/to/:Limit", Callers::Internal},
    {"OPTIONS", "/proofs/ip", Callers::Anyone},
    {"GET", "/proofs/ip", Callers::Anyone},
};

com::RouteRights ProofsHandler::Rights() { return kProofsRights; }

void ProofsHandler::registerRoutes() {
  http::Router& rt = router;
  auto withCors = [&rt](std::string_view method, std::string_view path, http::Handle handle,
                        std::optional<http::BodyRule> body = std::nullopt) {
    rt.OPTIONS(path, AllowCors);
    rt.Handle(method, path, std::move(handle), body);
  };
  withCors("GET", "/proofs/reachable", ReachableHandler);
  withCors("GET", "/proofs/version", GetVersionHandler);
  withCors("GET", "/proofs/download/:Size", proofsDownload);
  // Only a member who uses the device (or staff) files proofs for it.
  withCors("POST", "/proofs/store/:Category/:Gid/:Did",
           WithBodyLimit(ProofBodyLimit,
                         GuardedRoute(MemberIsAuthorizedToUseDid, [this](http::ResponseWriter& w, http::Request& r,
                                                                         const http::Params& p, const Sec& sec) {
                           storeProofsInfos(w, r, p, sec);
                         })),
           BodyCap(ProofBodyLimit));
  rt.GET("/proofs/for/:Gid-Did/since/:NumberOfDays/limited/to/:Limit",
         GuardedRoute(ControlPayloadMemberIsInternal, proofsSince));
  withCors("GET", "/proofs/ip", getIP);
}

// Answers 412 for a bad path part, 400 for a body that failed to read, 417 when the write fails,
// and 200 once the file is written, without waiting for afterStore().
void ProofsHandler::storeProofsInfos(http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                     const Sec& sec) {
  std::string category = p.ByName("Category");
  if (category.empty()) category = "ufo";
  // Each becomes one folder of the path.
  for (const std::string& part : {category, sec.ReqGid, sec.ReqDid}) {
    if (Error err = CheckPathPart(part)) {
      RespondErrorAsAMessage(w, r, WithPrefix("Invalid category, group or device id: ", err), 412);
      return;
    }
  }
  const std::string& body = r.Body();
  if (const Error& err = r.BodyError()) {
    RespondErrorAsAMessage(w, r, err, 400);
    return;
  }
  auto [device, missing] = sec.Device();
  // Decided before this proof is filed or made current, since afterwards the device could already
  // have a last proof.
  const bool firstProof = !missing && device.Did != NoUID && !device.Did.empty() && device.LastProof().IsVoid();

  auto [path, pathErr] = ProofsPathFor(category, sec.ReqGid, sec.ReqDid, InLocal(std::chrono::system_clock::now()),
                                       sec.Token);
  if (pathErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("Invalid category, group or device id: ", pathErr), 412);
    return;
  }
  // Starts as the body received and is replaced only when the proof both decodes and encodes
  // again.
  std::string stored = body;
  if (auto proof = decodeProof(body)) {
    // The member's token stays with the member: it is never filed.
    proof->Token.clear();
    if (auto [json, err] = CompactJson(*proof); !err) stored = std::move(json);
  }
  if (Error err = WriteBytesAndCreateFileTree(stored, path)) {
    LogJoined("[Proofs.storeProofsInfos] Failed to append proof to ", path, " ", sec.Description());
    RespondMessage(w, r, "Failed to append proof to " + path + "\n", 417);
    return;
  }
  // Taken from the request now, because the task may still run after the request has ended.
  std::string fullHost = FullHostFrom(r);
  {
    std::lock_guard lock(tasksMutex);
    // Finished futures are dropped at each store so that the list does not grow for the life of
    // the handler. The zero wait only polls, so running tasks are kept without blocking.
    std::erase_if(tasks, [](std::future<void>& t) {
      return t.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // std::launch::async starts the work at once; a deferred task would run only when waited on
    // and never count as ready above.
    tasks.push_back(std::async(std::launch::async, [this, body, firstProof, sec, device = device, fullHost] {
      afterStore(body, firstProof, sec, device, fullHost);
    }));
  }
  RespondStatus(w, r, 200);
}

void ProofsHandler::afterStore(const std::string& body, bool firstProof, const Sec& sec, Device device,
                               const std::string& fullHost) {
  // A body that does not read as a proof has already been filed by now; only the follow-up is
  // given up.
  auto proof = decodeProof(body);
  if (!proof) {
    LogJoined("[Proofs.storeProofsInfos] invalid proof ", sec.Description());
    return;
  }
  // Letter case does not matter: "ZelvoOS-Generic-FR-x" matches too. A mail that fails is logged,
  // and the current proof is still updated below.
  if (firstProof && HasPrefix(ToLowerAscii(proof->Flavour), "zelvoos-generic-fr")) {
    const Member member = sec.PayloadMember();
    const std::string name = fmt::format("{} {} {}", member.Email.String(), member.ExternalId, member.Gid);
    const Ensemble ensemble = device.Ensemble();
    if (Error err = SendAutoConnectionLink(member, ensemble.Locale, fullHost, true, resolver)) {
      LogJoined("[Proofs.storeProofsInfos SendAutoConnectionLinkForRemote on first proof] for ", name,
                " did fail: ", err.Text());
    } else {
      LogJoined("[Proofs.storeProofsInfos SendAutoConnectionLinkForRemote on first proof] for ", name,
                " did succeed.");
    }
  }
  if (device.Did == NoUID) {
    LogJoined("[storeProofsInfos] CurrentProof of ", sec.Description(), " not kept: no such device");
    return;
  }
  // This proof was decoded from the untouched body, so its token has to be cleared again before
  // the update moves it into the device.
  proof->Token.clear();
  // The record as it is now, not as the request found it: a deactivation acknowledged
  // meanwhile stays.
  Error err = SharedAccountStorage().UpdateDevice(
      device.GidDid(), [&proof](Device& stored) { stored.CurrentProof = std::move(*proof); }, DurableCoder);
  // A failed update leaves the proof's file in place; only the device's current proof stays as it
  // was.
  if (err) {
    LogJoined("[storeProofsInfos] CurrentProof of ", sec.Description(), " not kept: ", err.Text());
    return;
  }
  LogJoined("[storeProofsInfos] updated CurrentProof of ", sec.Description(), " ");
}

std::shared_ptr<ProofsHandler> NewProofsHandler() { return std::make_shared<ProofsHandler>(); }

}  // namespace zelvoh::fleets
