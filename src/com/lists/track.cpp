#include "com/lists/track.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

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

void JsonFields(JsonIo& io, TrackRange& v) {
  io("startTs", v.StartTs);
  io("endTs", v.EndTs);
}

// ---- Track

std::string_view UIDViewOfAccess(std::string_view access) {
  if (auto slash = access.rfind('/'); slash != std::string_view::npos) access.remove_prefix(slash + 1);
  if (auto dot = access.rfind('.'); dot != std::string_view::npos) access = access.substr(0, dot);
  return access;
}

std::string UIDOfAccess(std::string_view access) { return std::string(UIDViewOfAccess(access)); }

std::string Track::UIDString() const { return UIDOfAccess(Access); }

std::string Track::AbsolutePath() const {
  static constexpr std::string_view catalogs = "/stocks/catalogs";
  std::string path;
  path.reserve(RepositoryPath.size() + catalogs.size() + Access.size());
  path.append(RepositoryPath).append(catalogs).append(Access);
  return path;
}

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

void JsonFields(JsonIo& io, Track& v) {
  io("access", v.Access);
  io("line1", v.Line1);
  io("line2", v.Line2);
  io("range", v.Range);
  io.OmitEmpty("loops", v.Loops);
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
  std::string out;
  AppendEventPayLoad(out);
  return out;
}

void ListTrack::AppendEventPayLoad(std::string& out) const {
  // The texts as JSON string literals, so that no text can break the array; written in
  // place, since queue payloads hold thousands of them.
  const auto text = [&out](const std::string& value) {
    if (!AppendJsonStringLiteral(out, value)) out += JSON(value);
  };
  const auto number = [&out](int64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  out += '[';
  text(Access);
  out += ',';
  text(Line1);
  out += ',';
  text(Line2);
  out += ",[0,-1],";
  number(Loops);
  out += ',';
  number(Interruptible);
  out += ',';
  number(Intensity);
  out += ']';
}

void JsonFields(JsonIo& io, ListTrack& v) {
  JsonFields(io, static_cast<Track&>(v));
  io("lid", v.Lid);
  io("uploader", v.Uploader);
  io.OmitEmpty("interruptible", v.Interruptible);
  io("intensity", v.Intensity);
  io("explicit", v.Explicit);
  io("unmanaged", v.UnManaged);
  io("insertionDate", v.InsertionDate, OffsetTimeCodec{v.InsertionZoneOffset});
  io("nested", v.Nested);
}

// ---- Tracks

int64_t Tracks::IndexOf(const Track& track) const {
  const std::string id = track.ID();
  for (const auto& [index, t] : *this)
    if (t.ID() == id) return index;
  return -1;
}

const Tracks::Map& Tracks::emptyMap() {
  static const Map empty;
  return empty;
}

Tracks::Map& Tracks::own() {
  if (!items_) {
    items_ = std::make_shared<Map>();
  } else if (items_.use_count() != 1) {
    items_ = std::make_shared<Map>(*items_);
  } else {
    // The last other holder may just have let go on another thread: see its reads done
    // before this one writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *items_;
}

Tracks Tracks::MergeWith(TracksMap& tracksMap, int64_t limit) const {
  tracksMap[-1] = *this;
  // Alone, with positions 0 to n - 1 and each id once, the tracks are their own merge:
  // the merged view then shares them.
  const size_t n = size();
  if (tracksMap.size() == 1 && (limit < 1 || int64_t(n) <= limit) &&
      (n == 0 || (begin()->first == 0 && rbegin()->first == int64_t(n) - 1))) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(n);
    bool distinct = true;
    for (const auto& [index, track] : *this)
      if (!ids.insert(UIDViewOfAccess(track.Access)).second) {
        distinct = false;
        break;
      }
    if (distinct) return *this;
  }
  size_t longest = 0;
  for (const auto& [key, source] : tracksMap) longest = std::max(longest, source.size());
  Tracks::Map merged;
  std::unordered_set<std::string_view> seen;
  int64_t next = 0;
  for (size_t r = 0; r < longest; r++) {
    for (const auto& [key, source] : std::as_const(tracksMap)) {
      if (limit >= 1 && next >= limit) return Tracks(std::move(merged));
      if (source.size() <= r) continue;
      auto it = source.find(static_cast<int64_t>(r));
      if (it == source.end()) continue;
      if (!seen.insert(UIDViewOfAccess(it->second.Access)).second) continue;
      merged.emplace_hint(merged.end(), next++, it->second);
    }
  }
  return Tracks(std::move(merged));
}

const PositionKeysCodec<ListTrack> tracksCodec{"invalid track index "};

void to_json(OJson& j, const Tracks& v) { j = tracksCodec.Write(v.Items()); }
void from_json(const OJson& j, Tracks& v) {
  v.clear();
  Tracks::Map items;
  if (ExpectObject(j, "Tracks")) tracksCodec.Read(j, items, "Tracks");
  if (!items.empty()) v = Tracks(std::move(items));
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

void JsonFields(JsonIo& io, StatTrack& v) {
  JsonFields(io, static_cast<Track&>(v));
  io("Likes", v.Likes);
  io("Dislikes", v.Dislikes);
  io("Counters", v.Counters);
  io("Skips", v.Skips);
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

void JsonFields(JsonIo& io, TrackAndMetadata& v) {
  io("track", v.Track);
  io("metadata", v.Metadata);
  io("type", v.Type);
}

}  // namespace zelvoh::com
