#include "stocks/list_edit.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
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
    RespondMessage(w, r, err.Text(), 412);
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

// Counts by track id in one array probed in turn: no allocation per id, the ids being
// views into the tracks' accesses, which outlive it.
class ListEditIdCounts {
 public:
  // Room for that many ids, the array at most half full.
  explicit ListEditIdCounts(size_t ids) : slots_(std::bit_ceil(2 * ids + 2)) {}

  void Add(std::string_view id) { slotOf(id).count++; }
  // Whether the id was counted and not yet taken as often: one is taken then.
  bool Take(std::string_view id) {
    slot& s = slotOf(id);
    if (s.count == 0) return false;
    s.count--;
    return true;
  }

 private:
  struct slot {
    const char* data = nullptr;  // none: a free slot
    size_t size = 0;
    uint64_t count = 0;
  };
  // The id's slot, a free one taken for it when it has none.
  slot& slotOf(std::string_view id) {
    const size_t mask = slots_.size() - 1;
    // A free slot has no data: an id without any is kept as an empty one.
    const char* data = id.data() ? id.data() : "";
    for (size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (!s.data) {
        s.data = data;
        s.size = id.size();
        return s;
      }
      if (std::string_view(s.data, s.size) == id) return s;
    }
  }

  std::vector<slot> slots_;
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
  const Tracks& merged = stored.AllTracks;
  const int64_t count = stored.AllCount();
  std::vector<bool> met(static_cast<size_t>(count));
  out.Removed.reserve(std::min(ranks.size(), met.size()));
  for (const int64_t rank : ranks) {
    // Wraps rather than overflows on the most negative rank: that one is out of the list.
    const auto position = static_cast<int64_t>(static_cast<uint64_t>(rank) - static_cast<uint64_t>(firstIndex));
    auto at = merged.end();
    if (position >= 0 && position < count) {
      // Merged positions are 0 to count - 1 but after a removal in a child: read in place
      // when so, else looked up.
      at = merged.begin() + position;
      if (at->first != position) at = merged.find(position);
    }
    if (at == merged.end()) {
      out.Overflows.push_back(position);
      continue;
    }
    if (met[static_cast<size_t>(position)]) continue;
    met[static_cast<size_t>(position)] = true;
    out.Removed.push_back(*at);
  }
  if (out.Removed.empty()) return out;
  // Each removed track takes the first own track left with its id: per id, the first
  // ones in position order, as many as the removed tracks with that id.
  ListEditIdCounts wanted(out.Removed.size());
  for (const auto& entry : out.Removed) wanted.Add(UIDViewOfAccess(entry.second.Access));
  Tracks kept;
  kept.reserve(stored.Tracks.size());
  for (const auto& entry : stored.Tracks)
    if (!wanted.Take(UIDViewOfAccess(entry.second.Access))) kept.insert(entry);
  out.Next.Tracks = std::move(kept);
  return out;
}

void createList(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  List list;
  if (!ReadList(w, r, list)) return;
  if (Error err = CheckEditedListAccess(list)) {
    RespondMessage(w, r, err.Text(), 412);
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
  // As before, a list that could not be saved stands in memory: the failure is logged.
  if (err) Log("CommitList", err.Text());
  RespondStatus(w, r, 200);
}

void updateList(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
  List list;
  if (!ReadList(w, r, list)) return;
  const Lid lid = p.ByName("Lid");
  list.Lid = lid;
  if (Error err = CheckEditedListAccess(list)) {
    RespondMessage(w, r, err.Text(), 412);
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
    RespondMessage(w, r, err.Text(), 417);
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
    RespondMessage(w, r, indexErr.Text(), 412);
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
    RespondMessage(w, r, bodyErr.Text(), 412);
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
    RespondMessage(w, r, updateErr.Text(), 417);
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
    RespondMessage(w, r, bodyErr.Text(), 412);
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
    RespondMessage(w, r, err.Text(), status);
    return;
  }
  RespondMessage(w, r, "Done", 200);
}

void getListCSV(http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec&) {
  const Lid lid = p.ByName("Lid");
  const std::string format = GetParamTruncatingQueryString(p, "Format");
  auto [list, err] = SharedListsStorage().GetListVariant(lid, NoVariantIdString);
  if (err) {
    RespondMessage(w, r, err.Text(), 412);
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
      RespondMessage(w, r, jsonErr.Text(), 417);
      return;
    }
    RespondSafeAttachment(w, r, json, "application/json", 200, ListExportFileName(list.Name, lid, now, ".json"));
    return;
  }
  RespondMessage(w, r, "Unsupported format", 404);
}

}  // namespace zelvoh::stocks
