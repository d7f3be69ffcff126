#include "stocks/list_edit.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "com/accounts/dustbin.h"
#include "com/core/csv.h"
#include "com/core/json_parse.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utf8.h"
#include "com/core/utils.h"
#include "com/lists/lists_storage.h"
#include "com/web/responders.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

std::atomic<const Clock*> exportClock{nullptr};

const Clock& ExportClock() {
  const Clock* clock = exportClock.load();
  return clock ? *clock : RealClock();
}

Error unknownList(const Lid& lid) { return Error("unexisting list with identified by: " + lid); }

// A list that comes with a request is written at "/<zone>/o/<its id>.json" and nowhere
// else, so that it can never take the place of another list's file.
Error CheckEditedListAccess(const List& list) {
  const Error invalid("invalid list Access:" + list.Access);
  const auto parts = SplitString(list.Access, "/");
  if (parts.size() != 4 || !parts[0].empty() || parts[2] != NoVariantIdString || parts[3] != list.Lid + ".json")
    return invalid;
  if (CheckPathPart(parts[1]) || CheckPathPart(list.Lid)) return invalid;
  return Error();
}

// The body, read up to the route's limit; its read error otherwise.
Result<std::string> ReadBody(http::Request& r, uint64_t limit) {
  r.SetBodyLimit(limit);
  const std::string& body = r.Body();
  if (r.BodyError()) return {std::string(), r.BodyError()};
  return {body, Error()};
}

// A list, as the create and replace routes read it; 412 answered on failure.
bool ReadList(http::ResponseWriter& w, http::Request& r, List& list) {
  auto [body, err] = ReadBody(r, kListBodyLimit);
  if (!err) err = DecodeJson(body, list);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return false;
  }
  return true;
}

// A JSON array of integers: a number with a fraction or an exponent is refused, not cut.
Error decodeRanks(std::string_view body, std::vector<int64_t>& ranks) {
  auto [value, err] = ParsePlainJson(body);
  if (err) return err;
  if (!value.is_array()) return Error("json: the ranks must be an array of integers");
  ranks.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number_integer() ||
        (element.is_number_unsigned() && element.get<uint64_t>() > uint64_t(INT64_MAX))) {
      return Error("json: the rank " + element.dump() + " is not an integer");
    }
    ranks.push_back(element.get<int64_t>());
  }
  return Error();
}

// Track ids in one array probed in turn: no allocation per id. A slot holds a part of
// its id's hash, which tells most other ids apart without reading their text, and what
// knows the id itself. The array of a long list is past the caches: ids come in batches,
// each id's slot fetched while the batch's others are read and hashed.
template <typename Slot>
class ListEditIdTable {
 public:
  // Room for that many ids, the array at most three quarters full.
  explicit ListEditIdTable(size_t ids) : slots_(ids + ids / 3 + 1) {}

  // visit(i, the access, the hash of its id) for each entry in order, its slot fetched.
  template <typename Entries, typename F>
  void ForEachId(const Entries& entries, F&& visit) {
    const size_t size = entries.size();
    const auto entry = entries.begin();
    auto accessOf = [&](size_t j) -> const std::string& { return entry[static_cast<std::ptrdiff_t>(j)].second.Access; };
    // An id is read through its track, then its access, then its slot, one after the
    // other: each batch is visited while the next one is hashed, the accesses of the one
    // after are fetched, and the tracks of the one after that.
    size_t hashes[2][kBatch];
    auto hashBatch = [&](size_t batch) {
      for (size_t j = batch * kBatch; j < std::min(size, (batch + 1) * kBatch); j++) {
        const size_t hash = std::hash<std::string_view>{}(UIDViewOfAccess(accessOf(j)));
        hashes[batch % 2][j % kBatch] = hash;
        __builtin_prefetch(&slots_[first(hash)]);
      }
    };
    auto fetch = [&](size_t batch, bool tracks) {
      for (size_t j = batch * kBatch; j < std::min(size, (batch + 1) * kBatch); j++)
        __builtin_prefetch(tracks ? static_cast<const void*>(&accessOf(j)) : accessOf(j).data());
    };
    fetch(1, true);
    fetch(2, true);
    fetch(1, false);
    hashBatch(0);
    for (size_t batch = 0; batch * kBatch < size; batch++) {
      fetch(batch + 3, true);
      fetch(batch + 2, false);
      hashBatch(batch + 1);
      for (size_t j = batch * kBatch; j < std::min(size, (batch + 1) * kBatch); j++)
        visit(j, accessOf(j), hashes[batch % 2][j % kBatch]);
    }
  }

 protected:
  static constexpr size_t kBatch = 16;

  // The hash spread over the array by a multiplication (its high bits), not a remainder;
  // the tag is its low bits.
  size_t first(size_t hash) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  static uint32_t tagOf(size_t hash) { return static_cast<uint32_t>(hash); }
  size_t next(size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }

  std::vector<Slot> slots_;
};

// How many times each id is counted; an id is known by the access it was read from,
// which outlives the counts.
struct ListEditCountSlot {
  const std::string* access = nullptr;
  uint32_t tag = 0;
  uint32_t count = 0;
};
class ListEditIdCounts : public ListEditIdTable<ListEditCountSlot> {
 public:
  using ListEditIdTable::ListEditIdTable;

  // Counts the access's id once more; at most as many distinct ids as the room made, and
  // far fewer than 4 G of each.
  void Add(const std::string& access, size_t hash) {
    for (size_t at = first(hash);; at = next(at)) {
      ListEditCountSlot& s = slots_[at];
      if (!s.access) {
        s = {&access, tagOf(hash), 1};
        return;
      }
      if (Is(s, access, hash)) {
        s.count++;
        return;
      }
    }
  }
  // Whether the access's id was counted and not yet taken as often: one is taken then.
  bool Take(const std::string& access, size_t hash) {
    for (size_t at = first(hash);; at = next(at)) {
      ListEditCountSlot& s = slots_[at];
      if (!s.access) return false;
      if (Is(s, access, hash)) {
        if (s.count == 0) return false;
        s.count--;
        return true;
      }
    }
  }

 private:
  // The very same access is not read at all.
  static bool Is(const ListEditCountSlot& s, const std::string& access, size_t hash) {
    return s.access == &access || (s.tag == tagOf(hash) && UIDViewOfAccess(*s.access) == UIDViewOfAccess(access));
  }
};

// Whether some tracks share an id; an id is known by the place of the track it was read
// from, in tracks that outlive the set.
struct ListEditPlaceSlot {
  uint32_t tag = 0;
  uint32_t place = 0;  // plus one; 0: a free slot
};
class ListEditIdSet : public ListEditIdTable<ListEditPlaceSlot> {
 public:
  // Room for the ids of these tracks, fewer than 4 G.
  explicit ListEditIdSet(const Tracks& tracks) : ListEditIdTable(tracks.size()), tracks_(tracks) {}

  // Puts in the id of the track at that place; false when a track before had it.
  bool Insert(size_t place, const std::string& access, size_t hash) {
    for (size_t at = first(hash);; at = next(at)) {
      ListEditPlaceSlot& s = slots_[at];
      if (!s.place) {
        s = {tagOf(hash), static_cast<uint32_t>(place + 1)};
        return true;
      }
      if (s.tag == tagOf(hash) &&
          UIDViewOfAccess(tracks_.begin()[static_cast<std::ptrdiff_t>(s.place - 1)].second.Access) ==
              UIDViewOfAccess(access))
        return false;
    }
  }

 private:
  const Tracks& tracks_;
};

void RespondEmptyObject(http::ResponseWriter& w, const http::Request& r, int status) {
  RespondBytes(w, r, "{}", "application/json", status);
}

std::string TrackDetails(const ListTrack& track) {
  return track.Access + " " + track.Line1 + " " + track.Line2;
}

}  // namespace

void SetListExportClock(const Clock* clock) { exportClock.store(clock); }

std::string ListExportFileName(const std::string& name, const std::string& lid, TimePoint at,
                               const std::string& extension) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  struct tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}_{}_{:04d}-{:02d}-{:02d}-{:02d}_{:02d}_{:02d}{}", ToUpperUnicode(ReplaceAll(name, " ", "_")),
                     lid, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     extension);
}

RanksRemoval RemoveRanks(const List& stored, const std::vector<int64_t>& ranks, int64_t firstIndex) {
  RanksRemoval out;
  out.Next = stored;
  out.Merged = stored.AllTracks;
  const Tracks& merged = out.Merged;
  const Tracks& own = stored.Tracks;
  const int64_t count = stored.AllCount();
  // By place in the merged tracks.
  std::vector<bool> met(static_cast<size_t>(count));
  out.Removed.reserve(std::min(ranks.size(), met.size()));
  for (const int64_t rank : ranks) {
    // Wraps rather than overflows on the most negative rank: that one is out of the list.
    const auto position = static_cast<int64_t>(static_cast<uint64_t>(rank) - static_cast<uint64_t>(firstIndex));
    auto at = merged.end();
    if (position >= 0 && position < count) {
      // Merged positions are mostly 0 to count - 1: read in place when so, else looked up.
      at = merged.begin() + position;
      if (at->first != position) at = merged.find(position);
    }
    if (at == merged.end()) {
      out.Overflows.push_back(position);
      continue;
    }
    const auto place = static_cast<size_t>(at - merged.begin());
    if (met[place]) continue;
    met[place] = true;
    out.Removed.push_back({at->first, at->second});
  }
  if (out.Removed.empty()) return out;

  // Each removed track takes the first own track left with its id: per id, the first
  // ones in position order, as many as the removed tracks with that id.
  std::vector<bool> dropped(own.size());
  size_t drops = 0;
  auto drop = [&](size_t i) {
    dropped[i] = true;
    drops++;
  };
  // A list without children merges its own tracks' very records in their order. When
  // their ids are distinct as well, each removed track is the own track at its place,
  // the only one with its id: a removal of many tracks reads each id once to know it.
  const bool sameOrder = merged.SharesWith(own) ||
                         (merged.size() == own.size() &&
                          std::equal(merged.begin(), merged.end(), own.begin(),
                                     [](const Tracks::Entry& a, const Tracks::Entry& b) { return &a.second == &b.second; }));
  bool distinct = false;
  if (sameOrder && out.Removed.size() * 4 >= own.size()) {
    ListEditIdSet ids(own);
    distinct = true;
    ids.ForEachId(own, [&](size_t i, const std::string& access, size_t hash) {
      if (!ids.Insert(i, access, hash)) distinct = false;
    });
    if (distinct)
      for (size_t i = 0; i < own.size(); i++)
        if (met[i]) drop(i);
  }
  if (!distinct) {
    ListEditIdCounts wanted(out.Removed.size());
    wanted.ForEachId(out.Removed, [&](size_t, const std::string& access, size_t hash) { wanted.Add(access, hash); });
    wanted.ForEachId(own, [&](size_t i, const std::string& access, size_t hash) {
      if (wanted.Take(access, hash)) drop(i);
    });
  }
  Tracks kept;
  kept.reserve(own.size() - drops);
  for (size_t i = 0; i < own.size(); i++)
    if (!dropped[i]) kept.insert(own.begin()[static_cast<std::ptrdiff_t>(i)]);
  out.Next.Tracks = std::move(kept);
  return out;
}

void createList(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  List list;
  if (!ReadList(w, r, list)) return;
  if (Error err = CheckEditedListAccess(list)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  list.LastEditor = sec.PayloadMember().GidMidString();
  // Created as every update stores a list, merged tracks and parents computed, so that
  // its exports hold its tracks; one step with the check, so two creations of one id
  // cannot both pass it.
  bool exists = false;
  Error err = SharedListsStorage().UpdateList(
      list.Lid,
      [&](const List&, bool found) -> Result<List> {
        exists = found;
        if (found) return {NoList(), Error("List already exists")};
        return {list, Error()};
      },
      false, true);
  if (exists) {
    RespondMessage(w, r, "List already exists", 417);
    return;
  }
  // A list that did not reach the disk is not kept (the store forgets a creation whose
  // save failed), so the answer says it failed.
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondStatus(w, r, 200);
}

void updateList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  List list;
  if (!ReadList(w, r, list)) return;
  const Lid lid = p.ByName("Lid");
  list.Lid = lid;
  if (Error err = CheckEditedListAccess(list)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  list.LastEditor = sec.PayloadMember().GidMidString();
  // Only a list the store holds is replaced: nothing is written for another id.
  Error err = SharedListsStorage().UpdateList(
      lid,
      [&](const List&, bool found) -> Result<List> {
        if (!found) return {NoList(), unknownList(lid)};
        return {list, Error()};
      },
      false, false);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondStatus(w, r, 200);
}

void deleteList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  ListsStorage& store = SharedListsStorage();
  auto [list, err] = store.GetListVariant(p.ByName("Lid"), NoVariantIdString);
  if (err) {
    RespondEmptyObject(w, r, 412);
    return;
  }
  if (Error refusal = store.Delete(list, sec)) {
    const Member member = sec.PayloadMember();
    LogJoined(member.Email.String(), ", ", member.FirstName, " ", member.LastName, " did try to delete. ",
              refusal.Text());
    // A move that found no room is answered as every such write is.
    if (IsNoRoomFailure(refusal, 417)) return RespondErrorAsAMessage(w, r, refusal, 417);
    RespondMessage(w, r, fmt::format("Deletion is impossible because {} {} {}", list.Name, list.Access, refusal.Text()),
                   417);
    return;
  }
  RespondStatus(w, r, 200);
}

void deleteTracksInList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  ListsStorage& store = SharedListsStorage();
  const Lid lid = p.ByName("Lid");
  auto [list, err] = store.GetListVariant(lid, NoVariantIdString);
  if (err) {
    RespondEmptyObject(w, r, 412);
    return;
  }
  // A signed number of at most 10 bits.
  const std::string firstIndexText = r.Query().Get("firstIndex");
  auto [firstIndex, indexErr] = ParseInt64(firstIndexText);
  if (!indexErr && (firstIndex < -512 || firstIndex > 511))
    indexErr = Error("parsing " + QuoteText(firstIndexText) + ": value out of range");
  if (indexErr) {
    RespondErrorAsAMessage(w, r, indexErr, 412);
    return;
  }
  if (firstIndex != 0 && firstIndex != 1) {
    RespondMessage(w, r, "firstIndex must be equal to 1 or 0  curent value" + std::to_string(firstIndex), 412);
    return;
  }
  auto [body, bodyErr] = ReadBody(r, kRanksBodyLimit);
  std::vector<int64_t> ranks;
  if (!bodyErr) bodyErr = decodeRanks(body, ranks);
  if (bodyErr) {
    RespondErrorAsAMessage(w, r, bodyErr, 412);
    return;
  }
  if (ranks.empty()) {
    RespondStatus(w, r, 200);
    return;
  }
  Log("Moving", ranks.size(), "tracks from list", list.Access, list.Name, "to the dustbin");

  const GidMidString editor = sec.PayloadMember().GidMidString();
  RanksRemoval removal;
  // Runs again on a newer state when another update landed meanwhile: what it
  // collects is what the final run removed.
  auto edit = [&](const List& stored, bool found) -> Result<List> {
    removal = RanksRemoval{};
    if (!found) return {NoList(), unknownList(lid)};
    removal = RemoveRanks(stored, ranks, firstIndex);
    List next = std::move(removal.Next);
    next.LastEditor = editor;
    return {next, Error()};
  };
  Error updateErr = store.UpdateList(lid, edit, true, false);
  for (const int64_t position : removal.Overflows) Log("Index overflow in deleteTracksInList", position);
  const auto& removed = removal.Removed;
  if (updateErr) {
    RespondErrorAsAMessage(w, r, updateErr, 417);
    return;
  }

  // Media go to the dustbin only once the list is saved, and only for the tracks no
  // list holds any more, this one included.
  std::unordered_set<std::string> removedIds, held;
  for (const auto& [position, track] : removed) removedIds.insert(track.ID());
  store.ForEachList([&](const List& stored) {
    for (const auto& [index, track] : stored.Tracks)
      if (const std::string id = track.ID(); removedIds.contains(id)) held.insert(id);
  });
  std::unordered_set<std::string> moved;
  for (const auto& [position, track] : removed) {
    const std::string id = track.ID();
    if (held.contains(id) || moved.contains(id)) {
      Log("Removing  #", position, TrackDetails(track), "from the list");
      continue;
    }
    Log("Moving #", position, TrackDetails(track), "to the dustbin");
    moved.insert(id);
    if (Error moveErr = Dustbin().MoveTrackToDustbin(track)) Log("Error on", track.Access, ":", moveErr.Text());
  }
  RespondStatus(w, r, 200);
}

void updateTrackInList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  ListsStorage& store = SharedListsStorage();
  const Lid lid = p.ByName("Lid");
  if (!store.ListExists(lid)) {
    RespondMessage(w, r, "List not found:" + lid, 404);
    return;
  }
  const std::string rankText = p.ByName("Rank");
  auto [rank, rankErr] = ParseInt64(rankText);
  if (rankErr) {
    RespondMessage(w, r, "Invalid Rank:" + rankText, 404);
    return;
  }
  auto [body, bodyErr] = ReadBody(r, kTrackBodyLimit);
  ListTrack edited;
  if (!bodyErr) bodyErr = DecodeJson(body, edited);
  if (bodyErr) {
    RespondErrorAsAMessage(w, r, bodyErr, 412);
    return;
  }
  const GidMidString editor = sec.PayloadMember().GidMidString();
  int status = 417;
  auto edit = [&](const List& stored, bool found) -> Result<List> {
    if (!found) {
      status = 404;
      return {NoList(), Error("List not found:" + lid)};
    }
    auto at = stored.Tracks.find(rank);
    if (at == stored.Tracks.end()) {
      status = 404;
      return {NoList(), Error(fmt::format("Track not found in: {} at index{}. Id: {}", lid, rank, edited.ID()))};
    }
    if (at->second.ID() != edited.ID()) {
      status = 417;
      return {NoList(), Error("Track id Miss match: " + at->second.ID() + " " + edited.ID())};
    }
    status = 417;
    List next = stored;
    ListTrack& track = next.Tracks.at(rank);
    track.Line1 = edited.Line1;
    track.Line2 = edited.Line2;
    track.Interruptible = edited.Interruptible;
    track.Explicit = edited.Explicit;
    next.LastEditor = editor;
    return {next, Error()};
  };
  if (Error err = store.UpdateList(lid, edit, false, true)) {
    RespondErrorAsAMessage(w, r, err, status);
    return;
  }
  RespondMessage(w, r, "Done", 200);
}

void getListCSV(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const Lid lid = p.ByName("Lid");
  const std::string format = GetParamTruncatingQueryString(p, "Format");
  auto [list, err] = SharedListsStorage().GetListVariant(lid, NoVariantIdString);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  const TimePoint now = ExportClock().Now();
  if (format == "csv") {
    RespondSafeAttachment(w, r, CSVText(list.ToCSV()), "text/csv", 200, ListExportFileName(list.Name, lid, now, ".csv"));
    return;
  }
  if (format == "json") {
    auto [json, jsonErr] = CompactJson(list);
    if (jsonErr) {
      RespondErrorAsAMessage(w, r, jsonErr, 417);
      return;
    }
    RespondSafeAttachment(w, r, json, "application/json", 200, ListExportFileName(list.Name, lid, now, ".json"));
    return;
  }
  RespondMessage(w, r, "Unsupported format", 404);
}

}  // namespace zelvoh::stocks
