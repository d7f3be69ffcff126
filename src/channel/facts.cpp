#include "channel/facts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/lists/repository_paths.h"
#include "com/lists/time_shifts.h"
#include "com/lists/tracks_storage.h"

namespace zelvoh::channel {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSeparator = " | ";

// CR and LF, alone or as a pair, written "<br>".
std::string withoutBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else {
      out += text[i];
    }
  }
  return out;
}

// A field the history is read by: no break, no separator inside it, and no end that
// forms a separator with the one after it (" |" before " | ").
std::string historyField(std::string_view text, std::string_view separator) {
  std::string out = withoutBreaks(text);
  if (separator.empty()) return out;
  for (size_t at = out.find(separator); at != std::string::npos; at = out.find(separator)) {
    out.replace(at, separator.size(), " / ");
  }
  while (!out.empty() && (out + std::string(separator)).find(separator) < out.size()) out.back() = '/';
  return out;
}

// The loader's per-track figures: one hashed lookup per history line, turned into the
// synthesis's maps once the files are read.
class HistoryTally {
 public:
  HistoryTally(Synthesis& s, const com::TracksStorage& tracks)
      : s_(s), tracks_(tracks), capacity_(static_cast<size_t>(std::max<int64_t>(s.MaxHistorySize, 0))) {}

  class TallySlot {
   public:
    TallySlot(int64_t* values, uint16_t* present, int map) : values_(values), present_(present), bit_(uint16_t(1u << map)), map_(map) {}
    bool Has() const { return (*present_ & bit_) != 0; }
    int64_t Get() const { return Has() ? values_[map_] : 0; }
    void Set(int64_t value) {
      values_[map_] = value;
      *present_ |= bit_;
    }
    void Erase() { *present_ &= uint16_t(~bit_); }

   private:
    int64_t* values_;
    uint16_t* present_;
    uint16_t bit_;
    int map_;
  };

  TallySlot Slot(Synthesis::Map map, std::string_view uid) {
    Figures& f = figures_[index(uid)];
    return TallySlot(f.values, &f.present, map);
  }
  // A new line: the last id's view no longer says anything of its text.
  void NextLine() { lineUid_ = nullptr; }
  int64_t& NumberOfSkips() { return s_.NumberOfSkips; }
  int64_t& NumberOfRelaunch() { return s_.NumberOfRelaunch; }
  int64_t& CurrentVolume() { return s_.CurrentVolume; }
  void Played(std::string_view uid, int64_t unixSeconds, com::TimePoint time) {
    if (time > s_.LastChange) s_.LastChange = time;
    lastPlayed_ = static_cast<int64_t>(index(uid));
    if (capacity_ == 0) return;
    if (ring_.size() < capacity_) {
      ring_.emplace_back(static_cast<uint32_t>(lastPlayed_), unixSeconds);
    } else {
      ring_[head_] = {static_cast<uint32_t>(lastPlayed_), unixSeconds};
      head_ = (head_ + 1) % capacity_;
    }
  }

  // Writes the figures into the synthesis, which was created empty.
  void Finish() {
    std::vector<uint32_t> order(ids_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids_[a] < ids_[b]; });
    for (int map = 0; map < Synthesis::kMapCount; ++map) {
      Occurrences& target = s_.*Synthesis::Maps[map];
      for (uint32_t i : order) {
        if (figures_[i].present & (1u << map)) target.emplace_hint(target.end(), ids_[i], figures_[i].values[map]);
      }
    }
    // The ring holds the newest readings, oldest at head_ once it is full.
    for (size_t k = 0; k < ring_.size(); ++k) {
      const auto& [id, seconds] = ring_[(head_ + ring_.size() - 1 - k) % ring_.size()];
      s_.history.push_back(OccStringValue{ids_[id], HistoryTimeText(seconds)});
    }
    if (lastPlayed_ >= 0) s_.LastTrack = tracks_.TrackWith(ids_[static_cast<size_t>(lastPlayed_)]);
  }

 private:
  struct Figures {
    int64_t values[Synthesis::kMapCount] = {};
    uint16_t present = 0;
  };

  // The verb's rule asks for several figures of one track in a row: the last id is
  // compared first, by its text (a read buffer is reused, so an address says nothing of
  // the text now there); other lookups go through an open-addressing table of indexes
  // into ids_.
  uint32_t index(std::string_view uid) {
    // Within one line the verb's lookups all pass the same view of the line.
    if (lineUid_ && uid.data() == lineUid_ && uid.size() == lineUidSize_) return last_;
    lineUid_ = uid.data();
    lineUidSize_ = uid.size();
    if (last_ != kEmpty && ids_[last_] == uid) return last_;
    if (ids_.size() * 2 >= table_.size()) grow();
    const size_t mask = table_.size() - 1;
    for (size_t at = std::hash<std::string_view>{}(uid) & mask;; at = (at + 1) & mask) {
      uint32_t& slot = table_[at];
      if (slot == kEmpty) {
        slot = static_cast<uint32_t>(ids_.size());
        ids_.emplace_back(uid);
        figures_.emplace_back();
        return last_ = slot;
      }
      if (ids_[slot] == uid) return last_ = slot;
    }
  }
  void grow() {
    table_.assign(std::max<size_t>(64, table_.size() * 2), kEmpty);
    const size_t mask = table_.size() - 1;
    for (uint32_t i = 0; i < ids_.size(); ++i) {
      size_t at = std::hash<std::string_view>{}(ids_[i]) & mask;
      while (table_[at] != kEmpty) at = (at + 1) & mask;
      table_[at] = i;
    }
  }

  static constexpr uint32_t kEmpty = UINT32_MAX;
  Synthesis& s_;
  const com::TracksStorage& tracks_;
  std::vector<uint32_t> table_;
  std::vector<std::string> ids_;
  std::vector<Figures> figures_;
  uint32_t last_ = kEmpty;
  const char* lineUid_ = nullptr;
  size_t lineUidSize_ = 0;
  size_t capacity_;
  std::vector<std::pair<uint32_t, int64_t>> ring_;
  size_t head_ = 0;
  int64_t lastPlayed_ = -1;
};

// The next " | " from at, or npos: looks for the bar, rarer than the blank.
size_t findSeparator(std::string_view line, size_t at) {
  const char* p = line.data();
  const size_t n = line.size();
  while (at + 2 < n) {
    const void* bar = std::memchr(p + at + 1, '|', n - at - 2);
    if (bar == nullptr) return std::string_view::npos;
    const auto i = static_cast<size_t>(static_cast<const char*>(bar) - p);
    if (p[i - 1] == ' ' && p[i + 1] == ' ') return i - 1;
    at = i;
  }
  return std::string_view::npos;
}

// One history line into the tally: false when its time does not read (the rest of the
// file is left).
bool applyHistoryLine(std::string_view line, HistoryTally& tally) {
  static_assert(kSeparator == " | ");
  std::string_view fields[6];
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t sep = findSeparator(line, at);
    if (sep == std::string_view::npos) return true;  // fewer than six fields: skipped
    fields[i] = line.substr(at, sep - at);
    at = sep + kSeparator.size();
  }
  fields[5] = line.substr(at, findSeparator(line, at) - at);
  auto [time, err] = com::ParseDateTimeText(fields[1]);
  if (err) return false;
  tally.NextLine();
  ApplyVerb(tally, fields[4], fields[5], time);
  return true;
}

}  // namespace

void JsonFields(com::JsonIo& io, Fact& v) {
  io("localTime", v.LocalTime);
  io.OmitEmpty("mid", v.Mid);
  io.OmitEmpty("email", v.Email);
  io("gid", v.Gid);
  io("did", v.Did);
  io("objectId", v.ObjectId);
  io("verb", v.Verb);
  io("access", v.Access);
  io.OmitEmpty("line1", v.Line1);
  io.OmitEmpty("line2", v.Line2);
}

Fact FactOf(const com::Mid& mid, const com::Email& email, const com::GidDid& gidDid, std::string verb) {
  Fact fact;
  fact.Mid = mid;
  fact.Email = email;
  fact.Gid = gidDid.Gid;
  fact.Did = gidDid.Did;
  fact.Verb = std::move(verb);
  return fact;
}

std::string Fact::AsTextLine(std::string_view separator, int64_t unixSeconds) const {
  const std::string fields[] = {
      std::to_string(unixSeconds),
      HistoryTimeText(LocalTime),
      historyField(Mid, separator),
      historyField(Email.value, separator),
      historyField(Verb, separator),
      historyField(ObjectId, separator),
      historyField(Access, separator),
      withoutBreaks(Line1),
      withoutBreaks(Line2),
  };
  std::string line;
  for (const auto& field : fields) {
    if (!line.empty()) line += separator;
    line += field;
  }
  line += '\n';
  return line;
}

void ForEachHistoryLine(const std::string& path, int64_t limit, const std::function<bool(std::string_view)>& onLine) {
  auto [file, openErr] = com::FS().Open(path);
  if (openErr) return;
  // Room for the longest line, its line feed and a whole read after it.
  constexpr size_t capacity = 4 * MaxHistoryLine;
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  uint64_t remaining = limit < 0 ? UINT64_MAX : static_cast<uint64_t>(limit);
  size_t kept = 0;  // bytes of an unfinished line at the front of the buffer
  auto tooLong = [&] { com::Logf("Reading history file {} did fail: a line is longer than {} bytes", path, MaxHistoryLine); };
  auto handOut = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return onLine(line);
  };
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - kept, remaining));
    size_t got = 0;
    if (want > 0) {
      auto [n, err] = file.Read(buffer.get() + kept, want);
      if (err) {
        com::Logf("Reading history file {} did fail: {}", path, err.Text());
        return;
      }
      got = n;
      remaining -= got;
    }
    const char* begin = buffer.get();
    const char* end = begin + kept + got;
    while (const char* nl = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)))) {
      const auto length = static_cast<size_t>(nl - begin);
      if (length > MaxHistoryLine) return tooLong();
      if (!handOut(std::string_view(begin, length))) return;
      begin = nl + 1;
    }
    kept = static_cast<size_t>(end - begin);
    if (kept > MaxHistoryLine) return tooLong();
    if (got == 0) {
      if (kept > 0) handOut(std::string_view(begin, kept));
      return;
    }
    std::memmove(buffer.get(), begin, kept);
  }
}

FactsStorage::FactsStorage(Options options)
    : clock_(options.Clock ? *options.Clock : com::RealClock()),
      timeShifts_(options.TimeShifts ? *options.TimeShifts : com::SharedTimeShifts()),
      registry_(options.Registry ? *options.Registry : com::SharedAccountStorage()),
      tracks_(options.Tracks ? *options.Tracks : com::SharedTracksStorage()) {}

std::shared_ptr<FactsStorage::Entry> FactsStorage::entryFor(const std::string& key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  auto& entry = entries_[key];
  if (!entry) entry = std::make_shared<Entry>();
  return entry;
}

std::shared_ptr<Synthesis> FactsStorage::stored(const std::shared_ptr<Entry>& entry) const {
  std::shared_lock lock(mu_);
  return entry->synthesis;
}

void FactsStorage::applyFact(Synthesis& s, bool created, const PendingFact& fact) const {
  // Only a reading moves the last change of a synthesis a fact creates.
  if (!created) s.LastChange = fact.LocalTime;
  s.Apply(fact.Verb, fact.ObjectId, fact.LocalTime, tracks_);
}

void FactsStorage::_storeFactImpl(Fact fact) {
  const com::TimePoint now = clock_.Now();
  // A member's fact about no device (an upload names none) is kept under the void
  // device of its registered group.
  const bool noDevice = fact.Did == com::NoUID;
  if (auto err = noDevice ? registry_.GetGroup(fact.Gid).second : registry_.GetDevice(fact.GidDid()).second) {
    com::Log("Fact", com::QuoteText(fact.Verb), "of an unregistered device not recorded:", err.Text());
    return;
  }
  fact.LocalTime = now - std::chrono::duration_cast<com::TimePoint::duration>(
                             timeShifts_.TimeShiftForGidDid(fact.Gid, fact.Did));
  const std::string line = fact.AsTextLine(kSeparator, com::UnixSeconds(now));
  auto [path, pathErr] = com::HistoriesPathFor(fact.Gid, fact.Did, fact.LocalTime);
  const std::string key = fact.GidDid().GidDidString();
  const PendingFact applied{fact.LocalTime, std::move(fact.Verb), std::move(fact.ObjectId)};

  auto entry = entryFor(key);
  std::lock_guard writer(entry->writer);
  if (pathErr) {
    com::LogJoined("Failed to append ", line, " to the history of ", com::QuoteText(key), ": ", pathErr.Text());
  } else if (auto err = com::AppendStringAndCreateFileTree(line, path)) {
    com::LogJoined("Failed to append ", line, " to ", path);
  }
  if (entry->loading) entry->pending.push_back(applied);
  {
    std::unique_lock lock(mu_);
    if (!entry->synthesis) {
      auto created = std::make_shared<Synthesis>(channel::NewSynthesis(500, fact.GidDid()));
      applyFact(*created, true, applied);
      entry->synthesis = std::move(created);
      return;
    }
    if (entry->synthesis.use_count() == 1) {
      applyFact(*entry->synthesis, false, applied);
      return;
    }
  }
  // A snapshot of it is held: change a copy. Only this device's writer, which we hold,
  // replaces the pointer, so it can be read here without the lock.
  auto copy = std::make_shared<Synthesis>(*entry->synthesis);
  applyFact(*copy, false, applied);
  std::unique_lock lock(mu_);
  entry->synthesis = std::move(copy);
}

std::vector<FactsStorage::PlannedFile> FactsStorage::plan(const com::GidDid& gidDid, com::TimePoint position,
                                                         com::Nanoseconds depth) const {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(depth).count();
  const auto n = static_cast<int64_t>(std::ceil(hours / 24));
  std::vector<PlannedFile> files;
  for (int64_t i = 0; i <= n; ++i) {
    auto [path, err] = com::HistoriesPathFor(gidDid.Gid, gidDid.Did, position + std::chrono::days(i));
    if (err) return {};
    files.push_back({std::move(path), -1});
  }
  return files;
}

std::shared_ptr<Synthesis> FactsStorage::load(const com::GidDid& gidDid, const std::vector<PlannedFile>& files,
                                              com::Nanoseconds depth, int64_t maxHistorySize) const {
  auto s = std::make_shared<Synthesis>(channel::NewSynthesis(maxHistorySize, gidDid));
  HistoryTally tally(*s, tracks_);
  for (const auto& file : files) {
    ForEachHistoryLine(file.Path, file.Limit, [&](std::string_view line) { return applyHistoryLine(line, tally); });
  }
  tally.Finish();
  s->HasBeenLoaded = true;
  s->LoadedDepth = depth;
  if (!s->history.empty()) s->LastChangeString = s->history.front().Value;
  return s;
}

std::shared_ptr<const Synthesis> FactsStorage::SynthesisFor(const com::GidDid& gidDid, com::Nanoseconds depth,
                                                            int64_t maxHistorySize, bool forced) {
  const std::string key = gidDid.GidDidString();
  if (!forced) {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      const auto& s = it->second->synthesis;
      if (s && s->HasBeenLoaded && s->LoadedDepth >= depth) return s;
    }
  }
  auto entry = entryFor(key);
  std::unique_lock writer(entry->writer);
  entry->loaded.wait(writer, [&] { return !entry->loading; });
  std::shared_ptr<Synthesis> current = stored(entry);
  if (!forced && current && current->HasBeenLoaded) {
    // Read already, over a shorter depth: not read again unless forced.
    if (current->history.empty() || current->LastChangeString == current->history.front().Value) return current;
    auto updated = std::make_shared<Synthesis>(*current);
    updated->LastChangeString = updated->history.front().Value;
    std::unique_lock lock(mu_);
    entry->synthesis = updated;
    return updated;
  }

  // The files that can still grow are read only up to their present size: what is
  // appended from now on also goes to the pending facts.
  const com::TimePoint now = clock_.Now();
  std::vector<PlannedFile> files = plan(gidDid, now - std::chrono::duration_cast<com::TimePoint::duration>(depth), depth);
  auto [recentFrom, err] = com::HistoriesPathFor(gidDid.Gid, gidDid.Did, now - std::chrono::days(2));
  for (auto& file : files) {
    if (err || file.Path < recentFrom) continue;
    auto [info, statErr] = com::FS().Stat(file.Path);
    file.Limit = statErr ? 0 : info.Size;
  }
  const int64_t historySize = !forced && current ? current->MaxHistorySize : maxHistorySize;
  const std::string uid = !forced && current ? current->UID : std::string();
  entry->loading = true;
  entry->pending.clear();
  writer.unlock();

  std::shared_ptr<Synthesis> loaded;
  try {
    loaded = load(gidDid, files, depth, historySize);
  } catch (...) {
    writer.lock();
    entry->loading = false;
    entry->pending.clear();
    entry->loaded.notify_all();
    throw;
  }
  if (!uid.empty()) loaded->UID = uid;

  writer.lock();
  for (const auto& fact : entry->pending) applyFact(*loaded, false, fact);
  entry->pending.clear();
  entry->loading = false;
  {
    std::unique_lock lock(mu_);
    entry->synthesis = loaded;
  }
  entry->loaded.notify_all();
  return loaded;
}

std::shared_ptr<const Synthesis> FactsStorage::LoadHistoryFromNow(const com::GidDid& gidDid, com::Nanoseconds depth,
                                                                  bool forced, int64_t maxHistorySize) {
  return LoadHistoryFrom(gidDid, clock_.Now() - std::chrono::duration_cast<com::TimePoint::duration>(depth), depth,
                         forced, maxHistorySize);
}

std::shared_ptr<const Synthesis> FactsStorage::LoadHistoryFrom(const com::GidDid& gidDid, com::TimePoint position,
                                                               com::Nanoseconds depth, bool forced,
                                                               int64_t maxHistorySize) {
  if (!forced) {
    std::shared_ptr<Synthesis> current;
    {
      std::shared_lock lock(mu_);
      if (auto it = entries_.find(gidDid.GidDidString()); it != entries_.end()) current = it->second->synthesis;
    }
    if (current && current->HasBeenLoaded) {
      if (current->history.empty() || current->LastChangeString == current->history.front().Value) return current;
      auto copy = std::make_shared<Synthesis>(*current);
      copy->LastChangeString = copy->history.front().Value;
      return copy;
    }
  }
  return load(gidDid, plan(gidDid, position, depth), depth, maxHistorySize);
}

FactsStorage& SharedFactsStorage() {
  static FactsStorage storage;
  return storage;
}

}  // namespace zelvoh::channel
