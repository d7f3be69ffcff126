#include "com/lists/track.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/utils.h"

namespace zelvoh::com {

namespace {

std::string cut50(const std::string& line) {
  if (line.size() <= 50) return line;
  return line.substr(0, 50) + "...";
}


}  // namespace

// ---- TrackRange

void to_json(nlohmann::ordered_json& j, const TrackRange& v) {
  j = OJson::object();
  j["startTs"] = v.StartTs;
  j["endTs"] = v.EndTs;
}
void from_json(const nlohmann::ordered_json& j, TrackRange& v) {
  if (!ExpectObject(j, "TrackRange")) return;
  ReadKey(j, "startTs", v.StartTs);
  ReadKey(j, "endTs", v.EndTs);
}

// ---- Track

std::string UIDOfAccess(std::string_view access) {
  if (auto slash = access.rfind('/'); slash != std::string_view::npos) access.remove_prefix(slash + 1);
  if (auto dot = access.rfind('.'); dot != std::string_view::npos) access = access.substr(0, dot);
  return std::string(access);
}

std::string Track::UIDString() const { return UIDOfAccess(Access); }

std::string Track::AbsolutePath() const { return RepositoryPath + "/stocks/" + "catalogs" + Access; }

std::string Track::MetadataFilePath() const {
  std::string path = AbsolutePath();
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  path += ".json";
  auto parts = SplitString(path, "/");
  if (parts.size() >= 2) parts[parts.size() - 2] = "o";
  return JoinStrings(parts, "/");
}

std::string Track::Catalog() const {
  auto parts = SplitString(Access, "/");
  if (parts.size() < 2) return "undefined";
  return parts[1];
}

int64_t Track::DurationInSeconds() const { return (Range.EndTs - Range.StartTs) / 1000; }

std::string Track::StringRepresentation() const { return cut50(Line2) + " \"" + cut50(Line1) + "\""; }

static void trackToJson(nlohmann::ordered_json& j, const Track& v) {
  j["access"] = v.Access;
  j["line1"] = v.Line1;
  j["line2"] = v.Line2;
  j["range"] = v.Range;
  if (v.Loops != 0) j["loops"] = v.Loops;
}
static void trackFromJson(const nlohmann::ordered_json& j, Track& v) {
  ReadKey(j, "access", v.Access);
  ReadKey(j, "line1", v.Line1);
  ReadKey(j, "line2", v.Line2);
  ReadKey(j, "range", v.Range);
  ReadKey(j, "loops", v.Loops);
}

void to_json(nlohmann::ordered_json& j, const Track& v) {
  j = OJson::object();
  trackToJson(j, v);
}
void from_json(const nlohmann::ordered_json& j, Track& v) {
  if (!ExpectObject(j, "Track")) return;
  trackFromJson(j, v);
}

Track NewTrack() {
  Track t;
  t.Range = {0, -1};
  t.Loops = 1;
  return t;
}

// ---- ListTrack

ListTrack NewListTrack(const com::Lid& lid, const GidMidString& gm, const Clock& clock) {
  ListTrack t;
  static_cast<Track&>(t) = NewTrack();
  t.Lid = lid;
  t.Uploader = gm;
  t.InsertionDate = clock.Now();
  return t;
}

ListTrack NewManagedListTrackWithAccess(const std::string& access, const com::Lid& lid,
                                        const GidMidString& gm, const Clock& clock) {
  ListTrack t = NewListTrack(lid, gm, clock);
  t.Access = access;
  t.Line1 = "unknown?";
  t.Line2 = "unknown?";
  t.UnManaged = false;
  return t;
}

bool ListTrack::YoungerThan(int64_t maxAgeInDay, const Clock& clock) const {
  if (InsertionDate == ZeroTime) return false;
  return clock.Now() - InsertionDate < std::chrono::seconds(maxAgeInDay * 86400);
}

bool ListTrack::IsFresh(const Clock& clock) const { return YoungerThan(45, clock); }

std::string ListTrack::EventPayLoad() const {
  // The texts as JSON string literals, so that no text can break the array.
  return fmt::format("[{},{},{},[{},{}],{},{},{}]", JSON(Access), JSON(Line1), JSON(Line2), 0, -1, Loops,
                     Interruptible, Intensity);
}

void to_json(nlohmann::ordered_json& j, const ListTrack& v) {
  j = OJson::object();
  trackToJson(j, v);
  j["lid"] = v.Lid;
  j["uploader"] = v.Uploader;
  if (v.Interruptible != 0) j["interruptible"] = v.Interruptible;
  j["intensity"] = v.Intensity;
  j["explicit"] = v.Explicit;
  j["unmanaged"] = v.UnManaged;
  j["insertionDate"] = TimeJson(v.InsertionDate, v.InsertionZoneOffset);
  j["nested"] = v.Nested;
}
void from_json(const nlohmann::ordered_json& j, ListTrack& v) {
  if (!ExpectObject(j, "ListTrack")) return;
  trackFromJson(j, v);
  ReadKey(j, "lid", v.Lid);
  ReadKey(j, "uploader", v.Uploader);
  ReadKey(j, "interruptible", v.Interruptible);
  ReadKey(j, "intensity", v.Intensity);
  ReadKey(j, "explicit", v.Explicit);
  ReadKey(j, "unmanaged", v.UnManaged);
  ReadKey(j, "insertionDate", v.InsertionDate);
  ReadTimeOffset(j, "insertionDate", v.InsertionZoneOffset);
  ReadKey(j, "nested", v.Nested);
}

// ---- Tracks

int64_t Tracks::IndexOf(const Track& track) const {
  const std::string id = track.ID();
  for (const auto& [index, t] : *this)
    if (t.ID() == id) return index;
  return -1;
}

std::vector<int64_t> Tracks::SortedIndexes() const {
  std::vector<int64_t> out;
  out.reserve(size());
  for (const auto& entry : *this) out.push_back(entry.first);
  return out;
}

Tracks Tracks::MergeWith(TracksMap& tracksMap, int64_t limit) const {
  tracksMap[-1] = *this;
  size_t longest = 0;
  for (const auto& [key, source] : tracksMap) longest = std::max(longest, source.size());
  Tracks merged;
  std::map<std::string, bool> seen;
  int64_t next = 0;
  for (size_t r = 0; r < longest; r++) {
    for (const auto& [key, source] : tracksMap) {
      if (limit >= 1 && next >= limit) return merged;
      if (source.size() <= r) continue;
      auto it = source.find(static_cast<int64_t>(r));
      if (it == source.end()) continue;
      auto id = it->second.ID();
      if (!seen.emplace(id, true).second) continue;
      merged[next++] = it->second;
    }
  }
  return merged;
}

void to_json(nlohmann::ordered_json& j, const Tracks& v) {
  j = OJson::object();
  for (const auto& [index, track] : v) AppendNewKey(j, std::to_string(index), track);
}
void from_json(const nlohmann::ordered_json& j, Tracks& v) {
  v.clear();
  if (!ExpectObject(j, "Tracks")) return;
  for (auto it = j.begin(); it != j.end(); ++it)
    v[PositionFromKey(it.key(), j, "invalid track index ")] = it.value().get<ListTrack>();
}

int64_t PositionFromKey(const std::string& key, const nlohmann::ordered_json& where, std::string_view what) {
  try {
    size_t used = 0;
    const int64_t position = std::stoll(key, &used);
    if (used == key.size()) return position;
  } catch (const std::exception&) {
  }
  throw OJson::type_error::create(302, std::string(what) + key, &where);
}

void ListTrackSlice::Sort() {
  std::stable_sort(begin(), end(),
                   [](const ListTrack& a, const ListTrack& b) { return a.InsertionDate < b.InsertionDate; });
}

// ---- StatTrack

std::string ImageFromLikeBalance(int64_t balance) {
  if (balance > 0) return "/assets/images/like-heart-selected.svg";
  if (balance < 0) return "/assets/images/dislike-heart-selected.svg";
  return "/assets/images/like-heart.svg";
}

std::string StatTrack::StatusImage() const { return ImageFromLikeBalance(LikesBalance()); }

bool StatTrack::LessThan(const StatTrack& other) const {
  if (LikesBalance() != other.LikesBalance()) return LikesBalance() < other.LikesBalance();
  if (Dislikes != other.Dislikes) return Dislikes > other.Dislikes;
  return Uint64(UID()) < Uint64(other.UID());
}

void to_json(nlohmann::ordered_json& j, const StatTrack& v) {
  j = OJson::object();
  trackToJson(j, v);
  j["Likes"] = v.Likes;
  j["Dislikes"] = v.Dislikes;
  j["Counters"] = v.Counters;
  j["Skips"] = v.Skips;
}
void from_json(const nlohmann::ordered_json& j, StatTrack& v) {
  if (!ExpectObject(j, "StatTrack")) return;
  trackFromJson(j, v);
  ReadKey(j, "Likes", v.Likes);
  ReadKey(j, "Dislikes", v.Dislikes);
  ReadKey(j, "Counters", v.Counters);
  ReadKey(j, "Skips", v.Skips);
}

StatTracks StatTracks::Reverse() const { return StatTracks(rbegin(), rend()); }

std::pair<StatTracks, StatTracks> StatTracks::AppreciationStatTracks(int64_t limit) {
  std::stable_sort(begin(), end(), [](const StatTrack& a, const StatTrack& b) { return a.LessThan(b); });
  const int64_t n = static_cast<int64_t>(size());
  StatTracks liked, disliked;
  for (int64_t i = 0; i < n; i++) {
    const auto& t = (*this)[static_cast<size_t>(i)];
    if (t.LikesBalance() == 0) continue;
    if (i < limit)
      disliked.push_back(t);
    else if (i >= n - limit)
      liked.push_back(t);
  }
  return {liked.Reverse(), disliked};
}

// ---- TrackAndMetadata

void to_json(nlohmann::ordered_json& j, const TrackAndMetadata& v) {
  j = OJson::object();
  j["track"] = v.Track;
  j["metadata"] = v.Metadata;
  j["type"] = v.Type;
}
void from_json(const nlohmann::ordered_json& j, TrackAndMetadata& v) {
  if (!ExpectObject(j, "TrackAndMetadata")) return;
  ReadKey(j, "track", v.Track);
  ReadKey(j, "metadata", v.Metadata);
  ReadKey(j, "type", v.Type);
}

}  // namespace zelvoh::com
