/*
 * Ranks tracks by the likes and dislikes gathered from the devices a pattern selects, and lists
 * the sign-in activities of members. The ranking goes from route text to patterns and a number,
 * then to one sum per track over the devices' syntheses, then to two JSON lists for the template;
 * a bad input ends it early with a refusal page. A viewer who is not internal gets only the groups
 * of its universe, both in the ranking and in the activities. The pool wrapper runs the same
 * handler as a task instead of calling it directly.
 */
#include "pages/statistics.h"

#include <unordered_map>

#include "channel/facts.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/synthesis.h"
#include "com/core/locale.h"
#include "com/core/times.h"
#include "com/lists/tracks_storage.h"
#include "com/lists/universe.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/templates.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

constexpr std::string_view kTryAgain = "Try again :-)";

// One entry per track uid, created by the map's operator[] at its first use, so the zero defaults
// are the starting sums. Played is set by the play counters alone, which lets a track that was
// only liked, disliked or skipped be told apart and dropped.
struct TrackSums {
  int64_t Plays = 0;
  int64_t Likes = 0;
  int64_t Dislikes = 0;
  int64_t Skips = 0;
  bool Played = false;
};

void ShowRefusal(http::ResponseWriter& w, http::Request& r, const Sec& sec, const std::string& title,
                 const std::string& subtitle) {
  ShowContextMessage(w, r, 412, sec, sec.Locale, title, subtitle, std::string(kTryAgain));
}

}  // namespace

// With one device counting A:3 and liking B:4, and a second counting A:2 and liking A:1, the sums
// are A with 5 plays and 1 like, B with 4 likes and no play: A goes to the ranking, B does not.
std::pair<StatTracks, StatTracks> TopLikesDislikes(const Regexps& patterns, const Member& viewer, int64_t quantity) {
  const bool everyGroup = viewer.IsInternal;
  const Universe universe = everyGroup ? Universe() : viewer.Universe();
  std::unordered_map<std::string, TrackSums> sums;
  auto add = [&sums](const Occurrences& counts, int64_t TrackSums::*field) {
    for (const auto& [uid, n] : counts) sums[uid].*field += n;
  };
  for (const auto& device : SharedAccountStorage().GetAllDevices()) {
    // For a viewer who is not internal the universe decides; for an internal one it is an empty
    // placeholder that this test never reads.
    if (!everyGroup && !universe.Groups.Contains(device.Gid)) continue;
    if (!patterns.MatchString(device.GidDidMidString())) continue;
    auto synthesis = channel::SharedFactsStorage().SynthesisFor(GidDid{device.Gid, device.Did}, SynthesisDepth,
                                                                SynthesisMaxHistorySize, false);
    if (!synthesis) continue;
    for (const auto& [uid, n] : synthesis->Counters) {
      TrackSums& s = sums[uid];
      s.Plays += n;
      s.Played = true;
    }
    add(synthesis->Likes, &TrackSums::Likes);
    add(synthesis->Dislikes, &TrackSums::Dislikes);
    add(synthesis->SkipsCounter, &TrackSums::Skips);
  }
  const TracksStorage& tracks = SharedTracksStorage();
  StatTracks ranked;
  ranked.reserve(sums.size());
  for (const auto& [uid, s] : sums) {
    if (!s.Played) continue;
    Track track = tracks.TrackWith(uid);
    if (track.UIDString().empty()) continue;
    StatTrack stat;
    // Fills only the Track part of the StatTrack; the sums are set after it, so this assignment
    // cannot overwrite them.
    static_cast<Track&>(stat) = std::move(track);
    stat.Likes = s.Likes;
    stat.Dislikes = s.Dislikes;
    stat.Counters = s.Plays;
    stat.Skips = s.Skips;
    ranked.push_back(std::move(stat));
  }
  return ranked.AppreciationStatTracks(quantity);
}

void LikesDislikes(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
  const std::string target = params.ByName("Target");
  const std::string quantityText = params.ByName("Quantity");
  // Tested before the patterns are compiled, so an overlong text never reaches the regex compiler:
  // a size of 1024 passes, 1025 is refused.
  if (target.size() > MaxStatisticsTargetLength) {
    ShowRefusal(w, r, sec, "Invalid Regular Expression",
                "The target is longer than " + std::to_string(MaxStatisticsTargetLength) + " characters");
    return;
  }
  auto [patterns, patternErr] = CommaSeparatedTargetToRegexes(target);
  if (patternErr) {
    ShowRefusal(w, r, sec, "Invalid Regular Expression", patternErr.Text());
    return;
  }
  auto [quantity, quantityErr] = ParseInt64(quantityText);
  if (quantityErr) {
    ShowRefusal(w, r, sec, "Invalid Quantity", quantityErr.Text());
    return;
  }
  auto [likes, dislikes] = TopLikesDislikes(patterns, sec.PayloadMember(), quantity);

  PageMessage page;
  page.L = sec.Locale;
  page.Member = NoBody();
  page.Connected = true;
  page.Title = Localize("Top Likes / Dislikes", sec.Locale);
  page.Subtitle = target + " quantity =" + std::to_string(quantity);
  nlohmann::ordered_json model = PageMessageModel(page);
  model["PayloadMember"] = OrderedJsonOf(NoBody());
  nlohmann::ordered_json likesJson = nlohmann::ordered_json::array(), dislikesJson = nlohmann::ordered_json::array();
  for (const auto& t : likes) likesJson.push_back(OrderedJsonOf(t));
  for (const auto& t : dislikes) dislikesJson.push_back(OrderedJsonOf(t));
  model["AppreciationStatTracks"] = {{"Likes", std::move(likesJson)}, {"Dislikes", std::move(dislikesJson)}};
  RespondPage(w, r, PageKind::Html,
              {"/shared/likes_dislikes.html", "/shared/links.html", "/u/footer.html", "/shared/chat-widget.html",
               "/shared/logo.html"},
              "likes_dislikes.html", tmpl::Value(std::move(model)), HtmlContentType, sec.Locale);
}

// The returned body keeps a reference to the pool, which must outlive the route. The task copies
// params and sec but refers to w and r, so these two must stay alive until it has run.
GuardedBody LikesDislikesOn(http::WorkPool& ranking) {
  return [&ranking](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    http::RunOn(ranking, w, r, [&w, &r, params, sec] { LikesDislikes(w, r, params, sec); });
  };
}

void Activities(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                const Clock& clock) {
  const Member member = WithoutForeignKey(sec.Member(), sec.Payload);
  PageMessage page;
  page.L = sec.Locale;
  page.H = FullHostFrom(r);
  page.Member = Member();
  page.Connected = true;
  page.Title = "Activities";
  page.Links = GetLinks(sec.Member(), sec.Locale);
  nlohmann::ordered_json model = PageMessageModel(page);
  model["PayloadMember"] = OrderedJsonOf(WithoutForeignKey(sec.PayloadMember(), sec.Payload));
  model["Member"] = OrderedJsonOf(member);
  nlohmann::ordered_json activities = nlohmann::ordered_json::array();
  // A monitor that is not staff sees the groups of its universe only, as with the likes.
  const Member viewer = sec.PayloadMember();
  const bool everyGroup = viewer.IsInternal;
  const Universe universe = everyGroup ? Universe() : viewer.Universe();
  for (auto& activity : SharedMembersActivitiesStorage().MemberActivities(params.ByName("gidOrAll"))) {
    if (!everyGroup && !universe.Groups.Contains(activity.GidDid.Gid)) continue;
    // Set before the JSON is made, from the same clock as the date text below, so the row shows
    // the state at this request.
    activity.CurrentlyActive = activity.IsRecent(clock);
    nlohmann::ordered_json j = OrderedJsonOf(activity);
    j["date"] = activity.DateString(clock);
    activities.push_back(std::move(j));
  }
  model["Activities"] = std::move(activities);
  RespondPage(w, r, PageKind::Html, {"/activities/index.html", "/shared/links.html", "/u/footer.html", "/shared/logo.html"},
              "index.html", tmpl::Value(std::move(model)), HtmlContentType, sec.Locale);
}

}  // namespace zelvoh::pages
