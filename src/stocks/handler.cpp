/*
 * Fills one router with the routes of the file service and wraps their bodies in layers. A request
 * passes the router's own guards, then the route's header steps, then its gate, and the gate hands
 * the body a Sec. Bodies with heavy work are moved to a pool inside the gate, so a refused request
 * never takes a place there. The constructor sets the router's options and guards before it
 * registers the routes. The guards work from the table kStocksRights while the gates are chosen in
 * registerRoutes(), so a change of a route's access has to be made in both.
 */
#include "stocks/handler.h"

#include <optional>
#include <string>
#include <utility>

#include "com/accounts/device.h"
#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/safe_path.h"
#include "com/web/responders.h"
#include "com/web/route_rights.h"
#include "com/web/access_gates.h"
#include "com/web/write_room.h"
#include "http/request.h"
#include "stocks/catalogue_reads.h"
#include "stocks/installer_images.h"
#include "stocks/list_edit.h"
#include "stocks/offline_data.h"
#include "stocks/packages.h"
#include "stocks/player_dependencies.h"
#include "stocks/repository_reads.h"
#include "stocks/repository_writes.h"
#include "stocks/update_delivery.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

// The header steps a row takes before its gate.
enum HeaderSteps { kNoSteps = 0, kNoCache = 1, kCrossOrigin = 2 };

// The handle given here already contains the gate, so the headers are set before the gate decides
// and a refusal carries them too. The steps are bits: kCrossOrigin | kNoCache is 3 and takes both
// branches, while kNoSteps returns the handle without a wrapper.
http::Handle WithSteps(int steps, http::Handle handle) {
  if (steps == kNoSteps) return handle;
  return [steps, handle = std::move(handle)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    if (steps & kCrossOrigin) WriteAllowCrossOriginHeaders(w, r);
    if (steps & kNoCache) WipeOutCacheHeader(w, r);
    handle(w, r, p);
  };
}

// The second gate judges only a request the first one let through.
Gate BothGates(Gate first, Gate second) {
  return [first = std::move(first), second = std::move(second)](http::ResponseWriter& w, http::Request& r,
                                                                  const http::Params& p, const GuardedBody& body) {
    // The first gate is given the second gate as its body. The Sec of the first is dropped, and
    // the real body gets the one the second gate makes. The second gate and the body are captured
    // by reference, so a gate must call its body before it returns.
    first(w, r, p, [&second, &body](http::ResponseWriter& w2, http::Request& r2, const http::Params& p2, const Sec&) {
      second(w2, r2, p2, body);
    });
  };
}

// A package or an image holds the key of the member the route names: that member is the
// caller, or one listed on the route's device, unless the caller is staff.
bool BuiltForRouteMember(const Sec& sec) {
  // Staff pass before the device is looked up.
  if (sec.PayloadMember().IsInternal) return true;
  // Both ids have to match: the same Mid under another Gid is not the caller.
  if (sec.Payload.Gid == sec.ReqGid && sec.Payload.Mid == sec.ReqMid) return true;
  // The device's lists are searched by Mid alone, so its Gid is compared with the route's first.
  // For a route naming g1 and m2, called by m1, the device must belong to g1 and list m2 as
  // authorized or as a remote controller. A device that is not found refuses.
  auto [device, missing] = sec.Device();
  return !missing && device.Gid == sec.ReqGid &&
         (device.Authorized.Contains(sec.ReqMid) || device.RemoteControllers.Contains(sec.ReqMid));
}

// The gate, then the rule above.
Gate ForRouteMember(Gate gate) {
  return [gate = std::move(gate)](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                  const GuardedBody& body) {
    // The rule is put around the body, not before the gate: it runs only for a request the gate
    // let through, and judges the Sec that gate made.
    gate(w, r, p, [&body](http::ResponseWriter& w2, http::Request& r2, const http::Params& p2, const Sec& sec) {
      if (!BuiltForRouteMember(sec)) {
        RespondMessage(w2, r2, "member " + sec.ReqMid + " is neither the caller nor listed on the device " + sec.ReqDid,
                       403);
        // The 403 is the whole answer; going on would let the body write a second one.
        return;
      }
      body(w2, r2, p2, sec);
    });
  };
}

}  // namespace

Handler::Handler() {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  // A 307 makes the client repeat the same method and body at the new path, where a 301 or 302 may
  // turn a POST into a GET.
  router.OtherMethodsRedirectStatus = 307;
  // Below the floor of free space, a route that stores records is refused before it starts.
  router.BeforeHandle = com::RoomGuard(Rights());
  router.SetHeadCheck(com::TokenRefusedAtHead(Rights()));
  // A route that reads a body declares its limit where it is registered; the others take a small one.
  router.SetUndeclaredBodyRule(http::NoBodyRule());
  // The pools are members, so they are already built when the routes take references to them.
  registerRoutes();
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  router.ServeHTTP(w, r);
}

GuardedBody Handler::onDiskPool(GuardedBody body) { return onPool(diskWork_, std::move(body)); }

GuardedBody Handler::onPool(http::WorkPool& pool, GuardedBody body) {
  // The pool is kept by reference and belongs to the Handler. The Handler cannot be copied, so the
  // routes in its router keep pointing at its own pools.
  return [&pool, body = std::move(body)](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                        const Sec& sec) {
    // The parameters, the Sec and the body are copied into the task, which then does not depend on
    // the gate's objects when a pool thread starts it. The writer and the request go by reference
    // and must last until the body ends.
    http::RunOn(pool, w, r, [&w, &r, p, sec, body] { body(w, r, p, sec); });
  };
}

// Who may call each route of registerRoutes() below, on whose records.
constexpr com::RouteRight kStocksRights[] = {
    {"GET", "/repository/read/*relativePath", Callers::ActiveMember},
    {"POST", "/repository/write/*relativePath", Callers::ActiveMember, Stores::Records, "the zone the path names; a list file's lid and ?lid= need ListEditRule"},
    {"GET", "/stocks/artwork/:catalog/:variant/:id", Callers::ActiveMember},
    {"GET", "/stocks/metadata/:catalog/:variant/:id", Callers::ActiveMember},
    {"GET", "/stocks/media/:catalog/:variant/:idAndExtension", Callers::ActiveMember},
    {"GET", "/stocks/resources/*RelativePath", Callers::ActiveMember},
    {"GET", "/stocks/zones/of/lists", Callers::Internal},
    {"GET", "/stocks/lists/:zone/:variant", Callers::ActiveMember},
    {"GET", "/stocks/list/:zone/:variant/:Lid", Callers::ActiveMember},
    {"GET", "/stocks/search/lists/tracks/containing/:needle", Callers::ActiveMember},
    {"GET", "/stocks/catalog/for/:mediaId", Callers::ActiveMember},
    {"GET", "/stocks/reachable", Callers::Anyone},
    {"GET", "/stocks/version", Callers::Anyone},
    {"GET", "/stocks/player/dependencies/:Gid", Callers::ActiveMember},
    {"GET", "/stocks/player/full/dependencies/:Gid-Did-Mid", Callers::ActiveMember},
    {"GET", "/stocks/player/quantity/of/dependencies/:Gid_Or_Gid-Did-Mid", Callers::ActiveMember},
    {"GET", "/stocks/player/hashmap/dependencies/:Gid-Did-Mid", Callers::DeviceUsers, Stores::Nothing, "a member's records only for itself or an internal caller"},
    {"PUT", "/stocks/player/reset/hashmap/prefixes", Callers::Internal},
    {"POST", "/stocks/create/package/for/:Gid-Did-Mid", Callers::PermissionHolders, Stores::Records, "downloadRawLists, and a user or remote controller of the device; the route's member is the caller or listed on the device"},
    {"GET", "/stocks/read/package/for/:Gid-Did-Mid", Callers::DeviceUsersOrRemoteControllers},
    {"POST", "/stocks/create/iso/:IsoName/with/:HashPrefix/for/:Gid-Did-Mid", Callers::DeviceUsersOrRemoteControllers, Stores::Records},
    {"GET", "/stocks/read/iso/:IsoName/for/:Gid-Did-Mid", Callers::DeviceUsersOrRemoteControllers},
    {"POST", "/stocks/offline/data/for/:Gid-Did-Mid", Callers::DeviceUsers, Stores::Records},
    {"POST", "/stocks/list/:Lid", Callers::ListEditors, Stores::Records},
    {"PUT", "/stocks/list/:Lid", Callers::ListEditors, Stores::Records},
    {"DELETE", "/stocks/list/:Lid", Callers::ListEditors, Stores::Records},
    {"DELETE", "/stocks/tracks/in/list/:Lid", Callers::ListEditors, Stores::Records},
    {"PUT", "/stocks/track/in/list/:Lid/:Rank", Callers::ListEditors, Stores::Records},
    {"GET", "/stocks/data/from/list/:Lid/:Format", Callers::ListEditors},
    {"GET", "/stocks/create/archive/for/:Lid", Callers::PermissionHolders, Stores::Records, "downloadRawLists"},
    {"GET", "/stocks/app/update/:Os/:CurrentVersion/:Filename", Callers::Anyone},
    {"GET", "/stocks/app/last/:Os", Callers::Anyone},
    {"GET", "/stocks/rauc/last/:Gid-Did-Mid/:Flavour", Callers::ActiveMember, Stores::Nothing, "a redirection to the public update for an appliance"},
};

com::RouteRights Handler::Rights() { return kStocksRights; }

// Each row gives the method, the path, the header steps, the gate, the body and, when the route
// reads a body, its rule. A new row needs its counterpart in kStocksRights.
void Handler::registerRoutes() {
  http::Router& rt = router;
  // A route that declares its body's rule has its gate asked at the head too: a caller it
  // refuses has nothing of its body stored.
  auto route = [&rt](const char* method, const char* path, int steps, Gate gate, GuardedBody body,
                     std::optional<http::BodyRule> bodyRule = std::nullopt) {
    // This copies the gate and must stay before the next line, which moves it away. Such a route
    // has its gate asked twice, at the head and again before the body runs.
    if (bodyRule) bodyRule = GatedAtHead(gate, std::move(*bodyRule));
    // GuardedRoute joins the gate and the body, and the header steps go around both.
    rt.Handle(method, path, WithSteps(steps, GuardedRoute(std::move(gate), std::move(body))), bodyRule);
  };
  // Turns a gate that is a bare function into a Gate. The gates that take arguments, such as
  // MemberCanEditLid(...), are called in their row and give one directly.
  auto plain = [](void (*gate)(http::ResponseWriter&, http::Request&, const http::Params&, const GuardedBody&)) {
    return Gate(gate);
  };
  // These gates serve several rows; route takes its gate by value, so each row moves a copy of its
  // own.
  const Gate active = plain(MemberIsActive);
  const Gate internal = plain(ControlPayloadMemberIsInternal);
  const Gate remoteOrUse = plain(MemberCanRemoteControlOrUseDid);
  const Gate remoteOrUseForMember = ForRouteMember(remoteOrUse);

  // The body is given the pool instead of being wrapped by onDiskPool, so it is entered on the
  // thread that runs the gate.
  route("GET", "/repository/read/*relativePath", kNoCache, MemberCanReadRepository(CleanedRelativePath()),
        ReadRepFile(diskWork_));
  route("POST", "/repository/write/*relativePath", kNoSteps, RepositoryWriteGate(),
        onDiskPool(WriteRepFile(listProcessing_)), http::BodyRule{.Limit = kRepositoryUploadLimit});
  route("GET", "/stocks/artwork/:catalog/:variant/:id", kNoSteps, active, GetArtwork(diskWork_));
  // This row and the next two use no pool: their bodies run where the gate runs.
  route("GET", "/stocks/metadata/:catalog/:variant/:id", kNoSteps, active, getMetadata);
  route("GET", "/stocks/media/:catalog/:variant/:idAndExtension", kNoSteps, active, getMedia);
  route("GET", "/stocks/resources/*RelativePath", kNoSteps, active, getResource);
  route("GET", "/stocks/zones/of/lists", kCrossOrigin | kNoCache, internal, onDiskPool(getZonesOfLists));
  route("GET", "/stocks/lists/:zone/:variant", kCrossOrigin | kNoCache, active, onDiskPool(getListsInfos));
  route("GET", "/stocks/list/:zone/:variant/:Lid", kNoSteps, active, onDiskPool(getList));
  route("GET", "/stocks/search/lists/tracks/containing/:needle", kNoCache, active, onDiskPool(listTracksContaining));
  route("GET", "/stocks/catalog/for/:mediaId", kNoCache, active, onDiskPool(catalogFor));
  // Registered on the router directly: there is no gate and no Sec, which matches Callers::Anyone
  // in the table.
  rt.GET("/stocks/reachable", ReachableHandler);
  rt.GET("/stocks/version", GetVersionHandler);
  route("GET", "/stocks/player/dependencies/:Gid", kNoCache, active, onDiskPool(getDependenciesForPlayer));
  route("GET", "/stocks/player/full/dependencies/:Gid-Did-Mid", kNoCache, active,
        onDiskPool(getFullDependenciesForPlayer));
  route("GET", "/stocks/player/quantity/of/dependencies/:Gid_Or_Gid-Did-Mid", kNoCache, active,
        onDiskPool(quantityOfDependenciesForPlayer));
  route("GET", "/stocks/player/hashmap/dependencies/:Gid-Did-Mid", kNoCache, plain(MemberIsAuthorizedToUseDid),
        onDiskPool(getHashmapDependenciesForPlayer));
  route("PUT", "/stocks/player/reset/hashmap/prefixes", kNoSteps, internal, onDiskPool(resetHashMapWithPrefixes),
        http::BodyRule{.Limit = kPrefixesBodyLimit});
  // Building a package hands out the device's keys: the builder must also be one who may
  // use or remote-control that device.
  route("POST", "/stocks/create/package/for/:Gid-Did-Mid", kNoSteps,
        BothGates(MemberHasPermission(rights::DownloadRawLists, true), remoteOrUseForMember),
        onPool(packageWork_, createPackageForGidDidMid));
  // Reading a package asks for no DownloadRawLists permission, unlike creating one; the rule on
  // the device and the route's member is the same for both.
  route("GET", "/stocks/read/package/for/:Gid-Did-Mid", kNoCache, remoteOrUseForMember, getPackage);
  route("POST", "/stocks/create/iso/:IsoName/with/:HashPrefix/for/:Gid-Did-Mid", kNoSteps, remoteOrUseForMember,
        onPool(imageWork_, createIsoForGidDidMid), http::BodyRule{.Limit = kImageBodyLimit});
  route("GET", "/stocks/read/iso/:IsoName/for/:Gid-Did-Mid", kNoCache, remoteOrUseForMember, getIso);
  // Only a member that may use the device leaves data in its folder.
  route("POST", "/stocks/offline/data/for/:Gid-Did-Mid", kNoSteps, plain(MemberIsAuthorizedToUseDid),
        onDiskPool(handleOffLineData), http::BodyRule{.Limit = kOfflineArchiveLimit, .RoomFactor = kOfflineArchiveRoom});
  // The gate is asked about the fixed NoLid, whatever the path holds as :Lid, since the list does
  // not exist yet. The rows below judge the Lid of the route.
  route("POST", "/stocks/list/:Lid", kNoSteps, MemberCanEditLid(FixedText(NoLid), true), onDiskPool(createList),
        http::BodyRule{.Limit = kListBodyLimit});
  route("PUT", "/stocks/list/:Lid", kNoSteps, MemberCanEditLid(RouteParam("Lid"), false), onDiskPool(updateList),
        http::BodyRule{.Limit = kListBodyLimit});
  route("DELETE", "/stocks/list/:Lid", kNoSteps, MemberCanEditLid(RouteParam("Lid"), false), onDiskPool(deleteList));
  // A DELETE that carries a body, so it declares a limit as the writes do; without one it would
  // fall under the rule for undeclared bodies.
  route("DELETE", "/stocks/tracks/in/list/:Lid", kNoSteps, MemberCanEditLid(RouteParam("Lid"), false),
        onDiskPool(deleteTracksInList), http::BodyRule{.Limit = kRanksBodyLimit});
  route("PUT", "/stocks/track/in/list/:Lid/:Rank", kNoSteps, MemberCanEditLid(RouteParam("Lid"), false),
        onDiskPool(updateTrackInList), http::BodyRule{.Limit = kTrackBodyLimit});
  route("GET", "/stocks/data/from/list/:Lid/:Format", kNoSteps, MemberCanEditLid(RouteParam("Lid"), false),
        onDiskPool(getListCSV));
  // A GET that stores records, as its row in the table says, so the room guard covers it as well.
  // It shares the pool of the package builds.
  route("GET", "/stocks/create/archive/for/:Lid", kNoCache, MemberHasPermission(rights::DownloadRawLists, true),
        onPool(packageWork_, createArchiveForList));
  rt.GET("/stocks/app/update/:Os/:CurrentVersion/:Filename", handleElectronUpdateRequests);
  // The header step is applied without a gate, as this route too is open to anyone.
  rt.GET("/stocks/app/last/:Os", WithSteps(kNoCache, lastApp));
  route("GET", "/stocks/rauc/last/:Gid-Did-Mid/:Flavour", kNoCache, active, lastRauc);
}

// Built in place, because a Handler can be neither copied nor moved.
std::shared_ptr<Handler> NewHandler() { return std::make_shared<Handler>(); }

}  // namespace zelvoh::stocks
