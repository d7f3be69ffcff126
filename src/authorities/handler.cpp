// The administration API's entry and its route table, in the order the routes are
// registered. Each row names its gate and its body; a body that comes with a later part
// of the API answers 404 naming itself, behind the gate it will have.
#include "authorities/handler.h"

#include <optional>
#include <string>
#include <utility>

#include "authorities/batch_routes.h"
#include "authorities/route_bodies.h"
#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/storage.h"
#include "com/core/token.h"
#include "com/web/access_gates.h"
#include "com/web/responders.h"
#include "com/web/route_rights.h"
#include "com/web/sec_context.h"
#include "com/web/write_room.h"
#include "http/request.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// The operations the API names but does not offer.
void notImplemented(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
  // 425 goes out with this text whatever the method or path. The gated rows that use this body
  // reach it only once their gate has let the caller through, so others get the gate's refusal
  // instead.
  RespondMessage(w, r, "Not Implemented", 425);
}

// The group and member of a "Gid-Mid" or "Gid-Did-Mid" route parameter.
RouteText GidOf(std::string param) {
  // Only the exact name "Gid-Did-Mid" selects the three-part parser; other names go through the
  // two-part one. The name is captured by value because the returned function runs on later
  // requests, after GidOf has returned, and it parses the parameter afresh each time.
  return [param = std::move(param)](const http::Request&, const http::Params& p) {
    return param == "Gid-Did-Mid" ? NewGidDidMidFromString(p.ByName(param)).Gid : NewGidMidFromString(p.ByName(param)).Gid;
  };
}
RouteText MidOf(std::string param) {
  return [param = std::move(param)](const http::Request&, const http::Params& p) {
    return param == "Gid-Did-Mid" ? NewGidDidMidFromString(p.ByName(param)).Mid : NewGidMidFromString(p.ByName(param)).Mid;
  };
}

// MemberCanEditMid on the member the "Gid-Mid" parameter names, or on the token's own
// member when the parameter holds no "-".
void MemberCanEditNamedOrOwnMid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                const GuardedBody& body) {
  // "G1-M1" is judged as written; a text without "-" is replaced by the group and member of the
  // token. This function only chooses whom to ask about: MemberCanEditMid still decides and is
  // handed the body. The params are passed on unchanged, so the body sees the text without "-" and
  // not the ids chosen here.
  const std::string named = params.ByName("Gid-Mid");
  GidMid edited = NewGidMidFromString(named);
  if (named.find('-') == std::string::npos) {
    TokenPayload payload = NoTokenPayload;
    // DecodeToken fills payload in place, so after a failure it is set back to NoTokenPayload: ids
    // from a token that did not decode never reach the gate.
    if (auto [token, err] = DecodeToken(r, payload); err) payload = NoTokenPayload;
    edited = GidMid{payload.Gid, payload.Mid};
  }
  MemberCanEditMid(w, r, params, edited.Gid, edited.Mid, body);
}

}  // namespace

// resolver_ is set from cachedResolver_, not from the resolver passed in, so look-ups through it
// pass the cache. The same clock is given to the handler, the cache and the limiter, so they agree
// on the time.
Handler::Handler(const Clock& clock, const MxResolver& resolver)
    : clock_(clock), cachedResolver_(resolver, clock), resolver_(cachedResolver_), limiter_(clock) {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  // Below the floor of free space, a route that stores records is refused before it starts.
  router.BeforeHandle = com::RoomGuard(Rights());
  // Reads the same rights table as the room guard above, so editing one row of that table can
  // change both checks.
  router.SetHeadCheck(com::TokenRefusedAtHead(Rights()));
  // A route that reads a body declares its limit where it is registered; the others take a small one.
  router.SetUndeclaredBodyRule(http::NoBodyRule());
  // Last, so that the guard, the head check and the default body rule are in place before the
  // first route is added.
  registerRoutes();
}

// Counts look-ups in flight per requester and returns a handle that stands for one of them, or
// null when the requester already has MaxLookupsPerRequester. The caller keeps the handle until
// the look-up ends: the slot goes back when its last copy is dropped, on error paths too, with no
// release call. The deleter uses the handler, so a handle must not outlive it.
std::shared_ptr<void> Handler::takeLookupSlot(const std::string& requester) {
  std::lock_guard lock(lookupsMu_);
  // A requester not yet in the map starts at 0 here. The reference is used only while the lock is
  // held, since another thread's release may erase the entry.
  int& inFlight = lookupsInFlight_[requester];
  if (inFlight >= MaxLookupsPerRequester) return nullptr;
  ++inFlight;
  // The handle holds the handler itself (never deleted through it) so that it tests true.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, requester](void*) {
    // Runs on whichever thread drops the last copy, hence the lock; code that already holds
    // lookupsMu_ must not drop a handle. requester is captured by value, as the caller's string
    // may be gone by then.
    std::lock_guard lock(lookupsMu_);
    // From 2 to 1 the entry stays; from 1 to 0 it is erased, so the map holds only requesters with
    // a look-up in flight and does not grow with each one seen.
    if (--lookupsInFlight_[requester] == 0) lookupsInFlight_.erase(requester);
  });
}

void Handler::WriteEntryHeaders(http::ResponseWriter& w, http::Request& r) {
  WipeOutCacheHeader(w, r);
  WriteAllowCrossOriginHeaders(w, r);
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Before routing, so that the answers the router gives itself, such as for an unknown path,
  // carry these headers too.
  WriteEntryHeaders(w, r);
  router.ServeHTTP(w, r);
}

// Who may call each route of registerRoutes() below, on whose records.
constexpr com::RouteRight kAuthoritiesRights[] = {
    {"GET", "/authorities/map/:Gid-Did", Callers::Anyone},
    {"GET", "/authorities/reflect/:cipheredCredentials", Callers::Anyone},
    {"GET", "/authorities/time", Callers::Anyone},
    {"OPTIONS", "/authorities/connect", Callers::Anyone},
    // A sign-in with a key stores nothing it needs: a shop owner signs in to free room.
    {"POST", "/authorities/connect", Callers::Anyone},
    {"OPTIONS", "/authorities/auto-connect/:Replace", Callers::Anyone},
    {"POST", "/authorities/auto-connect/:Replace", Callers::Anyone, Stores::Records},
    {"DELETE", "/authorities/connect", Callers::Anyone},
    {"OPTIONS", "/authorities/refresh", Callers::Anyone},
    {"PUT", "/authorities/refresh", Callers::ActiveMember},
    {"POST", "/authorities/send/auto-connect-link/:Gid-Mid/:Locale", Callers::MemberEditors},
    {"POST", "/authorities/send/auto-connect-links/from-member-ids/:Locale", Callers::Internal},
    {"POST", "/authorities/send/auto-connect-links/from-emails/:Locale", Callers::Internal},
    {"POST", "/authorities/send/auto-connect-links/from-universe/:Locale/*UniverseRelativePath", Callers::Internal},
    {"POST", "/authorities/associate/:Locale", Callers::ActiveMember, Stores::Records, "the body's member: the caller, or with canBeAssociated one of its account or universe"},
    {"GET", "/authorities/associated/csv/for/:Target/:HashPrefix", Callers::Internal},
    {"GET", "/authorities/stickers/csv/for/:Target/:HashPrefix", Callers::Internal},
    {"GET", "/authorities/snapshot/for/:Target", Callers::Internal},
    {"GET", "/authorities/ip/analysis/for/presets/:NumberOfDays", Callers::Internal},
    {"POST", "/authorities/compute/snapshots/for/presets", Callers::Internal, Stores::Records},
    {"GET", "/authorities/snapshots/series/for/presets/:NumberOfDays/", Callers::Internal},
    {"GET", "/authorities/new/uids/:quantity", Callers::ActiveMember},
    {"GET", "/authorities/new/keys/:quantity", Callers::ActiveMember},
    {"GET", "/authorities/curriculum/:Gid-Mid/:Nature", Callers::MemberEditors},
    {"PUT", "/authorities/universes/upsert", Callers::Internal, Stores::Records},
    {"OPTIONS", "/authorities/member", Callers::Anyone},
    {"OPTIONS", "/authorities/member/:Gid-Mid", Callers::Anyone},
    {"POST", "/authorities/member", Callers::Anyone},
    {"GET", "/authorities/member/:Gid-Mid", Callers::MemberEditors},
    {"PUT", "/authorities/member/:Gid-Mid", Callers::MemberEditors, Stores::Records},
    {"DELETE", "/authorities/member/:Gid-Mid", Callers::MemberEditors, Stores::Records},
    {"POST", "/authorities/move/member/:Gid-Did-Mid/to/:DestinationGid", Callers::MemberEditors, Stores::Records},
    {"POST", "/authorities/clone/:Gid-Mid", Callers::MemberEditors, Stores::Records},
    {"GET", "/authorities/preferences/member/:Gid-Mid", Callers::MemberEditors},
    {"GET", "/authorities/get/preference/:Key/:Type/for/member/:Gid-Mid", Callers::MemberEditors},
    {"PUT", "/authorities/set/preference/:Key/:Type/for/member/:Gid-Mid", Callers::MemberEditors, Stores::Records},
    {"DELETE", "/authorities/preference/:Key/for/member/:Gid-Mid", Callers::MemberEditors, Stores::Records},
    {"OPTIONS", "/authorities/identification/data/:Gid-Did-Mid", Callers::Anyone},
    {"GET", "/authorities/identification/data/:Gid-Did-Mid", Callers::RouteMember},
    {"GET", "/authorities/appliance/autoconfig/:Gid-Did-Mid/:Locale/:Network/*Timezone", Callers::Anyone, Stores::Records},
    {"OPTIONS", "/authorities/account", Callers::Anyone},
    {"OPTIONS", "/authorities/account/:AccTid", Callers::Anyone},
    {"POST", "/authorities/account", Callers::AccountAdmins},
    {"GET", "/authorities/account/:AccTid", Callers::AccountAdmins},
    {"PUT", "/authorities/account/:AccTid", Callers::AccountAdmins, Stores::Records},
    {"DELETE", "/authorities/account/:AccTid", Callers::AccountAdmins},
    {"PUT", "/authorities/filter", Callers::Internal, Stores::Records},
    {"OPTIONS", "/authorities/group", Callers::Anyone},
    {"OPTIONS", "/authorities/group/:Gid", Callers::Anyone},
    {"POST", "/authorities/group", Callers::Internal, Stores::Records},
    {"GET", "/authorities/group/:Gid", Callers::AccountAdmins},
    {"PUT", "/authorities/group/:Gid", Callers::Internal, Stores::Records},
    {"DELETE", "/authorities/group/:Gid", Callers::AccountAdmins},
    {"OPTIONS", "/authorities/create/device/in/:Eid", Callers::Anyone},
    {"OPTIONS", "/authorities/device/:Gid/:Did", Callers::Anyone},
    {"POST", "/authorities/create/device/in/:Eid", Callers::AccountAdmins},
    {"GET", "/authorities/device/:Gid/:Did", Callers::DeviceUsersOrRemoteControllers},
    {"PUT", "/authorities/device/:Gid/:Did", Callers::DeviceUsersOrRemoteControllers, Stores::Records},
    {"DELETE", "/authorities/device/:Gid/:Did", Callers::DeviceUsersOrRemoteControllers},
    {"POST", "/authorities/reset/patch/:Gid-Did/:PatchType", Callers::Internal, Stores::Records},
    {"OPTIONS", "/authorities/create/ensemble/in/:Gid", Callers::Anyone},
    {"OPTIONS", "/authorities/ensemble/:Gid/:Eid", Callers::Anyone},
    {"POST", "/authorities/create/ensemble/in/:Gid", Callers::AccountAdmins},
    {"GET", "/authorities/ensemble/:Gid/:Eid", Callers::AccountAdmins},
    {"PUT", "/authorities/ensemble/:Gid/:Eid", Callers::EnsembleEditors, Stores::Records},
    {"DELETE", "/authorities/ensemble/:Gid/:Eid", Callers::AccountAdmins},
    {"GET", "/authorities/reachable", Callers::Anyone},
    {"GET", "/authorities/version", Callers::Anyone},
    {"POST", "/authorities/upload/batch/csv/*RelativePath", Callers::Internal, Stores::Records},
    {"PUT", "/authorities/batch/csv/*RelativePath", Callers::Internal, Stores::Records},
    {"GET", "/authorities/load/account/template/:TemplateName", Callers::Internal},
    {"POST", "/authorities/create/account/from/template", Callers::Internal, Stores::Records},
};

// The table feeds the room guard and the head check; the gates are chosen separately in
// registerRoutes. Changing a row's Callers therefore leaves the gate of that route as it was, and
// a new or renamed route needs both its row and its registration, with the same method and path.
// The table is static, so the result stays usable for the whole run.
com::RouteRights Handler::Rights() { return kAuthoritiesRights; }

// Adds each route through a small helper that fixes what happens before its body: route puts a
// gate in front, limited adds a body limit and asks the gate at the head as well, open registers a
// handle as it is. The adapters body, unguarded and signIn turn methods of this class into what
// those helpers take. They capture a raw this, which holds because the router is a member of the
// handler; a copied or moved Handler would leave its routes calling the old one.
void Handler::registerRoutes() {
  http::Router& rt = router;
  // A row whose body runs behind its gate.
  auto route = [&rt](const char* method, const char* path, Gate gate, GuardedBody body,
                     std::optional<http::BodyRule> bodyRule = std::nullopt) {
    // Without a bodyRule the row falls under the undeclared rule set in the constructor, so a body
    // that reads more must pass one.
    rt.Handle(method, path, GuardedRoute(std::move(gate), std::move(body)), bodyRule);
  };
  // A row whose body checks its caller itself, or needs no check.
  auto open = [&rt](const char* method, const char* path, http::Handle handle,
                    std::optional<http::BodyRule> bodyRule = std::nullopt) {
    rt.Handle(method, path, std::move(handle), std::move(bodyRule));
  };
  // A sign-in route takes its small form, declared with it.
  const http::BodyRule signInBody{.Limit = SignInBodyLimit};
  auto signIn = [this](void (Handler::*body)(http::ResponseWriter&, http::Request&, const http::Params&)) {
    // The cross-site refusal stands around the method, so it is settled before the method runs.
    // Unlike unguarded, this adapter does not check the shape of ids.
    return RefusingCrossSite([this, body](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      (this->*body)(w, r, p);
    });
  };
  auto plain = [](void (*gate)(http::ResponseWriter&, http::Request&, const http::Params&, const GuardedBody&)) {
    return Gate(gate);
  };
  const Gate tokenPresence = plain(ControlTokenPresence);
  const Gate active = plain(MemberIsActive);
  const Gate internal = plain(ControlPayloadMemberIsInternal);
  const Gate accountAdmin = plain(ControlAccountAdminPrivileges);
  const Gate remoteOrUse = plain(MemberCanRemoteControlOrUseDid);
  // Fits only paths with a :Gid-Mid segment, as both functions read that parameter; a row that
  // names its member otherwise needs a gate of its own.
  const Gate editsMember = MemberCanEditMid(GidOf("Gid-Mid"), MidOf("Gid-Mid"));
  // A body of this handler behind a gate, and one that checks its caller itself.
  auto body = [this](void (Handler::*method)(http::ResponseWriter&, http::Request&, const http::Params&, const Sec&)) {
    return GuardedBody([this, method](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                      const Sec& sec) { (this->*method)(w, r, p, sec); });
  };
  // A row whose body is read whole, up to the limit, before the gate.
  // Its gate is asked at the head too: a caller it refuses has nothing of its body stored.
  auto limited = [&rt](uint64_t limit, const char* method, const char* path, Gate gate, GuardedBody body) {
    // The gate is copied into the rule here and moved only on the next line; in the other order
    // the rule would be built from a moved-from gate. An accepted request meets it twice: at the
    // head, before the body is read, and again through GuardedRoute.
    http::BodyRule rule = GatedAtHead(gate, http::BodyRule{.Limit = limit});
    rt.Handle(method, path, GuardedRoute(std::move(gate), std::move(body)), std::move(rule));
  };
  auto unguarded = [this](void (Handler::*method)(http::ResponseWriter&, http::Request&, const http::Params&)) {
    return http::Handle([this, method](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      // True means the request has been refused for the shape of an id and is finished, so the
      // method runs only when the check lets the ids through.
      if (RefusedIdShape(w, r, p)) return;
      (this->*method)(w, r, p);
    });
  };

  open("GET", "/authorities/map/:Gid-Did", unguarded(&Handler::getMap));
  open("GET", "/authorities/reflect/:cipheredCredentials", [this](http::ResponseWriter& w, http::Request& r,
                                                                   const http::Params& p) { reflect(w, r, p); });
  open("GET", "/authorities/time", unguarded(&Handler::time));
  // Browsers send the preflight OPTIONS request without credentials, so these rows have no gate:
  // one that asks for a token would refuse it, and the real request would then not be sent.
  open("OPTIONS", "/authorities/connect", AllowCors);
  open("POST", "/authorities/connect", signIn(&Handler::connect), signInBody);
  open("OPTIONS", "/authorities/auto-connect/:Replace", AllowCors);
  open("POST", "/authorities/auto-connect/:Replace", signIn(&Handler::autoConnect), signInBody);
  open("DELETE", "/authorities/connect", signIn(&Handler::disconnect), signInBody);
  open("OPTIONS", "/authorities/refresh", AllowCors);
  // A renewal stores nothing: never refused by the write budget.
  limited(SignInBodyLimit, "PUT", "/authorities/refresh", plain(TokenPresenceWritingNothing), body(&Handler::refresh));
  // This row adds only the id shape check. The method receives no sec, so it has to establish the
  // caller itself before it sends.
  open("POST", "/authorities/send/auto-connect-link/:Gid-Mid/:Locale",
       unguarded(&Handler::sendAutoConnectionLinkByEmail));
  limited(AddressListBodyLimit, "POST", "/authorities/send/auto-connect-links/from-member-ids/:Locale", internal,
          body(&Handler::batchAutoConnectionLinksByEmailFromMidS));
  limited(AddressListBodyLimit, "POST", "/authorities/send/auto-connect-links/from-emails/:Locale", internal,
          body(&Handler::batchAutoConnectionLinkByEmailFromEmails));
  // The universe comes from the path and not from a body, so unlike the two rows above this one
  // declares no body limit.
  route("POST", "/authorities/send/auto-connect-links/from-universe/:Locale/*UniverseRelativePath", internal,
        body(&Handler::batchAutoConnectionLinkByEmailFromUniverse));
  // The gate judges the caller; the member to associate is named in the body, so the rule on that
  // member falls to the method.
  limited(AssociationBodyLimit, "POST", "/authorities/associate/:Locale", active, body(&Handler::associate));
  route("GET", "/authorities/associated/csv/for/:Target/:HashPrefix", internal, body(&Handler::getAssociatedCSVCodePin));
  route("GET", "/authorities/stickers/csv/for/:Target/:HashPrefix", internal, body(&Handler::getStickersCSVCodePin));
  route("GET", "/authorities/snapshot/for/:Target", internal, body(&Handler::getSnapshotForTargets));
  route("GET", "/authorities/ip/analysis/for/presets/:NumberOfDays", internal, body(&Handler::getIpAnalysisForPresets));
  route("POST", "/authorities/compute/snapshots/for/presets", internal, body(&Handler::computeSnapshots));
  route("GET", "/authorities/snapshots/series/for/presets/:NumberOfDays/", internal,
        body(&Handler::snapshotsTimeSeriesForPresets));
  route("GET", "/authorities/new/uids/:quantity", tokenPresence, body(&Handler::newUids));
  route("GET", "/authorities/new/keys/:quantity", tokenPresence, body(&Handler::newKeys));
  route("GET", "/authorities/curriculum/:Gid-Mid/:Nature", editsMember, body(&Handler::curriculum));
  limited(UniverseBodyLimit, "PUT", "/authorities/universes/upsert", internal, body(&Handler::upsertUniverse));
  open("OPTIONS", "/authorities/member", AllowCors);
  open("OPTIONS", "/authorities/member/:Gid-Mid", AllowCors);
  open("POST", "/authorities/member", [](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    notImplemented(w, r, p, NoSec());
  });
  // This gate takes a parameter without "-" for the token's own member. The DELETE row uses
  // editsMember, which takes the ids from the parameter alone.
  route("GET", "/authorities/member/:Gid-Mid", plain(MemberCanEditNamedOrOwnMid), body(&Handler::readMember));
  open("PUT", "/authorities/member/:Gid-Mid", unguarded(&Handler::updateMember),
       http::BodyRule{.Limit = MemberBodyLimit});
  route("DELETE", "/authorities/member/:Gid-Mid", editsMember, body(&Handler::deleteMember));
  open("POST", "/authorities/move/member/:Gid-Did-Mid/to/:DestinationGid", unguarded(&Handler::moveMemberToGroup));
  route("POST", "/authorities/clone/:Gid-Mid", editsMember, body(&Handler::cloneMember));
  route("GET", "/authorities/preferences/member/:Gid-Mid", editsMember, body(&Handler::getMemberPreferences));
  route("GET", "/authorities/get/preference/:Key/:Type/for/member/:Gid-Mid", editsMember,
        body(&Handler::getMemberPreference));
  limited(RecordBodyLimit, "PUT", "/authorities/set/preference/:Key/:Type/for/member/:Gid-Mid", editsMember,
          body(&Handler::upsertMemberPreferenceKey));
  route("DELETE", "/authorities/preference/:Key/for/member/:Gid-Mid", editsMember,
        body(&Handler::deleteMemberPreferenceKey));
  open("OPTIONS", "/authorities/identification/data/:Gid-Did-Mid", AllowCors);
  open("GET", "/authorities/identification/data/:Gid-Did-Mid", unguarded(&Handler::getMemberIdentificationData));
  // *Timezone takes the rest of the path, because zone names such as Europe/Paris hold a slash; it
  // therefore has to stay last.
  open("GET", "/authorities/appliance/autoconfig/:Gid-Did-Mid/:Locale/:Network/*Timezone",
       unguarded(&Handler::serveApplianceAutoConfig));
  open("OPTIONS", "/authorities/account", AllowCors);
  open("OPTIONS", "/authorities/account/:AccTid", AllowCors);
  route("POST", "/authorities/account", accountAdmin, notImplemented);
  route("GET", "/authorities/account/:AccTid", accountAdmin, notImplemented);
  limited(RecordBodyLimit, "PUT", "/authorities/account/:AccTid", accountAdmin, body(&Handler::updateAccount));
  route("DELETE", "/authorities/account/:AccTid", accountAdmin, notImplemented);
  limited(FilterBodyLimit, "PUT", "/authorities/filter", internal, body(&Handler::upsertFilter));
  open("OPTIONS", "/authorities/group", AllowCors);
  open("OPTIONS", "/authorities/group/:Gid", AllowCors);
  limited(RecordBodyLimit, "POST", "/authorities/group", internal, body(&Handler::createGroup));
  route("GET", "/authorities/group/:Gid", accountAdmin, notImplemented);
  limited(RecordBodyLimit, "PUT", "/authorities/group/:Gid", internal, body(&Handler::updateGroup));
  route("DELETE", "/authorities/group/:Gid", accountAdmin, notImplemented);
  open("OPTIONS", "/authorities/create/device/in/:Eid", AllowCors);
  open("OPTIONS", "/authorities/device/:Gid/:Did", AllowCors);
  route("POST", "/authorities/create/device/in/:Eid", accountAdmin, notImplemented);
  route("GET", "/authorities/device/:Gid/:Did", remoteOrUse, notImplemented);
  limited(RecordBodyLimit, "PUT", "/authorities/device/:Gid/:Did", remoteOrUse, body(&Handler::updateDevice));
  route("DELETE", "/authorities/device/:Gid/:Did", remoteOrUse, notImplemented);
  route("POST", "/authorities/reset/patch/:Gid-Did/:PatchType", internal, body(&Handler::resetPatchOnDevice));
  open("OPTIONS", "/authorities/create/ensemble/in/:Gid", AllowCors);
  open("OPTIONS", "/authorities/ensemble/:Gid/:Eid", AllowCors);
  route("POST", "/authorities/create/ensemble/in/:Gid", accountAdmin, notImplemented);
  route("GET", "/authorities/ensemble/:Gid/:Eid", accountAdmin, notImplemented);
  // The gate is built in place because it reads two parameters: /authorities/ensemble/G1/E2 asks
  // about G1 and E2.
  limited(RecordBodyLimit, "PUT", "/authorities/ensemble/:Gid/:Eid",
          MemberCanEditEnsemble(RouteParam("Gid"), RouteParam("Eid")), body(&Handler::updateEnsemble));
  route("DELETE", "/authorities/ensemble/:Gid/:Eid", accountAdmin, notImplemented);
  open("GET", "/authorities/reachable", ReachableHandler);
  open("GET", "/authorities/version", GetVersionHandler);
  // Moves a body to the batchWork_ pool while its gate still runs before that, so a refused caller
  // takes no place there.
  auto onBatchWork = [this](GuardedBody body) -> GuardedBody {
    return [this, body = std::move(body)](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                          const Sec& sec) {
      // p, sec and body are copied into the task because it may run after this call has returned;
      // w and r are captured by reference and must stay alive until the task ends.
      http::RunOn(batchWork_, w, r, [&w, &r, p, sec, body] { body(w, r, p, sec); });
    };
  };
  // Written out, this does what limited does, with a limit of 32 << 20 = 33,554,432 bytes.
  route("POST", "/authorities/upload/batch/csv/*RelativePath", internal, onBatchWork(uploadCsvBatch),
        GatedAtHead(internal, http::BodyRule{.Limit = kBatchUploadLimit}));
  // Takes no body: it runs the file that an earlier upload stored under the same RelativePath, so
  // the upload comes first.
  route("PUT", "/authorities/batch/csv/*RelativePath", internal, onBatchWork(batchCsv));
  route("GET", "/authorities/load/account/template/:TemplateName", internal,
        onBatchWork(body(&Handler::loadAccountTemplate)));
  limited(TemplateFormBodyLimit, "POST", "/authorities/create/account/from/template", internal,
          onBatchWork(body(&Handler::createAccountFromConfiguredTemplate)));
}

std::shared_ptr<Handler> NewHandler(const Clock& clock, const MxResolver& resolver) {
  return std::make_shared<Handler>(clock, resolver);
}

}  // namespace zelvoh::authorities
