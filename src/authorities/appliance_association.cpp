// The association of an installed appliance: its first start posts the site's code from
// its configuration archive; the member of that site is found, the device that plays
// the appliance's actor in one of the member's sites is found, and the member is signed
// in on it.
#include <functional>
#include <string>

#include "authorities/appliance_association.h"
#include "authorities/handler.h"
#include "authorities/request_body.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/lists/universe.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "http/work_pool.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

void JsonFields(JsonIo& io, association& v) {
  io("hashPrefix", v.HashPrefix);
  io("externalId", v.ExternalId);
  io("hash", v.Hash);
  io("aid", v.Aid);
}

void JsonFields(JsonIo& io, associated& v) {
  io("did", v.Did);
  io("gid", v.Gid);
  io("eid", v.Eid);
  io("mid", v.Mid);
  io("token", v.Token);
}

namespace {

// The length of the prefix a code is made with: shorter prefixes would reach every
// account that begins with them.
constexpr size_t AssociationPrefixLength = 5;

// Whether the requester may associate the appliance of a member's site: any site for an
// internal member; its own site without "canBeAssociated"; with it, the sites of its own
// account and universe. The universe is read once, before the registry's search.
std::function<bool(const Member&)> ReachableBy(const Member& requester) {
  if (requester.IsInternal) return [](const Member&) { return true; };
  JsonList<Gid> universe;
  if (requester.CanBeAssociated) universe = requester.Universe().Groups;
  return [requester, universe = std::move(universe)](const Member& m) {
    if (m.Gid == requester.Gid && m.Mid == requester.Mid) return true;
    return requester.CanBeAssociated && (AccTidOf(m.Gid) == AccTidOf(requester.Gid) || universe.Contains(m.Gid));
  };
}

// The member of the site among those the requester may reach: its group begins with the
// prefix and its external id is the site's. Among several, the smallest group and member
// ids, so that the choice does not depend on the registry's order. An empty external id
// names no site.
Result<Member> SiteMember(const std::string& prefix, const std::string& filteredExternalId,
                          const std::function<bool(const Member&)>& reachable) {
  if (prefix.size() < AssociationPrefixLength || filteredExternalId.empty()) return {NoBody(), Error("not found")};
  auto [member, err] = SharedAccountStorage().SearchMemberInGroupsWithPrefix(prefix, [&](const Member& m) {
    return FilteredString(m.ExternalId) == filteredExternalId && reachable(m);
  });
  if (err) return {NoBody(), err};
  return {member, Error()};
}

// The site of the member that maps the actor: the site whose external id is the one sent
// comes first, then the smallest site id.
struct ActorDevice {
  Eid EidValue = NoUID;
  Did DidValue = NoUID;
};
ActorDevice DeviceOfActor(const Member& member, const Aid& actor, const std::string& filteredExternalId) {
  ActorDevice best;
  bool bestMatchesSite = false;
  for (const auto& ensemble : SharedAccountStorage().SearchEnsemblesAdministratedBy(member)) {
    auto mapped = ensemble.DidByActor.find(actor);
    if (mapped == ensemble.DidByActor.end()) continue;
    const bool matchesSite = FilteredString(ensemble.ExternalId) == filteredExternalId;
    const bool better = IsNoUID(best.EidValue) || (matchesSite && !bestMatchesSite) ||
                        (matchesSite == bestMatchesSite && ensemble.Eid < best.EidValue);
    if (!better) continue;
    best = ActorDevice{ensemble.Eid, mapped->second};
    bestMatchesSite = matchesSite;
  }
  return best;
}

}  // namespace

void Handler::associate(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  const std::optional<association> asked = DecodedBody<association>(w, r, BodyRefusal::JsonError);
  if (!asked) return;
  const association& body = *asked;
  const std::string filteredExternalId = FilteredString(body.ExternalId);

  const Member requester = sec.PayloadMember();
  if (!requester.CanBeAssociated && FilteredString(requester.ExternalId) != filteredExternalId) {
    RespondMessage(w, r, "Only members with CanBeAssociated == true can be associated ", 403);
    return;
  }

  // The code has three characters: its checks are counted per requester and address.
  const std::string attempt =
      AttemptLimiter::Key(requester.GidMid().String(), ClientAddress(r.RemoteAddr));
  if (RefusedWhileLockedOut(limiter_, w, r, attempt)) return;
  const std::string code = HashCRC32Alphabet32UPShort(body.HashPrefix, body.ExternalId);
  // The code follows from public inputs: a right code is no success yet, and only a whole
  // association forgets the requester's failures.
  if (!SecretsEqual(body.Hash, code)) {
    limiter_.Failed(attempt);
    RespondMessage(w, r, "Hash:" + body.Hash + " is not valid for \"" + body.ExternalId + "\"", 406);
    return;
  }

  // The sign-in and the flag below write records: not on an I/O thread.
  http::RunOn(applianceWork_, w, r, [this, &w, &r, params, body, filteredExternalId, requester, attempt] {
    // A site member the requester may not reach is as unknown as a wrong id. The code was
    // right: a miss guessed nothing, and it is not counted, so that whether it was the
    // rule or a missing site cannot be told from the lock-out either.
    auto [member, missing] = SiteMember(body.HashPrefix, filteredExternalId, ReachableBy(requester));
    if (missing) {
      RespondMessage(w, r, "Member with externalId:" + body.ExternalId + "not found", 404);
      return;
    }
    const ActorDevice found = DeviceOfActor(member, body.Aid, filteredExternalId);
    if (IsNoUID(found.EidValue) || IsNoUID(found.DidValue)) {
      RespondMessage(w, r, "Invalid ensemble or device with the matching Aid has not been found", 404);
      return;
    }

    std::string locale = params.ByName("Locale");
    if (locale.empty()) locale = LocaleFromRequest(r);
    auto [response, signInErr] = _onConnectionSuccess(w, r, member.Gid, member.Mid, locale,
                                                      r.Header.Get("User-Agent"), ClientAddress(r.RemoteAddr),
                                                      FullHostFrom(r));
    if (signInErr) {
      RespondErrorAsAMessage(w, r, signInErr, 403);
      return;
    }

    // Only the flag is written, over what the sign-in stored.
    AccountsDataStorage& registry = SharedAccountStorage();
    auto [signedIn, gone] = registry.GetMember(member.GidMid());
    if (gone) {
      RespondErrorAsAMessage(w, r, gone, 417);
      return;
    }
    if (!signedIn.HasBeenAssociated) {
      auto associatedFlag = [](Member& stored) { stored.HasBeenAssociated = true; };
      if (Error err = registry.UpdateMember(member.GidMid(), associatedFlag, DurableCoder)) {
        RespondErrorAsAMessage(w, r, WithPrefix("Member commit did fail: ", err), 417);
        return;
      }
    }
    limiter_.Succeeded(attempt);
    RespondJsonEncodedObject(w, r, associated{found.DidValue, member.Gid, found.EidValue, member.Mid, response.Token},
                             200);
  });
}

}  // namespace zelvoh::authorities
