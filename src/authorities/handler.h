#pragma once
// The administration API: the HTTP handler of everything under "/authorities". Members
// sign in here and get their tokens; accounts, groups, ensembles, devices, members and
// universes are edited here; fleet snapshots are collected here. Every answer is marked
// not cacheable and carries the cross-origin headers of a trusted origin, the router's
// own answers (redirections, 405, pre-flights, 404) included. The route table is filled
// once and never changes; every body works on the process-wide stores.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "authorities/attempt_limiter.h"
#include "authorities/snapshots.h"
#include "com/accounts/contact.h"
#include "com/core/clock.h"
#include "com/core/csv.h"
#include "com/core/error.h"
#include "com/core/sec.h"
#include "com/web/central_client.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "com/web/route_rights.h"
#include "http/router.h"
#include "http/work_pool.h"

namespace zelvoh::com {
struct Member;
}

namespace zelvoh::authorities {

class Handler {
 public:
  // The clock dates tokens, cookies, the expiry of credentials and the attempt limits;
  // the resolver checks the mail domains of member addresses.
  explicit Handler(const com::Clock& clock = com::RealClock(),
                   const com::MxResolver& resolver = com::SystemMxResolver());
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The headers of every answer of the API, set before the router runs: no-cache, and the
  // cross-origin headers of a qualifying origin.
  static void WriteEntryHeaders(http::ResponseWriter& w, http::Request& r);

  const http::Router& Router() const { return router; }
  // Who may call each route the router registers (com/web/route_rights.h).
  static com::RouteRights Rights();
  // The failed secret checks of this handler's routes, by member and client address.
  AttemptLimiter& Limiter() { return limiter_; }

  // ---- member sessions (handler_connection.cpp)

  // Sign-in with a member's key: POST "/authorities/connect".
  void connect(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  // Sign-in from ciphered credentials: POST "/authorities/auto-connect/:Replace".
  void autoConnect(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  // Sign-out: DELETE "/authorities/connect".
  void disconnect(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  // A new token for the token's member: PUT "/authorities/refresh".
  void refresh(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  // The token's context and member, when they match the ciphered credentials of the path.
  void reflect(http::ResponseWriter& w, http::Request& r, const http::Params& params);

  // Issues the member's token and answers it (200), or answers the failure (403).
  void onConnectionSuccess(http::ResponseWriter& w, http::Request& r, const com::Gid& gid, const com::Mid& mid,
                           const std::string& locale, const std::string& userAgent, const std::string& remoteAddr,
                           const std::string& host);
  // Issues the member's token without answering: records the sign-in (activity,
  // identification, "DidConnect") and sets the token cookie on the answer. A member the
  // registry does not hold gets no token.
  Result<com::TokenResponse> _onConnectionSuccess(http::ResponseWriter& w, http::Request& r, const com::Gid& gid,
                                                  const com::Mid& mid, const std::string& locale,
                                                  const std::string& userAgent, const std::string& remoteAddr,
                                                  const std::string& host);

  // ---- member reads and edits (member_edits.cpp)

  void readMember(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  // Reads the body's member, then guards on it (the route's segment is not read).
  void updateMember(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void deleteMember(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void moveMemberToGroup(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void cloneMember(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void curriculum(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void getMemberIdentificationData(http::ResponseWriter& w, http::Request& r, const http::Params& params);

  // ---- account, group, ensemble and device edits, blocking filter (record_edits.cpp)

  void updateAccount(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void upsertFilter(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void createGroup(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void updateGroup(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void updateEnsemble(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void updateDevice(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void resetPatchOnDevice(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                          const com::Sec& sec);

  // ---- member preferences (preferences_routes.cpp)

  void getMemberPreferences(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                            const com::Sec& sec);
  void getMemberPreference(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                           const com::Sec& sec);
  void upsertMemberPreferenceKey(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                 const com::Sec& sec);
  void deleteMemberPreferenceKey(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                 const com::Sec& sec);

  // ---- auto-connection link mailing (link_mailing.cpp)

  void sendAutoConnectionLinkByEmail(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void batchAutoConnectionLinkByEmailFromEmails(http::ResponseWriter& w, http::Request& r,
                                                const http::Params& params, const com::Sec& sec);
  void batchAutoConnectionLinksByEmailFromMidS(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                               const com::Sec& sec);
  void batchAutoConnectionLinkByEmailFromUniverse(http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& params, const com::Sec& sec);

  // ---- appliances (appliance_archive.cpp, appliance_association.cpp)

  // The configuration archive of an appliance: GET
  // "/authorities/appliance/autoconfig/:Gid-Did-Mid/:Locale/:Network/*Timezone". Checks
  // the route's values, then its gate, then builds the archive on the appliance pool.
  void serveApplianceAutoConfig(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void getApplianceAutoConfigFiles(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                   const com::Sec& sec);
  // An installed appliance signs its member in by its site's code: POST
  // "/authorities/associate/:Locale".
  void associate(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);

  // ---- service map, clock, fresh ids and keys, universes (service_map_routes.cpp)

  void getMap(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void time(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void newUids(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void newKeys(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void upsertUniverse(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);

  // ---- fleet snapshots (snapshot_routes.cpp)

  // A collection computed now, as a CSV or JSON file: GET "/authorities/snapshot/for/:Target".
  void getSnapshotForTargets(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                             const com::Sec& sec);
  // One stored collection per snapshot preset: POST "/authorities/compute/snapshots/for/presets".
  void computeSnapshots(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  // Per preset target, the addresses seen over the days.
  void getIpAnalysisForPresets(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                               const com::Sec& sec);
  // Per preset target, the device states over the days.
  void snapshotsTimeSeriesForPresets(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                     const com::Sec& sec);
  // The association-code and sticker sheets (code_exports.cpp).
  void getAssociatedCSVCodePin(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                               const com::Sec& sec);
  void getStickersCSVCodePin(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                             const com::Sec& sec);

  // ---- account templates (templates.cpp)

  void loadAccountTemplate(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec);
  void createAccountFromConfiguredTemplate(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                           const com::Sec& sec);

 private:
  void registerRoutes();
  // A new token for the member, issued now; empty once the failed step ("Encoding issue"
  // or "Encryption issue") is answered with 403.
  std::optional<com::Token> tokenOrRefusal(http::ResponseWriter& w, http::Request& r, const com::GidMid& gidMid);
  // The sign-out's body, on the sign-in pool.
  void disconnectNow(http::ResponseWriter& w, http::Request& r, const http::Params& params);
  void updateMemberAs(http::ResponseWriter& w, http::Request& r, const com::Sec& sec, const com::Member& asked);
  // The stored collections of every snapshot preset read back over the route's days;
  // each preset target's series of that kind, a later preset replacing an earlier one.
  void collectPresetSeries(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                           SeriesKind kind);
  // A code or sticker sheet of the route's target and hash prefix, named
  // "<fileKind>-<target>.csv".
  using CodeSheetRows = com::CSVRows (*)(std::string_view target, std::string_view hashPrefix);
  void respondCodeSheet(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                        const std::string& fileKind, CodeSheetRows rows);
  // Mails each member its link, in the registry's order (account, then member id).
  void _sendBatchAutoConnectionLinkByEmail(http::ResponseWriter& w, http::Request& r, com::Members chosen,
                                           const std::string& locale);

  // A slot for one more member update whose new address is being checked by the
  // requester ("gid-mid"), released when the returned handle goes; nullptr when the
  // requester has MaxLookupsPerRequester in flight already.
  std::shared_ptr<void> takeLookupSlot(const std::string& requester);

  const com::Clock& clock_;
  // The mail exchangers' answers, remembered, so that repeated addresses at a silent
  // domain do not each wait for it.
  com::CachingMxResolver cachedResolver_;
  const com::MxResolver& resolver_;
  // One requester's look-ups may hold this many threads of the waiting pool, never all.
  static constexpr int MaxLookupsPerRequester = 2;
  std::mutex lookupsMu_;
  std::map<std::string, int> lookupsInFlight_;
  AttemptLimiter limiter_;
  // Held from reading a member's key to storing its replacement, so that ciphered
  // credentials serve one sign-in even when two arrive together.
  std::mutex keyRotation_;
  http::Router router;
  // Work that waits on the network (mail exchangers, mail servers) runs here, never on
  // an I/O thread.
  http::WorkPool waitingWork_{"authorities mail work", 4, 256};
  // The activations and deactivations a member update leaves behind; the handler's end
  // waits for them.
  http::WorkPool backgroundWork_{"authorities member activation", 1, 1024};
  // Batch files are stored, run and rewritten here, never on the I/O thread that read
  // the request; last, so that it stops first.
  http::WorkPool batchWork_{"batch files", 2, 16};
  // Sign-ins and sign-outs write the journal, the member's identification and its new
  // key; last too.
  http::WorkPool signIns_{"sign-ins", 4, 128};
  // Replacements of the blocking filter write its file durably, one at a time.
  http::WorkPool filterWrites_{"blocking filter", 1, 16};
  // Appliance archives copy records and wait for a group's network script, associations
  // sign in and write records; last too.
  http::WorkPool applianceWork_{"appliance archives", 2, 16};
  // The readers of stored snapshots, one beside each series request; they outlive the
  // requests that wait for them.
  http::WorkPool snapshotReaders_{"snapshot series readers", 2, 16};
  // Collections walk every member and read proofs; series read many files. Last of all,
  // so that it stops before its readers.
  http::WorkPool snapshotWork_{"fleet snapshots", 2, 16};
};

std::shared_ptr<Handler> NewHandler(const com::Clock& clock = com::RealClock(),
                                    const com::MxResolver& resolver = com::SystemMxResolver());

}  // namespace zelvoh::authorities
