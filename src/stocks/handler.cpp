#include "stocks/handler.h"

#include <string>
#include <utility>

#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/safe_path.h"
#include "com/web/responders.h"
#include "stocks/offline_data.h"
#include "stocks/player_dependencies.h"
#include "stocks/repository_reads.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

// A body that comes with a later part of the file service: its route, its header steps
// and its gate are in place, and it answers 404 naming itself.
GuardedBody Absent(std::string name) {
  return [name = std::move(name)](http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec&) {
    RespondAbsent(w, r, name);
  };
}

// The header steps a row takes before its gate.
enum Steps { None = 0, NoCache = 1, CrossOrigin = 2 };

http::Handle WithSteps(int steps, http::Handle handle) {
  if (steps == None) return handle;
  return [steps, handle = std::move(handle)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    if (steps & CrossOrigin) WriteAllowCrossOriginHeaders(w, r);
    if (steps & NoCache) WipeOutCacheHeader(w, r);
    handle(w, r, p);
  };
}

}  // namespace

Handler::Handler() {
  router.RedirectTrailingSlash = true;
  router.RedirectFixedPath = true;
  router.HandleMethodNotAllowed = true;
  router.HandleOPTIONS = true;
  router.OtherMethodsRedirectStatus = 307;
  registerRoutes();
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); }

GuardedBody Handler::onDiskPool(GuardedBody body) {
  return [this, body = std::move(body)](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                        const Sec& sec) {
    http::RunOn(diskWork_, w, r, [&w, &r, p, sec, body] { body(w, r, p, sec); });
  };
}

void Handler::registerRoutes() {
  http::Router& rt = router;
  auto route = [&rt](const char* method, const char* path, int steps, Gate gate, GuardedBody body) {
    rt.Handle(method, path, WithSteps(steps, GuardedRoute(std::move(gate), std::move(body))));
  };
  auto plain = [](void (*gate)(http::ResponseWriter&, http::Request&, const http::Params&, const GuardedBody&)) {
    return Gate(gate);
  };
  const Gate active = plain(MemberIsActive);
  const Gate internal = plain(ControlPayloadMemberIsInternal);
  const Gate remoteOrUse = plain(MemberCanRemoteControlOrUseDid);

  route("GET", "/repository/read/*relativePath", NoCache, MemberCanReadRepository(CleanedRelativePath()),
        readRepFile);
  route("POST", "/repository/write/*relativePath", None, MemberCanWriteRepository(CleanedRelativePath()),
        Absent("writeRepFile"));
  route("GET", "/stocks/artwork/:catalog/:variant/:id", None, active, Absent("getArtwork"));
  route("GET", "/stocks/metadata/:catalog/:variant/:id", None, active, Absent("getMetadata"));
  route("GET", "/stocks/media/:catalog/:variant/:idAndExtension", None, active, Absent("getMedia"));
  route("GET", "/stocks/resources/*RelativePath", None, active, Absent("getResource"));
  route("GET", "/stocks/zones/of/lists", CrossOrigin | NoCache, internal, Absent("getZonesOfLists"));
  route("GET", "/stocks/lists/:zone/:variant", CrossOrigin | NoCache, active, Absent("getListsInfos"));
  route("GET", "/stocks/list/:zone/:variant/:Lid", None, active, Absent("getList"));
  route("GET", "/stocks/search/lists/tracks/containing/:needle", NoCache, active, Absent("listTracksContaining"));
  route("GET", "/stocks/catalog/for/:mediaId", NoCache, active, Absent("catalogFor"));
  rt.GET("/stocks/reachable", ReachableHandler);
  rt.GET("/stocks/version", GetVersionHandler);
  route("GET", "/stocks/player/dependencies/:Gid", NoCache, active, onDiskPool(getDependenciesForPlayer));
  route("GET", "/stocks/player/full/dependencies/:Gid-Did-Mid", NoCache, active,
        onDiskPool(getFullDependenciesForPlayer));
  route("GET", "/stocks/player/quantity/of/dependencies/:Gid_Or_Gid-Did-Mid", NoCache, active,
        onDiskPool(quantityOfDependenciesForPlayer));
  route("GET", "/stocks/player/hashmap/dependencies/:Gid-Did-Mid", NoCache, active,
        onDiskPool(getHashmapDependenciesForPlayer));
  route("PUT", "/stocks/player/reset/hashmap/prefixes", None, internal, onDiskPool(resetHashMapWithPrefixes));
  route("POST", "/stocks/create/package/for/:Gid-Did-Mid", None, MemberHasPermission(rights::DownloadRawLists, true),
        Absent("createPackageForGidDidMid"));
  route("GET", "/stocks/read/package/for/:Gid-Did-Mid", NoCache, remoteOrUse, Absent("getPackage"));
  route("POST", "/stocks/create/iso/:IsoName/with/:HashPrefix/for/:Gid-Did-Mid", None, remoteOrUse,
        Absent("createIsoForGidDidMid"));
  route("GET", "/stocks/read/iso/:IsoName/for/:Gid-Did-Mid", NoCache, remoteOrUse, Absent("getIso"));
  // Only a member that may use the device leaves data in its folder.
  route("POST", "/stocks/offline/data/for/:Gid-Did-Mid", None, plain(MemberIsAuthorizedToUseDid),
        onDiskPool(handleOffLineData));
  route("POST", "/stocks/list/:Lid", None, MemberCanEditLid(FixedText(NoLid), true), Absent("createList"));
  route("PUT", "/stocks/list/:Lid", None, MemberCanEditLid(RouteParam("Lid"), false), Absent("updateList"));
  route("DELETE", "/stocks/list/:Lid", None, MemberCanEditLid(RouteParam("Lid"), false), Absent("deleteList"));
  route("DELETE", "/stocks/tracks/in/list/:Lid", None, MemberCanEditLid(RouteParam("Lid"), false),
        Absent("deleteTracksInList"));
  route("PUT", "/stocks/track/in/list/:Lid/:Rank", None, MemberCanEditLid(RouteParam("Lid"), false),
        Absent("updateTrackInList"));
  route("GET", "/stocks/data/from/list/:Lid/:Format", None, MemberCanEditLid(RouteParam("Lid"), false),
        Absent("getListCSV"));
  route("GET", "/stocks/create/archive/for/:Lid", NoCache, MemberHasPermission(rights::DownloadRawLists, true),
        Absent("createArchiveForList"));
  rt.GET("/stocks/app/update/:Os/:CurrentVersion/:Filename", [](http::ResponseWriter& w, http::Request& r,
                                                                 const http::Params&) {
    RespondAbsent(w, r, "handleElectronUpdateRequests");
  });
  rt.GET("/stocks/app/last/:Os", WithSteps(NoCache, [](http::ResponseWriter& w, http::Request& r, const http::Params&) {
           RespondAbsent(w, r, "lastApp");
         }));
  route("GET", "/stocks/rauc/last/:Gid-Did-Mid/:Flavour", NoCache, active, Absent("lastRauc"));
}

std::shared_ptr<Handler> NewHandler() { return std::make_shared<Handler>(); }

}  // namespace zelvoh::stocks
