// The route table of the player handler, in the order the routes are registered; each
// pre-flight registration comes just before its route.
#include <chrono>
#include <optional>
#include <string>

#include "channel/facts.h"
#include "channel/synthesis.h"
#include "com/core/ids.h"
#include "com/core/log.h"
#include "com/lists/tracks_storage.h"
#include "com/web/access_gates.h"
#include "com/web/mail.h"
#include "com/web/responders.h"
#include "com/web/route_rights.h"
#include "fleets/acknowledgements.h"
#include "fleets/appliance_installations.h"
#include "fleets/appreciations.h"
#include "fleets/canary_routes.h"
#include "fleets/command_runs.h"
#include "fleets/configuration.h"
#include "fleets/dependencies.h"
#include "fleets/handler.h"
#include "fleets/deactivation.h"
#include "fleets/hashmap_diff_reports.h"
#include "fleets/identification.h"
#include "fleets/player_reports.h"
#include "fleets/remote_control.h"
#include "fleets/route_bodies.h"
#include "fleets/shell_commands.h"
#include "fleets/shortcuts.h"
#include "programs/test_service.h"

namespace zelvoh::fleets {

using namespace zelvoh::com;

namespace {

// The group and member of the route's "Gid-Did-Mid".
RouteText GidOfGidDidMid() {
  // The text is parsed at each request, not at registration: what is returned is a function that
  // the guard calls with the request's own parameters.
  return [](const http::Request&, const http::Params& p) { return NewGidDidMidFromString(p.ByName("Gid-Did-Mid")).Gid; };
}
RouteText MidOfGidDidMid() {
  return [](const http::Request&, const http::Params& p) { return NewGidDidMidFromString(p.ByName("Gid-Did-Mid")).Mid; };
}

// Ignores the request and its parameters and gives the same answer to POST, PUT and DELETE, so it
// is registered without a guard.
void commentMedia(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  RespondMessage(w, r, "Not Implemented", 425);
}

}  // namespace

// Who may call each route of registerRoutes() below, on whose records.
constexpr com::RouteRight kFleetsRights[] = {
    {"POST", "/fleets/canary/report", Callers::Internal},
    {"OPTIONS", "/fleets/subscribe/:Gid-Did-Mid/:subs", Callers::Anyone},
    {"GET", "/fleets/subscribe/:Gid-Did-Mid/:subs", Callers::DeviceUsersOrRemoteControllers},
    {"POST", "/fleets/device/send/deactivation/:Gid-Did-Mid/:cancelable", Callers::RemoteControllers, Stores::Records},
    {"POST", "/fleets/device/activate/:Gid-Did-Mid", Callers::RemoteControllers, Stores::Records},
    {"POST", "/fleets/acknowledge/deactivation/:Gid-Did-Mid/:deactivate", Callers::MemberEditors, Stores::Records},
    {"GET", "/fleets/reachable", Callers::Anyone},
    {"GET", "/fleets/version", Callers::Anyone},
    {"OPTIONS", "/fleets/hello/:Gid-Did/speaking/:rts/:dateTime/:qsize", Callers::Anyone},
    {"POST", "/fleets/hello/:Gid-Did/speaking/:rts/:dateTime/:qsize", Callers::DeviceUsers},
    {"OPTIONS", "/fleets/playing/:Gid-Did/media/:catalog/:group/:mediaId", Callers::Anyone},
    {"POST", "/fleets/playing/:Gid-Did/media/:catalog/:group/:mediaId", Callers::DeviceUsers},
    {"OPTIONS", "/fleets/player/state/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/player/state/:Gid-Did", Callers::DeviceUsers},
    {"POST", "/fleets/rauc/update/installed/:Gid-Did-Mid/:Flavour", Callers::DeviceUsers},
    {"POST", "/fleets/shell/acknowledge/execution/:Gid-Did-Mid/:CallerToken", Callers::DeviceUsers, Stores::Records},
    {"POST", "/fleets/patch/acknowledge/shell/reception/:Gid-Did-Mid/:PatchType", Callers::DeviceUsers},
    {"POST", "/fleets/patch/acknowledge/shell/execution/:Gid-Did-Mid/:PatchType", Callers::DeviceUsers, Stores::Records},
    {"POST", "/fleets/appliance/installation/report/:Gid-Did-Mid/:Status", Callers::ActiveMember, Stores::Records},
    {"POST", "/fleets/appliance/installation/did/start/for/:Gid-Did-Mid", Callers::ActiveMember},
    {"OPTIONS", "/fleets/request/player/:Gid-Did/state", Callers::Anyone},
    {"POST", "/fleets/request/player/:Gid-Did/state", Callers::DeviceUsersOrRemoteControllers},
    {"OPTIONS", "/fleets/play/:Gid-Did", Callers::Anyone},
    {"OPTIONS", "/fleets/like/:Gid-Did-Mid/media/:ts/*relativePath", Callers::Anyone},
    {"POST", "/fleets/like/:Gid-Did-Mid/media/:ts/*relativePath", Callers::RemoteControllers},
    {"DELETE", "/fleets/like/:Gid-Did-Mid/media/:ts/*relativePath", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/dislike/:Gid-Did-Mid/media/:ts/*relativePath", Callers::Anyone},
    {"POST", "/fleets/dislike/:Gid-Did-Mid/media/:ts/*relativePath", Callers::RemoteControllers},
    {"DELETE", "/fleets/dislike/:Gid-Did-Mid/media/:ts/*relativePath", Callers::RemoteControllers},
    // Not offered: the body answers 425 to everybody.
    {"OPTIONS", "/fleets/comment/:Gid-Did-Mid/media/:ts/:parentCommentId/:commentId/*relativePath", Callers::Anyone},
    {"POST", "/fleets/comment/:Gid-Did-Mid/media/:ts/:parentCommentId/:commentId/*relativePath", Callers::Anyone},
    {"PUT", "/fleets/comment/:Gid-Did-Mid/media/:ts/:parentCommentId/:commentId/*relativePath", Callers::Anyone},
    {"DELETE", "/fleets/comment/:Gid-Did-Mid/media/:ts/:parentCommentId/:commentId/*relativePath", Callers::Anyone},
    {"POST", "/fleets/play/:Gid-Did", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/pause/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/pause/:Gid-Did", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/next/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/next/:Gid-Did", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/list/play/:Gid-Did/:Lid/:variant/*fromTrackRelativePath", Callers::Anyone},
    {"POST", "/fleets/list/play/:Gid-Did/:Lid/:variant/*fromTrackRelativePath", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/setVolume/:Gid-Did/:percentVolumeValue", Callers::Anyone},
    {"POST", "/fleets/setVolume/:Gid-Did/:percentVolumeValue", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/seek/:Gid-Did/:position", Callers::Anyone},
    {"POST", "/fleets/seek/:Gid-Did/:position", Callers::RemoteControllers},
    {"POST", "/fleets/shell/send/file/to/:Target", Callers::ActiveMember},
    {"POST", "/fleets/shell/send/cmd/to/:Target", Callers::ActiveMember},
    {"POST", "/fleets/apply/patch/:PatchType/to/:Target/:Interval", Callers::Internal},
    {"OPTIONS", "/fleets/run/commands/from/list/:Lid/:variant/in/:Gid-Did/:action/:quantity", Callers::Anyone},
    {"POST", "/fleets/run/commands/from/list/:Lid/:variant/in/:Gid-Did/:action/:quantity", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/run/commands/from/sequence/:SequenceName/:variant/in/:Gid-Did/:action/:quantity", Callers::Anyone},
    {"POST", "/fleets/run/commands/from/sequence/:SequenceName/:variant/in/:Gid-Did/:action/:quantity", Callers::RemoteControllers},
    {"POST", "/fleets/commands/send/:Target", Callers::ActiveMember},
    {"OPTIONS", "/fleets/useChannel/:Eid/:channel/:variant/:numberOfCommand", Callers::Anyone},
    {"POST", "/fleets/useChannel/:Eid/:channel/:variant/:numberOfCommand", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/configuration/for/:Gid-Did-Mid/:Cl/:name", Callers::Anyone},
    {"POST", "/fleets/configuration/for/:Gid-Did-Mid/:Cl/:name", Callers::DeviceUsersOrRemoteControllers},
    {"OPTIONS", "/fleets/send/:Gid-Did/:key", Callers::Anyone},
    {"POST", "/fleets/send/:Gid-Did/:key", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/synchronization/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/ask/synchronization/:Gid-Did", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/reload/configuration/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/ask/reload/configuration/:Gid-Did", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/open/url/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/ask/open/url/:Gid-Did", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/close/url/:Gid-Did/:WinId", Callers::Anyone},
    {"POST", "/fleets/ask/close/url/:Gid-Did/:WinId", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/purge/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/ask/purge/:Gid-Did", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/proof/:Gid-Did-Mid/:ProofSize", Callers::Anyone},
    {"POST", "/fleets/ask/proof/:Gid-Did-Mid/:ProofSize", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/auto/update/:Gid-Did-Mid", Callers::Anyone},
    {"POST", "/fleets/ask/auto/update/:Gid-Did-Mid", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/ask/proxies/update/:Gid-Did-Mid", Callers::Anyone},
    {"POST", "/fleets/ask/proxies/update/:Gid-Did-Mid", Callers::RemoteControllers},
    {"OPTIONS", "/fleets/relaunch/:Gid-Did", Callers::Anyone},
    {"POST", "/fleets/relaunch/:Gid-Did", Callers::RemoteControllers},
    {"POST", "/fleets/player/hashmap/diff/report/:Gid-Did-Mid/:LoopCounter", Callers::DeviceUsers},
    {"OPTIONS", "/fleets/program/parse", Callers::Anyone},
    {"POST", "/fleets/program/parse", Callers::PermissionHolders, Stores::Nothing, "canUseVirtualInstances"},
    {"OPTIONS", "/fleets/extract/lists/content", Callers::Anyone},
    {"POST", "/fleets/extract/lists/content", Callers::PermissionHolders, Stores::Nothing, "canUseVirtualInstances"},
    {"OPTIONS", "/fleets/create/virtual/instance", Callers::Anyone},
    {"POST", "/fleets/create/virtual/instance", Callers::PermissionHolders, Stores::Nothing, "canUseVirtualInstances"},
    {"OPTIONS", "/fleets/execute/virtual/instance/:Vid", Callers::Anyone},
    {"POST", "/fleets/execute/virtual/instance/:Vid", Callers::PermissionHolders, Stores::Nothing, "canUseVirtualInstances"},
    {"GET", "/s/:shortcutSegment", Callers::Anyone},
    {"POST", "/fleets/deliver/email", Callers::ActiveMember},
    {"POST", "/fleets/tracks/from/:Lid/send/to/:Layer/:Target", Callers::RemoteControllers},
    {"POST", "/fleets/identify/:Gid-Did-Mid", Callers::RemoteControllers},
    {"POST", "/fleets/i/confirm/identification/:Gid-Did-Mid", Callers::DeviceUsers},
    {"OPTIONS", "/fleets/metrics", Callers::Anyone},
    {"GET", "/fleets/metrics", Callers::Internal},
};

// The table has one row per method and path. A route added to registerRoutes() needs its row, and
// a second one for OPTIONS when it goes through withCors().
com::RouteRights Handler::Rights() { return kFleetsRights; }

// Puts the routes on the router, most of them wrapped in a guard and, where a large body is read,
// given a cap. The lambdas at the top adapt bodies of different signatures to the single
// GuardedBody shape, adding what the handler owns: senders, channels or its own pointer. They
// capture the handler's address, so it must not move and must outlive the router's use of them.
// Registration only stores these functions; what they read from the handler is read when a request
// comes.
void Handler::registerRoutes() {
  http::Router& rt = router;
  // A route that also answers the cross-origin pre-flight.
  auto withCors = [&rt](std::string_view method, std::string_view path, http::Handle handle,
                        std::optional<http::BodyRule> body = std::nullopt) {
    // A browser's pre-flight carries no credentials, so OPTIONS gets no guard; the guard stands on
    // the real method registered next. A route given no body rule passes nullopt and leaves the
    // choice to the router.
    rt.OPTIONS(path, AllowCors);
    rt.Handle(method, path, std::move(handle), body);
  };
  using Body = void (Handler::*)(http::ResponseWriter&, http::Request&, const http::Params&, const Sec&);
  // Turns a member function into a guarded body. The member pointer is kept by value, since the
  // parameter is gone once registration moves on.
  auto body = [this](Body b) -> GuardedBody {
    return [this, b](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
      (this->*b)(w, r, p, sec);
    };
  };
  // A body that sends to the players of a target, all at once and in the background.
  using SendingBody = void (*)(http::ResponseWriter&, http::Request&, const http::Params&, const Sec&,
                               const TargetSender&);
  // The sender is a small function made for each request, so bodies in other files can send to a
  // target without knowing the dispatchers.
  auto sending = [this](SendingBody b) -> GuardedBody {
    return [this, b](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
      b(w, r, p, sec, [this](const std::string& target, const Events& events) {
        // The empty list excludes no player and the zero interval asks for no spreading; these are
        // the two values that the spreading form below leaves to the body.
        dispatchers.SendEventsTo(target, {}, events, Nanoseconds(0));
      });
    };
  };
  // A body that sends to the players of a target but some, spread by an interval.
  using SpreadingBody = void (*)(http::ResponseWriter&, http::Request&, const http::Params&, const Sec&,
                                 const SpreadSender&);
  // Same idea as sending(), but the body chooses the players to leave out and the interval. The
  // two senders take different arguments, so a body passed to the wrong helper does not compile.
  auto spreading = [this](SpreadingBody b) -> GuardedBody {
    return [this, b](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
      b(w, r, p, sec,
        [this](const std::string& target, const GidDidStrings& excluded, const Events& events, Nanoseconds interval) {
          dispatchers.SendEventsTo(target, excluded, events, interval);
        });
    };
  };
  // A body that delivers to the players' channels.
  using DeliveringBody = void (*)(http::ResponseWriter&, http::Request&, const http::Params&, const Sec&,
                                  const channel::ChannelLookup&);
  // The channels are read through the handler at request time, so a body works with their current
  // state and not with one copied at registration.
  auto delivering = [this](DeliveringBody b) -> GuardedBody {
    return [this, b](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
      b(w, r, p, sec, channels);
    };
  };

  // WithBodyLimit() stands outside the guard so that the cap already holds if the guard reads the
  // body; BodyCap() declares the same number to the router, which can refuse on the declared
  // length alone. Change both together: here they are 64 << 10, or 65,536 bytes.
  rt.POST("/fleets/canary/report",
          WithBodyLimit(ReportBodyLimit, GuardedRoute(ControlTokenPresence, [this](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                                    const Sec& sec) {
            // canaryReport() gets the recording as a callback, so it needs no facts storage of its
            // own. The fact is about the anomaly's member and device, not about whoever posted the
            // report.
            canaryReport(w, r, p, sec, channel::SharedCanary(), channels, [](const channel::Anomaly& anomaly) {
              channel::Fact fact = channel::FactOf(anomaly.Member.Mid, anomaly.Member.Email,
                                                   {anomaly.Device.Gid, anomaly.Device.Did}, "relaunched");
              // No track is looked up here, so the object id is the literal "NoUID", while the
              // relaunch route further down names the last played track.
              fact.ObjectId = "NoUID";
              channel::SharedFactsStorage().StoreFact(std::move(fact));
            });
          })),
          BodyCap(ReportBodyLimit));
  // The subscription answers its pre-flight with AllowCorsForSSE instead of AllowCors, so the pair
  // is registered by hand and not through withCors().
  rt.OPTIONS("/fleets/subscribe/:Gid-Did-Mid/:subs", AllowCorsForSSE);
  rt.GET("/fleets/subscribe/:Gid-Did-Mid/:subs",
         [this](http::ResponseWriter& w, http::Request& r, const http::Params& p) { subscribe(w, r, p); });
  rt.POST("/fleets/device/send/deactivation/:Gid-Did-Mid/:cancelable",
          GuardedRoute(MemberCanRemoteControlDid, sendDeviceDeactivation));
  rt.POST("/fleets/device/activate/:Gid-Did-Mid", GuardedRoute(MemberCanRemoteControlDid, activateDevice));
  // The right is checked on the member named in the route: both functions read the same
  // Gid-Did-Mid text, and its device part is not handed to the guard.
  rt.POST("/fleets/acknowledge/deactivation/:Gid-Did-Mid/:deactivate",
          GuardedRoute(MemberCanEditMid(GidOfGidDidMid(), MidOfGidDidMid()), acknowledgeDeviceDeactivation));
  rt.GET("/fleets/reachable", ReachableHandler);
  rt.GET("/fleets/version", GetVersionHandler);
  // The hello's arrival is taken before its guard runs.
  withCors("POST", "/fleets/hello/:Gid-Did/speaking/:rts/:dateTime/:qsize",
           [this](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
             // The guard takes time of its own; a clock read inside the body would add it to the
             // hello's arrival.
             const TimePoint arrival = std::chrono::system_clock::now();
             // The guarded route is built anew for each request because its body holds this
             // request's arrival, and it is called at once with the trailing arguments.
             GuardedRoute(MemberIsAuthorizedToUseDid,
                          [this, arrival](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                          const Sec& sec) { hello(w, r, p, sec, arrival, *runtime, channels); })(w, r, p);
           });
  // Playing reports and the player state below are told by the device's side, so both ask for the
  // right to use the device, not to control it.
  withCors("POST", "/fleets/playing/:Gid-Did/media/:catalog/:group/:mediaId",
           WithBodyLimit(ReportBodyLimit, GuardedRoute(MemberIsAuthorizedToUseDid, delivering(playing))),
           BodyCap(ReportBodyLimit));
  withCors("POST", "/fleets/player/state/:Gid-Did",
           WithBodyLimit(ReportBodyLimit, GuardedRoute(MemberIsAuthorizedToUseDid, delivering(playerState))),
           BodyCap(ReportBodyLimit));
  rt.POST("/fleets/rauc/update/installed/:Gid-Did-Mid/:Flavour",
          GuardedRoute(MemberIsAuthorizedToUseDid, raucUpdateInstalled));
  // The guard is named twice, around the body and in the route's body rule, and the two must stay
  // the same. The cap is 8 << 20, or 8,388,608 bytes, against 65,536 for the reports above, since
  // a script comes back with its outputs.
  rt.POST("/fleets/shell/acknowledge/execution/:Gid-Did-Mid/:CallerToken",
          WithBodyLimit(AcknowledgementBodyLimit, GuardedRoute(MemberIsAuthorizedToUseDid, acknowledgeShellExecution)),
          GatedAtHead(MemberIsAuthorizedToUseDid, BodyCap(AcknowledgementBodyLimit)));
  rt.POST("/fleets/patch/acknowledge/shell/reception/:Gid-Did-Mid/:PatchType",
          WithBodyLimit(AcknowledgementBodyLimit,
                        GuardedRoute(MemberIsAuthorizedToUseDid, acknowledgeShellPatchReception)),
          GatedAtHead(MemberIsAuthorizedToUseDid, BodyCap(AcknowledgementBodyLimit)));
  // Unlike the reception route above, this one is marked Stores::Records in the rights table; the
  // guard and the cap are the same.
  rt.POST("/fleets/patch/acknowledge/shell/execution/:Gid-Did-Mid/:PatchType",
          WithBodyLimit(AcknowledgementBodyLimit,
                        GuardedRoute(MemberIsAuthorizedToUseDid, acknowledgeShellPatchApplication)),
          GatedAtHead(MemberIsAuthorizedToUseDid, BodyCap(AcknowledgementBodyLimit)));
  // An archive comes in this form, hence the cap of 32 << 20, or 33,554,432 bytes. The guard asks
  // for an active member and not for a right over the device named in the route.
  rt.POST("/fleets/appliance/installation/report/:Gid-Did-Mid/:Status",
          GuardedRoute(MemberIsActive, collectApplianceInstallationReport),
          GatedAtHead(MemberIsActive, BodyCap(FileFormBodyLimit)));
  rt.POST("/fleets/appliance/installation/did/start/for/:Gid-Did-Mid",
          GuardedRoute(MemberIsActive, applianceInstallationDidStart));
  // Either right is enough here, remote control or use of the device, where the reports above take
  // only the second.
  withCors("POST", "/fleets/request/player/:Gid-Did/state",
           GuardedRoute(MemberCanRemoteControlOrUseDid, delivering(requestPlayerState)));
  {
    // Both methods read the track's lines in the body.
    const std::string like = "/fleets/like/:Gid-Did-Mid/media/:ts/*relativePath";
    // The same function serves POST and DELETE on this path, so the request's method is what tells
    // the two apart.
    withCors("POST", like, GuardedRoute(MemberCanRemoteControlDid, likeMedia), BodyCap(ReportBodyLimit));
    // DELETE goes to Handle() directly: withCors() has already registered OPTIONS for this path,
    // and calling it again would register that twice. The cap is declared for each method, so it
    // is repeated here.
    rt.Handle("DELETE", like, GuardedRoute(MemberCanRemoteControlDid, likeMedia), BodyCap(ReportBodyLimit));
    const std::string dislike = "/fleets/dislike/:Gid-Did-Mid/media/:ts/*relativePath";
    withCors("POST", dislike, GuardedRoute(MemberCanRemoteControlDid, dislikeMedia), BodyCap(ReportBodyLimit));
    rt.Handle("DELETE", dislike, GuardedRoute(MemberCanRemoteControlDid, dislikeMedia), BodyCap(ReportBodyLimit));
    const std::string comment = "/fleets/comment/:Gid-Did-Mid/media/:ts/:parentCommentId/:commentId/*relativePath";
    withCors("POST", comment, commentMedia);
    rt.PUT(comment, commentMedia);
    rt.DELETE(comment, commentMedia);
  }
  // The playback routes share one shape: the guard checks remote control of the addressed device,
  // and the body then widens the command to the other players of the site where that applies.
  withCors("POST", "/fleets/play/:Gid-Did", GuardedRoute(MemberCanRemoteControlDid, delivering(play)));
  withCors("POST", "/fleets/pause/:Gid-Did", GuardedRoute(MemberCanRemoteControlDid, delivering(pause)));
  withCors("POST", "/fleets/next/:Gid-Did", GuardedRoute(MemberCanRemoteControlDid, delivering(next)));
  // The last segment starts with a star and takes the rest of the path, so a track path with
  // folders in it arrives as one parameter.
  withCors("POST", "/fleets/list/play/:Gid-Did/:Lid/:variant/*fromTrackRelativePath",
           GuardedRoute(MemberCanRemoteControlDid, delivering(playTracksFromList)));
  withCors("POST", "/fleets/setVolume/:Gid-Did/:percentVolumeValue",
           GuardedRoute(MemberCanRemoteControlDid, delivering(setVolume)));
  withCors("POST", "/fleets/seek/:Gid-Did/:position",
           GuardedRoute(MemberCanRemoteControlDid, delivering(seekPosition)));
  // The script comes as a file in a form, hence the 32 MiB cap. The command route below takes the
  // script as the body itself and is held to 1 << 20, or 1,048,576 bytes.
  rt.POST("/fleets/shell/send/file/to/:Target", GuardedRoute(ControlTokenPresence, spreading(sendShellFile)),
          GatedAtHead(ControlTokenPresence, BodyCap(FileFormBodyLimit)));
  rt.POST("/fleets/shell/send/cmd/to/:Target", GuardedRoute(ControlTokenPresence, spreading(sendShellCommand)),
          BodyCap(ScriptBodyLimit));
  // The interval is part of the route, and the spreading sender is the one that lets a body pass
  // an interval on.
  rt.POST("/fleets/apply/patch/:PatchType/to/:Target/:Interval",
          GuardedRoute(ControlPayloadMemberIsInternal, spreading(applyPatch)));
  // The run needs the dispatchers themselves and not a sender, so none of the helpers above fits
  // and the lambda is written out.
  withCors("POST", "/fleets/run/commands/from/list/:Lid/:variant/in/:Gid-Did/:action/:quantity",
           GuardedRoute(MemberCanRemoteControlDid, [this](http::ResponseWriter& w, http::Request& r,
                                                          const http::Params& p, const Sec& sec) {
             runCommandsFromList(w, r, p, sec, dispatchers);
           }));
  withCors("POST", "/fleets/run/commands/from/sequence/:SequenceName/:variant/in/:Gid-Did/:action/:quantity",
           GuardedRoute(MemberCanRemoteControlDid, [this](http::ResponseWriter& w, http::Request& r,
                                                          const http::Params& p, const Sec& sec) {
             // The runtime is dereferenced when the request comes. createRuntime() is called
             // further down, so a reference taken here at registration would be too early.
             runCommandsFromSequence(w, r, p, sec, *runtime, dispatchers);
           }));
  rt.POST("/fleets/commands/send/:Target", GuardedRoute(ControlTokenPresence, spreading(sendCommands)),
          BodyCap(ScriptBodyLimit));
  // The arrival is taken before the guard runs.
  withCors("POST", "/fleets/useChannel/:Eid/:channel/:variant/:numberOfCommand",
           [this](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
             // Same arrangement as for the hello: one clock reading before the guard, passed by
             // value to a guarded route built for this request alone.
             const TimePoint arrival = std::chrono::system_clock::now();
             GuardedRoute(MemberCanRemoteControlDid,
                          [this, arrival](http::ResponseWriter& w, http::Request& r, const http::Params& p,
                                          const Sec& sec) {
                            useChannel(w, r, p, sec, arrival, *runtime, dispatchers, channels);
                          })(w, r, p);
           });
  withCors("POST", "/fleets/configuration/for/:Gid-Did-Mid/:Cl/:name",
           GuardedRoute(MemberCanRemoteControlOrUseDid, clientsConfiguration));
  // These bodies are member functions of Handler, so they go through body() and reach its state
  // directly, without being handed a sender or a lookup.
  withCors("POST", "/fleets/send/:Gid-Did/:key", GuardedRoute(MemberCanRemoteControlDid, body(&Handler::sendInfos)),
           BodyCap(ReportBodyLimit));
  withCors("POST", "/fleets/ask/synchronization/:Gid-Did", GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askSynchronization)));
  withCors("POST", "/fleets/ask/reload/configuration/:Gid-Did",
           GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askReloadConfiguration)));
  withCors("POST", "/fleets/ask/open/url/:Gid-Did", GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askOpenURL)),
           BodyCap(ReportBodyLimit));
  withCors("POST", "/fleets/ask/close/url/:Gid-Did/:WinId", GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askCloseURL)));
  // A list of paths can be long, so the cap is 1 << 20 bytes, sixteen times the 64 << 10 of the
  // open-url route above.
  withCors("POST", "/fleets/ask/purge/:Gid-Did", GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askPurge)),
           BodyCap(PathListBodyLimit));
  withCors("POST", "/fleets/ask/proof/:Gid-Did-Mid/:ProofSize", GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askForProof)));
  withCors("POST", "/fleets/ask/auto/update/:Gid-Did-Mid", GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askForAutoUpdate)));
  withCors("POST", "/fleets/ask/proxies/update/:Gid-Did-Mid",
           GuardedRoute(MemberCanRemoteControlDid, body(&Handler::askForProxiesServerUpdate)),
           BodyCap(ReportBodyLimit));
  withCors("POST", "/fleets/relaunch/:Gid-Did",
           GuardedRoute(MemberCanRemoteControlDid, [this](http::ResponseWriter& w, http::Request& r,
                                                          const http::Params& p, const Sec& sec) {
             // relaunch() gets the recording as a callback that takes the request's Sec; the
             // member and the device of the fact are both read from it.
             relaunch(w, r, p, sec, channels, [](const Sec& s) {
               // The fact names the device's last played track.
               const Member member = s.Member();
               channel::Fact fact = channel::FactOf(member.Mid, member.Email, {s.ReqGid, s.ReqDid}, "relaunched");
               auto synthesis = SynthesisOfDevice({s.ReqGid, s.ReqDid});
               // A null synthesis and a history without a front both end as nullopt; the fact is
               // then stored without a track instead of not at all.
               if (auto last = synthesis ? synthesis->HistoryFront() : std::nullopt) {
                 // The history gives only the id here; the access and the two lines come from the
                 // tracks storage, as it holds them at the time of the relaunch.
                 const com::Track track = com::SharedTracksStorage().TrackWith(last->UID);
                 fact.ObjectId = last->UID;
                 fact.Access = track.Access;
                 fact.Line1 = track.Line1;
                 fact.Line2 = track.Line2;
               }
               channel::SharedFactsStorage().StoreFact(std::move(fact));
             });
           }));
  // Only a member who uses the device may make its installation synchronise and have
  // its report mailed.
  rt.POST("/fleets/player/hashmap/diff/report/:Gid-Did-Mid/:LoopCounter",
          GuardedRoute(MemberIsAuthorizedToUseDid, delivering(collectHashMapDiffReports)),
          GatedAtHead(MemberIsAuthorizedToUseDid, BodyCap(HashDiffReportBodyLimit)));
  using TestBody = void (programs::TestService::*)(http::ResponseWriter&, http::Request&, const http::Params&,
                                                    const Sec&);
  // Like body(), but for member functions of the test service. The service is dereferenced at each
  // request, so it must exist by the first one and not yet at registration.
  auto testing = [this](TestBody b) -> GuardedBody {
    return [this, b](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
      ((*testService).*b)(w, r, p, sec);
    };
  };
  withCors("POST", "/fleets/program/parse",
           GuardedRoute(ControlProgramPrivileges, testing(&programs::TestService::parseProgram)),
           BodyCap(ProgramBodyLimit));
  withCors("POST", "/fleets/extract/lists/content",
           GuardedRoute(ControlProgramPrivileges, testing(&programs::TestService::extractListsContent)),
           BodyCap(ProgramBodyLimit));
  withCors("POST", "/fleets/create/virtual/instance",
           GuardedRoute(ControlProgramPrivileges, testing(&programs::TestService::createAVirtualInstance)),
           BodyCap(ProgramBodyLimit));
  // The body here is a run's context and not a program's files, so the small cap is enough: 65,536
  // bytes instead of the 1,048,576 of the three routes above.
  withCors("POST", "/fleets/execute/virtual/instance/:Vid",
           GuardedRoute(ControlProgramPrivileges, testing(&programs::TestService::executeVirtualInstance)),
           BodyCap(ReportBodyLimit));
  // Routes that use the runtime are registered before this call, which works because they read it
  // only when a request comes. It must still happen before the first request is served.
  createRuntime();
  // Short links are open to anyone, so the function is registered as a plain handle, with no guard
  // and no Sec.
  rt.GET("/s/:shortcutSegment", resolveShortCut);
  rt.POST("/fleets/deliver/email", GuardedRoute(ControlTokenPresence, sendMail), BodyCap(MaxFormMessageBody));
  // The right is checked against the players that the Target text names, not against a single
  // device of the route. The cap stands outside the guard, as for the reports above.
  rt.POST("/fleets/tracks/from/:Lid/send/to/:Layer/:Target",
          WithBodyLimit(SelectionBodyLimit, GuardedRoute(MemberCanSendCommandToTarget(RouteParam("Target"), true),
                                                         sending(sendTracksToTarget))),
          BodyCap(SelectionBodyLimit));
  // Here the target is the Gid-Did-Mid text itself. The guard's second argument differs from the
  // one above, so the two guards are not interchangeable.
  rt.POST("/fleets/identify/:Gid-Did-Mid",
          GuardedRoute(MemberCanSendCommandToTarget(RouteParam("Gid-Did-Mid"), false), sending(identify)));
  // The confirmation comes from the device's side, so the guard asks for the right to use the
  // device, while the request above is checked as a command to a target.
  rt.POST("/fleets/i/confirm/identification/:Gid-Did-Mid",
          GuardedRoute(MemberIsAuthorizedToUseDid, sending(confirmIdentification)), BodyCap(MaxFormMessageBody));
  // withCors() opens only the pre-flight to anyone; the metrics themselves stay behind the guard
  // for internal members.
  withCors("GET", "/fleets/metrics", GuardedRoute(ControlPayloadMemberIsInternal, getMetrics));
}

}  // namespace zelvoh::fleets
