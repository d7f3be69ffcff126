/*
 * Builds the context a handler works with: who calls, by the token, and which account, ensemble,
 * group, device and member the route names. ExtractSec decodes the token, refuses another site's
 * use of the cookie, fills in the ids, then tests deactivation, blocking and the caller's own
 * check, in that order. MemberAdmittedAtHead makes the same refusals without ids or a check, and
 * also refuses an unknown member. The accessors that return records look them up at each call, so
 * two calls can differ if the registry changes in between.
 */
#include "com/web/sec_context.h"

#include <vector>

#include "com/accounts/account_storage.h"
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/core/token.h"
#include "com/core/utils.h"
#include "com/web/access_gates.h"
#include "com/web/blocking_rules.h"
#include "com/web/request_helpers.h"
#include "com/web/request_log.h"

namespace zelvoh::com {

const Error ErrDeactivated("member is deactivated");
const Error ErrBlocked("member is blocked");
const Error ErrCrossSiteCookie("cross-site request refused");

namespace {

// A part of a composite route parameter names an id unless it is empty or "NoUID".
void setFromPart(std::string& field, const std::string& part) {
  if (!part.empty() && !IsNoUID(part)) field = part;
}

std::string orNoUID(std::string value) { return value.empty() ? NoUID : value; }

// The token the request is taken with is the member's cookie.
bool TokenCameFromCookie(const http::Request& r, const Token& token) {
  // With this header present the request is not counted as cookie-borne, whatever its cookie
  // holds.
  if (r.Header.Has("Authorization")) return false;
  auto [cookie, err] = r.CookieNamed("zelvo-token");
  if (err) return false;
  std::string value = cookie.Value;
  if (HasPrefix(value, "Bearer ")) value.erase(0, 7);
  // Having a cookie is not enough: a token that came another way may travel beside it, and only an
  // equal value, without its "Bearer " prefix, counts as the cookie's.
  return value == token;
}

// Which group, device and member the route names.
void readRequestedIds(Sec& sec, const http::Params& params) {
  // The first parameter that is not empty decides and the later ones are not read, even when this
  // one is "NoUID" and sets nothing.
  if (auto gid = GetParamTruncatingQueryString(params, "Gid"); !gid.empty()) {
    if (!IsNoUID(gid)) sec.ReqGid = gid;
  } else if (auto gidDid = GetParamTruncatingQueryString(params, "Gid-Did"); !gidDid.empty()) {
    // "g1-d1" sets the group and the device, "g1-NoUID" only the group. With any other number of
    // parts, as in "g1-d1-x", neither is set.
    if (auto parts = SplitString(gidDid, "-"); parts.size() == 2) {
      setFromPart(sec.ReqGid, parts[0]);
      setFromPart(sec.ReqDid, parts[1]);
    }
  } else if (auto gidMid = GetParamTruncatingQueryString(params, "Gid-Mid"); !gidMid.empty()) {
    if (auto parts = SplitString(gidMid, "-"); parts.size() == 2) {
      setFromPart(sec.ReqGid, parts[0]);
      setFromPart(sec.ReqMid, parts[1]);
    }
  } else if (auto gidDidMid = GetParamTruncatingQueryString(params, "Gid-Did-Mid"); !gidDidMid.empty()) {
    if (auto parts = SplitString(gidDidMid, "-"); parts.size() == 3) {
      setFromPart(sec.ReqGid, parts[0]);
      setFromPart(sec.ReqDid, parts[1]);
      setFromPart(sec.ReqMid, parts[2]);
    }
  }
  // Read only while no device is known, so one named by a composite parameter wins over Did.
  if (IsNoUID(sec.ReqDid)) {
    if (auto did = GetParamTruncatingQueryString(params, "Did"); !did.empty()) sec.ReqDid = did;
  }
}

}  // namespace

const Sec& NoSec() {
  // Built once and shared by reference; ExtractSec copies it before changing any field.
  static const Sec sec = [] {
    Sec s;
    s.Locale = std::string(DefaultRequestLocale);
    s.Payload = NoTokenPayload;
    s.ReqAcctId = s.ReqGid = s.ReqEid = s.ReqDid = s.ReqMid = NoUID;
    return s;
  }();
  return sec;
}

Result<Sec> ExtractSec(http::Request& r, const http::Params& params, const SecCheck& check) {
  // Starts empty, so that a token that does not open reports the cipher's reason.
  TokenPayload payload{"", "", ""};
  auto [token, tokenErr] = DecodeToken(r, payload);
  if (tokenErr) return {NoSec(), WithPrefix("invalid Token. Error:", tokenErr)};
  // The cookie goes with every request a browser sends, whichever page made it: a page
  // of another site must not act with it.
  if (IsCrossSiteAction(r) && TokenCameFromCookie(r, token)) return {NoSec(), ErrCrossSiteCookie};

  Sec sec = NoSec();
  sec.ReqAcctId = orNoUID(GetParamTruncatingQueryString(params, "AccTid"));
  sec.ReqEid = orNoUID(GetParamTruncatingQueryString(params, "Eid"));
  sec.Token = token;
  sec.Payload = payload;
  readRequestedIds(sec, params);
  // Done before the token's ids fill the gaps, so that the account follows the group the route
  // names, not the caller's group.
  if (IsNoUID(sec.ReqAcctId) && !IsNoUID(sec.ReqGid)) sec.ReqAcctId = AccTidOf(sec.ReqGid);

  // The token's own ids fill the gaps unless the request names another member.
  if (IsNoUID(sec.ReqMid) || sec.ReqMid == payload.Mid) {
    // With a token of g1 and m1, a route that names nothing gets m1, g1 and the account of g1. A
    // route that names only m2 keeps NoUID as its group, so m2 is not taken for a member of g1.
    if (IsNoUID(sec.ReqMid)) sec.ReqMid = payload.Mid;
    if (IsNoUID(sec.ReqAcctId)) sec.ReqAcctId = AccTidOf(payload.Gid);
    if (IsNoUID(sec.ReqGid)) sec.ReqGid = payload.Gid;
  }

  // The context goes into the journal with every change the request makes.
  sec.UserAgent = StoredRequestText(r.Header.Get("User-Agent"));
  sec.RemoteAddr = ClientAddress(r.RemoteAddr);
  sec.Host = StoredRequestText(FullHostFrom(r));
  sec.Locale = LocaleFromRequest(r);

  if (MemberOfPayload(payload).Deactivated) return {sec, ErrDeactivated};
  if (SharedBlocker().PayloadShouldBeBlocked(payload)) return {sec, ErrBlocked};
  // An empty check passes. A given one runs last and can rely on the ids being filled in.
  Error verdict = check ? check(r, sec) : Error();
  return {sec, verdict};
}

Result<Sec> ExtractAllSecWithoutControl(http::Request& r, const http::Params& params) {
  // Only the route's own check is left out: the token, cross-site, deactivation and blocking
  // refusals still apply.
  return ExtractSec(r, params, nullptr);
}

Result<com::Member> MemberAdmittedAtHead(const http::Request& r) {
  TokenPayload payload{"", "", ""};
  auto [token, tokenErr] = DecodeHeadToken(r, payload);
  if (tokenErr) return {NoBody(), WithPrefix("invalid Token. Error:", tokenErr)};
  if (IsCrossSiteAction(r) && TokenCameFromCookie(r, token)) return {NoBody(), ErrCrossSiteCookie};
  com::Member member = MemberOfPayload(payload);
  // Tested first, so that a token whose member the registry does not hold is reported as unknown.
  if (member.IsNoBody()) return {member, ErrUnknownMember};
  if (member.Deactivated) return {member, ErrDeactivated};
  if (SharedBlocker().PayloadShouldBeBlocked(payload)) return {member, ErrBlocked};
  return {member, Error()};
}

// ---- accessors of Sec that read the registry

AccTid Sec::ReqAccTid() const { return ReqAcctId; }

std::string Sec::ReqAccPrefix() const { return AccTidPrefix(ReqAcctId); }

GidMid Sec::ReqGidMid() const { return {ReqGid, ReqMid}; }

GidDid Sec::ReqGidDid() const { return {ReqGid, ReqDid}; }

GidDidMid Sec::ReqGidDidMid() const { return {ReqGid, ReqDid, ReqMid}; }

com::Member Sec::Member() const {
  // Looks up the member the route names, which may be someone other than the caller; PayloadMember
  // gives the caller.
  auto [member, err] = SharedAccountStorage().GetMember(ReqGidMid());
  if (err) return NoBody();
  return member;
}

com::Member Sec::PayloadMember() const { return MemberOfPayload(Payload); }

Result<com::Device> Sec::Device() const {
  auto [device, err] = SharedAccountStorage().GetDeviceOfGroup(ReqGidDid());
  if (err) return {NoDevice(), err};
  return {device, Error()};
}

com::Ensemble Sec::Ensemble() const {
  // The ensemble is found through the requested device's record; ReqEid is not used.
  auto [device, err] = Device();
  if (err) return NoEnsemble();
  auto [ensemble, ensembleErr] = SharedAccountStorage().GetEnsemble(device.Gid, device.Eid);
  if (ensembleErr) return NoEnsemble();
  return ensemble;
}

std::string Sec::Description() const {
  com::Ensemble ensemble = Ensemble();
  std::string line = ensemble.ExternalId + " - ";
  if (!ensemble.Name.empty()) line += ensemble.Name + " ";
  // The ids are those of the request while the email is the caller's, so the line shows who acts
  // on whom.
  line += ReqGid + "-" + ReqDid + "-" + ReqMid + " " + PayloadMember().Email.String();
  return line;
}

void LogRequestWithSec(http::Request& r, std::string_view title, const Sec& sec) {
  auto p = ReadRequestLineParts(r);
  std::string context;
  // The id is tested, not the error. The context stays empty unless both the device and its
  // ensemble have a real id.
  if (auto [device, err] = sec.Device(); !device.Did.empty() && !IsNoUID(device.Did)) {
    auto [ensemble, ensembleErr] = SharedAccountStorage().GetEnsemble(device.Gid, device.Eid);
    if (ensembleErr) ensemble = NoEnsemble();
    if (!ensemble.Eid.empty() && !IsNoUID(ensemble.Eid)) context = " " + ensemble.Name;
  }
  Log(title, p.clientAddress, p.member.ExternalId, p.payload.Gid, p.payload.Mid, context, "->", r.Method,
      p.fullUrl);
}

}  // namespace zelvoh::com
