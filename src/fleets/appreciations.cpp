/*
 * Turns a like, a dislike or the withdrawal of either into one stored fact about the device. The
 * two route bodies choose by HTTP method, and all four cases meet in recordAppreciation, differing
 * by the verb. It checks the ids, path and body first, answers, and only then stores the fact, so
 * the player can't learn from the answer whether storing worked.
 */
#include "fleets/appreciations.h"

#include "channel/facts.h"
#include "com/accounts/member.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/lists/track.h"
#include "com/web/responders.h"
#include "fleets/player_reports.h"

namespace zelvoh::fleets {

// Cuts at the last backslash first, then leaves the rest to UIDOfAccess. For "rock\a7.mp3" the
// view shrinks to "a7.mp3" and the result is "a7"; without a backslash the whole path is passed
// on.
std::string MediaIdOf(std::string_view relativePath) {
  if (auto backslash = relativePath.rfind('\\'); backslash != std::string_view::npos) {
    relativePath.remove_prefix(backslash + 1);
  }
  return com::UIDOfAccess(relativePath);
}

namespace {

// appreciate and removeAppreciation: they differ by their verbs and the name their
// decoding failure gives.
void recordAppreciation(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                        std::string_view name, const char* verb) {
  const std::string gidDidMid = params.ByName("Gid-Did-Mid");
  // Refuses ids with too few parts before they are parsed: "g1-d1" splits into two pieces and gets
  // 404.
  if (com::SplitString(gidDidMid, "-").size() < 3) {
    com::RespondMessage(w, r, "Invalid Gid-Did-Mid: " + gidDidMid, 404);
    return;
  }
  const std::string relativePath = params.ByName("relativePath");
  if (relativePath.empty()) {
    com::RespondMessage(w, r, "Void relativePath", 404);
    return;
  }
  const com::GidDidMid ids = com::NewGidDidMidFromString(gidDidMid);
  PlayingPayload payload;
  // Decoded before the answer, because no refusal can be sent once the 201 has been flushed.
  if (auto err = com::DecodeJson(r.Body(), payload)) {
    com::RespondMessage(w, r, fmt::format("{} PlayingPayload decoding Did fail: {}", name, err.Text()), 404);
    return;
  }
  const com::Member member = sec.Member();

  // The player has nothing to wait for: it is answered before the fact is recorded.
  com::RespondStatus(w, r, 201);
  w.Flush();

  channel::Fact fact = channel::FactOf(member.Mid, member.Email, {ids.Gid, ids.Did}, verb);
  // The fact keeps both forms: the short media id, and the full path as the player sent it.
  fact.ObjectId = MediaIdOf(relativePath);
  fact.Access = relativePath;
  fact.Line1 = std::move(payload.Line1);
  fact.Line2 = std::move(payload.Line2);
  channel::SharedFactsStorage()._storeFactImpl(std::move(fact));
}

}  // namespace

void appreciate(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec, bool like) {
  // The verb is what sets a like apart from a dislike in the stored fact.
  recordAppreciation(w, r, params, sec, "appreciate", like ? "liked" : "disliked");
}

void removeAppreciation(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec,
                        bool like) {
  recordAppreciation(w, r, params, sec, "removeAppreciation", like ? "removedLike" : "removedDislike");
}

void likeMedia(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec) {
  // Only DELETE withdraws; any other method that reaches this handler is recorded as a like.
  if (r.Method == "DELETE") {
    removeAppreciation(w, r, params, sec, true);
  } else {
    appreciate(w, r, params, sec, true);
  }
}

// Mirrors likeMedia with like set to false, so DELETE stores "removedDislike" and other methods
// store "disliked".
void dislikeMedia(http::ResponseWriter& w, http::Request& r, const http::Params& params, const com::Sec& sec) {
  if (r.Method == "DELETE") {
    removeAppreciation(w, r, params, sec, false);
  } else {
    appreciate(w, r, params, sec, false);
  }
}

}  // namespace zelvoh::fleets
