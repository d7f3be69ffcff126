#pragma once
// Access gates: what stands between a guarded route and its handler body. A gate builds
// the request's security context, applies its one rule and either calls the body with
// the context or answers the request itself with a JSON message and a fixed status.
//
// A guarded route is written as route + gate + body, and the body checks nothing more:
//
//   router.POST("/fleets/canary/report", GuardedRoute(ControlTokenPresence, canaryReport));
//   router.PUT("/stocks/list/:Lid", GuardedRoute(MemberCanEditLid(RouteParam("Lid"), false), updateList));
//   router.GET("/stocks/create/archive/for/:Lid",
//              GuardedRoute(MemberHasPermission(rights::DownloadRawLists, true), createArchiveForList));
//
// A token that opens but whose member the registry no longer holds is refused by every
// gate ("unknown member"), even where the rule itself would let it through. A gate that
// accepts a member bills the request's writes to it (BillWritesTo): 429 with
// Retry-After when its write budget is spent. The device gates bill the request to the
// stored device the route names, its member paying the bytes.
#include <functional>
#include <string>
#include <vector>

#include "com/core/error.h"
#include "com/core/sec.h"
#include "com/web/route_rights.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::com {

// A handler body behind a gate: it answers the request itself.
using GuardedBody = std::function<void(http::ResponseWriter&, http::Request&, const http::Params&, const Sec&)>;
// The body of a route whose subsystem part is not in this build yet: 404 naming it,
// answered past the route's gate.
GuardedBody AbsentBody(std::string name);
// A gate with its own arguments bound.
using Gate = std::function<void(http::ResponseWriter&, http::Request&, const http::Params&, const GuardedBody&)>;
// The route handle of a body behind a gate. A composite id parameter ("Gid-Mid",
// "Gid-Did", "Gid-Did-Mid") holding "-" but not exactly its parts, none empty, answers
// 404 before the gate.
http::Handle GuardedRoute(Gate gate, GuardedBody body);
// The route's body rule with its gate asked at the head of a body bound for the disk
// (http::BodyRule::Gate): the id shape, then the gate without the body, so that a caller
// the gate refuses is answered before its body is stored. Asked outside the request's
// budget, it bills nothing: the gate runs again, and bills, once the body came.
http::BodyRule GatedAtHead(Gate gate, http::BodyRule rule);
// That refusal alone, for a route that checks its caller itself: true when it answered.
bool RefusedIdShape(http::ResponseWriter& w, http::Request& r, const http::Params& params);

// The handle behind the rule of IsCrossSiteAction: a request that acts, sent by a page of
// another site without an origin that may use credentials, is answered 403 "cross-site
// request refused". For sign-ins, which need no cookie yet must not be driven (nor their
// attempts spent) by other sites.
http::Handle RefusingCrossSite(http::Handle handle);

// A gate's own argument, found in the request when it arrives.
using RouteText = std::function<std::string(const http::Request&, const http::Params&)>;
// The same text for every request.
RouteText FixedText(std::string text);
// The value of the named route parameter ("" when the route has none).
RouteText RouteParam(std::string name);

// The verdict of a gate that lets its caller answer (a page rather than a message).
struct GateVerdict {
  Sec sec;
  Error err;
  int status = 200;
};

// Refusal of a valid token whose member the registry does not hold.
extern const Error ErrUnknownMember;  // "unknown member"

// The router hook (http::Router::SetHeadCheck) of a router whose rows are `rights`: a
// request to a route whose row wants a member, with a body that is no form (so that its
// token cannot be in it), is refused before its body is read when no token of its head
// opens: the answer of the route's id shape, else of its gate (401 where the gate edits a
// member or an ensemble, 403 elsewhere). A token that opens goes on to the gate.
http::Router::HeadCheck TokenRefusedAtHead(RouteRights rights);

// ---- gates that answer a refusal themselves (403 unless said otherwise)

// The token opens and its member is active.
void ControlTokenPresence(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                          const GuardedBody& body);
// ControlTokenPresence for a body that writes nothing (a token renewal): the request is
// billed to nobody, so a member whose write budget is spent still passes.
void TokenPresenceWritingNothing(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                 const GuardedBody& body);
// Exactly ControlTokenPresence.
void MemberIsActive(http::ResponseWriter& w, http::Request& r, const http::Params& params, const GuardedBody& body);
// The member of the token is internal.
void ControlPayloadMemberIsInternal(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                    const GuardedBody& body);
// The member of the token holds the permission; with allowInternal an internal member
// passes without it.
void MemberHasPermission(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                         const std::string& permission, bool allowInternal, const GuardedBody& body);
Gate MemberHasPermission(std::string permission, bool allowInternal);
// The member of the token may write the repository file at relativePath: it holds
// "canUpload", is internal, or the file lies in its private zone "@" + its id.
void MemberCanUploadTo(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                       const std::string& relativePath, const GuardedBody& body);
Gate MemberCanUploadTo(RouteText relativePath);
// Inside the repository's "authorities" folder only the member's own record files may
// be read; elsewhere an active member may read.
void MemberCanReadRepository(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                             const std::string& relativePath, const GuardedBody& body);
Gate MemberCanReadRepository(RouteText relativePath);
// The rule of MemberCanReadRepository on the "authorities" folder alone, for another
// path a route reads: true when it refused and answered 403 "<relativePath> is protected".
bool RefusedRepositoryRead(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                           const std::string& relativePath);
// The same protection of "authorities" (no record file is written here), then the rule
// of MemberCanUploadTo narrowed for members that are not internal: they write only below
// "stocks/catalogs", "stocks/lists", "stocks/artworks" and "stocks/resources", and
// without "canUpload" only in their zone "@<mid>" right below one of these.
void MemberCanWriteRepository(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                              const std::string& relativePath, const GuardedBody& body);
Gate MemberCanWriteRepository(RouteText relativePath);
// The member of the token may use, remote-control, or either, the device the route
// names (ReqGid/ReqDid).
void MemberIsAuthorizedToUseDid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                const GuardedBody& body);
void MemberCanRemoteControlDid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                               const GuardedBody& body);
void MemberCanRemoteControlOrUseDid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                    const GuardedBody& body);
// The member of the token may edit the ensemble; 401 for a token refusal, 404 for a
// missing ensemble, 403 for a member that may not edit it.
void MemberCanEditEnsemble(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Gid& gid,
                           const Eid& eid, const GuardedBody& body);
Gate MemberCanEditEnsemble(RouteText gid, RouteText eid);
// MemberCanEditMemberWithMid, its refusal answered with its status (401 or 404).
void MemberCanEditMid(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Gid& gid,
                      const Mid& mid, const GuardedBody& body);
Gate MemberCanEditMid(RouteText gid, RouteText mid);
// The member of the token is internal or an administrator of the requested account.
void ControlAccountAdminPrivileges(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                   const GuardedBody& body);
// The member of the token holds "canUseVirtualInstances".
void ControlProgramPrivileges(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                              const GuardedBody& body);
// The rule of MemberCanEditLid, for a list id a body or a query names.
Error ListEditRule(const Sec& sec, const Lid& lid, bool creationAllowed);
// The member of the token may edit the list; with creationAllowed an id that no list
// has yet passes too.
void MemberCanEditLid(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Lid& lid,
                      bool creationAllowed, const GuardedBody& body);
Gate MemberCanEditLid(RouteText lid, bool creationAllowed);
// The member of the token may send commands to the target: strict, a ","-separated list
// of existing groups of its universe (any existing group for an internal member); not
// strict, internal members only.
void MemberCanSendCommandToTarget(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                  const std::string& target, bool strict, const GuardedBody& body);
Gate MemberCanSendCommandToTarget(RouteText target, bool strict);

// ---- gates that return their verdict for the caller to answer

// Whether the member of the token may edit the member gid/mid: 200 and no error, else
// the error with 401 (token, missing group, not an editor), 404 (missing member) or 429
// (its write budget spent, Retry-After set).
// Renews an ageing token cookie on the way.
GateVerdict MemberCanEditMemberWithMid(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                       const Gid& gid, const Mid& mid);
// The member of the token is internal: the context, the extraction's own error (none
// when it succeeded) and 200; else "member is not internal" and 403. Refuse on any error.
GateVerdict MemberIsInternal(http::ResponseWriter& w, http::Request& r, const http::Params& params);

// ---- supporting operations

// The full paths inside the repository's "authorities" folder that the request's
// member may read or write: its member file, the record files of the ensembles of the
// devices it uses or controls, its group's and its account's files. Empty when the
// request's context cannot be built.
std::vector<std::string> AcceptableAuthoritiesPaths(http::Request& r, const http::Params& params);

// The member of the token may use or remote-control the request's device (the rule of
// MemberCanRemoteControlOrUseDid), or may edit the request's member (the rule of
// MemberCanEditMemberWithMid) and that member uses or remote-controls the device.
bool MayUseDeviceOrEditMember(const Sec& sec);

// The rule of MemberCanRemoteControlDid: the member of the token may remote-control the
// request's device.
bool MayRemoteControlDevice(const Sec& sec);

// A rule on a context that grants everything, for pages open to every signed-in member.
using SecPredicate = std::function<bool(const Sec&)>;
const SecPredicate& AlwaysAuthorize();

}  // namespace zelvoh::com
