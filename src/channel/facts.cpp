#include "channel/facts.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/storage.h"
#include "com/core/times.h"
#include "com/core/utf8.h"
#include "com/lists/repository_paths.h"
#include "com/lists/time_shifts.h"
#include "com/lists/tracks_storage.h"
#include "http/work_pool.h"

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

// The helpers of every load: threads that stay a while between loads, so that a load
// neither starts threads nor finds their memory given back, one per core at most. Never
// destroyed: a load still running at exit, or started from another static's destructor,
// posts to it. Its idle threads leave by themselves.
http::WorkPool& historyHelpers() {
  static auto* pool =
      new http::WorkPool("history readers", static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), 256);
  return *pool;
}

}  // namespace

void ReadInRunsPosting(size_t runs, size_t threads, const std::function<bool(std::function<void()>)>& post,
                       const std::function<void(size_t)>& read) {
  // Helpers that start after every run was taken leave at once: the caller waits for
  // the runs, not for them, and they keep the claims alive.
  struct Claims {
    std::atomic<size_t> next{0};
    size_t runs = 0;
    const std::function<void(size_t)>* read = nullptr;  // used only for a run taken
    std::mutex mu;
    std::condition_variable allDone;
    size_t done = 0;  // under mu
    std::exception_ptr failure;
  };
  auto claims = std::make_shared<Claims>();
  claims->runs = runs;
  claims->read = &read;
  auto work = [](Claims& c) {
    for (size_t run; (run = c.next.fetch_add(1)) < c.runs;) {
      std::exception_ptr failure;
      try {
        (*c.read)(run);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(c.mu);
      if (failure && !c.failure) c.failure = failure;
      if (++c.done == c.runs) c.allDone.notify_all();
    }
  };
  // No helper to be had (the pool full or stopped, or no memory to post one): this thread
  // reads what is left, and waits for the runs the helpers posted so far took, which use
  // `read` and what it refers to.
  try {
    for (size_t k = 1; k < std::min(runs, threads); ++k) {
      if (!post([claims, work] { work(*claims); })) break;
    }
  } catch (...) {
  }
  work(*claims);
  std::unique_lock lock(claims->mu);
  claims->allDone.wait(lock, [&] { return claims->done == claims->runs; });
  if (claims->failure) std::rethrow_exception(claims->failure);
}

namespace {

// The loader's per-track figures over a run of consecutive lines: one hashed lookup per
// history line, turned into the synthesis's maps once the files are read. Runs of lines
// tallied apart (by several readers) are appended in file order and give what one tally
// of all their lines gives: a run keeps, beside its figures, each track's first reading,
// whose interval to the previous run's last reading of it is counted when they meet.
class HistoryTally {
 public:
  explicit HistoryTally(int64_t maxHistorySize) : capacity_(static_cast<size_t>(std::max<int64_t>(maxHistorySize, 0))) {}

  class TallySlot {
   public:
    TallySlot(int64_t* values, uint16_t* present, int map) : values_(values), present_(present), bit_(uint16_t(1u << map)), map_(map) {}
    bool Has() const { return (*present_ & bit_) != 0; }
    int64_t Get() const { return Has() ? values_[map_] : 0; }
    void Set(int64_t value) {
      values_[map_] = value;
      *present_ |= bit_ | touched();
    }
    void Erase() { *present_ = uint16_t((*present_ & ~bit_) | touched()); }

   private:
    // A ban set or lifted overrides what earlier runs said of it.
    uint16_t touched() const { return map_ == Synthesis::kBanned ? kBanTouched : 0; }
    int64_t* values_;
    uint16_t* present_;
    uint16_t bit_;
    int map_;
  };

  // The figures of the one track a line names, found once, when the verb first asks for
  // them: every lookup ApplyVerb makes for a line names the line's id.
  class LineFigures {
   public:
    LineFigures(HistoryTally& tally, std::string_view uid) : tally_(tally), uid_(uid) {}
    TallySlot Slot(Synthesis::Map map, std::string_view) { return tally_.slotAt(map, at()); }
    int64_t& NumberOfSkips() { return tally_.skips_; }
    int64_t& NumberOfRelaunch() { return tally_.relaunches_; }
    void SetVolume(int64_t volume) { tally_.volume_ = volume; }
    void Played(std::string_view, int64_t unixSeconds, com::TimePoint time) { tally_.played(at(), unixSeconds, time); }

   private:
    uint32_t at() {
      if (index_ == kEmpty) index_ = tally_.find(uid_);
      return index_;
    }
    HistoryTally& tally_;
    std::string_view uid_;
    uint32_t index_ = kEmpty;
  };

  // Adds the lines of `later`, which follow this tally's lines.
  void Append(HistoryTally&& later) {
    std::vector<uint32_t> here(later.ids_.size());
    for (uint32_t k = 0; k < later.ids_.size(); ++k) {
      const uint32_t i = here[k] = find(later.ids_[k]);
      const Figures& b = later.figures_[k];
      if ((b.present & kFirstRead) && (figures_[i].present & (1u << Synthesis::kLastReadings))) {
        CountInterval([&](Synthesis::Map map) { return slotAt(map, i); },
                      b.firstRead - figures_[i].values[Synthesis::kLastReadings]);
      }
      Figures& a = figures_[i];  // after the lookups: the vector no longer grows
      if ((b.present & kFirstRead) && !(a.present & kFirstRead)) {
        a.firstRead = b.firstRead;
        a.present |= kFirstRead;
      }
      for (int map = 0; map < Synthesis::kMapCount; ++map) {
        const uint16_t bit = uint16_t(1u << map);
        if (map == Synthesis::kBanned) {
          if (b.present & kBanTouched) {
            a.present = uint16_t((a.present & ~bit) | (b.present & bit) | kBanTouched);
            a.values[map] = b.values[map];
          }
          continue;
        }
        if (!(b.present & bit)) continue;
        int64_t& value = a.values[map];
        const bool had = (a.present & bit) != 0;
        switch (map) {
          case Synthesis::kLastReadings: value = b.values[map]; break;
          case Synthesis::kMin: value = had ? std::min(value, b.values[map]) : b.values[map]; break;
          case Synthesis::kMax: value = had ? std::max(value, b.values[map]) : b.values[map]; break;
          default: value = (had ? value : 0) + b.values[map];
        }
        a.present |= bit;
      }
    }
    skips_ += later.skips_;
    relaunches_ += later.relaunches_;
    if (later.volume_) volume_ = later.volume_;
    if (later.lastChange_ && (!lastChange_ || *later.lastChange_ > *lastChange_)) lastChange_ = later.lastChange_;
    if (later.lastPlayed_ >= 0) lastPlayed_ = here[static_cast<size_t>(later.lastPlayed_)];
    if (!later.ring_.empty()) {
      std::vector<std::pair<uint32_t, int64_t>> readings = inOrder();
      for (const auto& [k, seconds] : later.inOrder()) readings.emplace_back(here[k], seconds);
      if (readings.size() > capacity_) readings.erase(readings.begin(), readings.end() - static_cast<std::ptrdiff_t>(capacity_));
      ring_ = std::move(readings);
      head_ = 0;
    }
  }

  // Writes the figures into the synthesis, which was created empty. Its maps are built on
  // this thread: they live as long as the synthesis, and made on the helpers they would
  // lie scattered over the helpers' heaps, keeping those pages resident.
  void Finish(Synthesis& s, const com::TracksStorage& tracks) const {
    const std::vector<uint32_t> order = idsInOrder();
    for (size_t map = 0; map < Synthesis::kMapCount; ++map) {
      Occurrences& target = s.*Synthesis::Maps[map];
      for (uint32_t i : order) {
        if (figures_[i].present & (1u << map)) target.emplace_hint(target.end(), ids_[i], figures_[i].values[map]);
      }
    }
    s.NumberOfSkips += skips_;
    s.NumberOfRelaunch += relaunches_;
    if (volume_) s.CurrentVolume = *volume_;
    if (lastChange_ && *lastChange_ > s.LastChange) s.LastChange = *lastChange_;
    // Newest first.
    const auto readings = inOrder();
    for (auto it = readings.rbegin(); it != readings.rend(); ++it) {
      s.history.push_back(OccStringValue{ids_[it->first], HistoryTimeText(it->second)});
    }
    if (lastPlayed_ >= 0) s.LastTrack = tracks.TrackWith(ids_[static_cast<size_t>(lastPlayed_)]);
  }

 private:
  static constexpr uint16_t kFirstRead = 1u << Synthesis::kMapCount;
  static constexpr uint16_t kBanTouched = 1u << (Synthesis::kMapCount + 1);
  static_assert(Synthesis::kMapCount + 2 <= 16);

  // An id's size and its first 16 bytes as two words: its figures keep them, so that an id
  // of up to 16 bytes is told apart by comparing them, without reading its text.
  struct IdKey {
    uint64_t lo = 0, hi = 0;
    uint64_t size = 0;
    bool operator==(const IdKey&) const = default;
  };
  // Loads that may overlap, never past the id (a copy into a buffer would stall the
  // loads after it): for one size, equal keys still mean equal first 16 bytes.
  static IdKey keyOf(std::string_view uid) {
    const char* p = uid.data();
    const size_t n = uid.size();
    auto word = [](const char* at) {
      uint64_t w;
      std::memcpy(&w, at, 8);
      return w;
    };
    IdKey key{0, 0, n};
    if (n >= 16) {
      key.lo = word(p);
      key.hi = word(p + 8);
    } else if (n >= 8) {
      key.lo = word(p);
      key.hi = word(p + n - 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      key.lo = a | (uint64_t{b} << 32);
    } else if (n > 0) {
      key.lo = uint8_t(p[0]) | (uint64_t{uint8_t(p[n / 2])} << 8) | (uint64_t{uint8_t(p[n - 1])} << 16);
    }
    return key;
  }
  struct alignas(64) Figures {
    IdKey key;              // the track's id, as lookups compare it
    uint16_t present = 0;   // a bit per map, kFirstRead, kBanTouched
    int64_t firstRead = 0;  // Unix seconds of the run's first reading of the track
    int64_t values[Synthesis::kMapCount] = {};
  };

  TallySlot slotAt(Synthesis::Map map, uint32_t i) {
    Figures& f = figures_[i];
    return TallySlot(f.values, &f.present, map);
  }
  void played(uint32_t i, int64_t unixSeconds, com::TimePoint time) {
    if (!lastChange_ || time > *lastChange_) lastChange_ = time;
    Figures& f = figures_[i];
    if (!(f.present & kFirstRead)) {
      f.present |= kFirstRead;
      f.firstRead = unixSeconds;
    }
    lastPlayed_ = static_cast<int64_t>(i);
    if (capacity_ == 0) return;
    if (ring_.size() < capacity_) {
      ring_.emplace_back(i, unixSeconds);
    } else {
      ring_[head_] = {i, unixSeconds};
      if (++head_ == capacity_) head_ = 0;
    }
  }

  // The indexes of ids_ in the ids' order. Each id is sorted first by its first 16 bytes
  // read as two big-endian words (the order of their bytes; a shorter id is padded with
  // zeros), and only ids that tie there are compared whole.
  std::vector<uint32_t> idsInOrder() const {
    struct SortKey {
      uint64_t head, tail;
      uint32_t index;
    };
    auto bigEndian = [](const char* bytes) {
      uint64_t word;
      std::memcpy(&word, bytes, sizeof word);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      return word;
    };
    std::vector<SortKey> keys(ids_.size());
    for (uint32_t i = 0; i < ids_.size(); ++i) {
      char first[16] = {};
      std::memcpy(first, ids_[i].data(), std::min<size_t>(ids_[i].size(), sizeof first));
      keys[i] = {bigEndian(first), bigEndian(first + 8), i};
    }
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
      if (a.head != b.head) return a.head < b.head;
      if (a.tail != b.tail) return a.tail < b.tail;
      return ids_[a.index] < ids_[b.index];
    });
    std::vector<uint32_t> order(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].index;
    return order;
  }

  // The ring's readings, oldest first (once it is full the oldest is at head_).
  std::vector<std::pair<uint32_t, int64_t>> inOrder() const {
    std::vector<std::pair<uint32_t, int64_t>> out;
    out.reserve(ring_.size());
    for (size_t k = 0; k < ring_.size(); ++k) out.push_back(ring_[(head_ + k) % ring_.size()]);
    return out;
  }

  static uint64_t hashOf(const IdKey& key, std::string_view uid) {
    // Longer ids may share their first bytes: those are hashed whole.
    if (key.size > 16) return std::hash<std::string_view>{}(uid);
    // Both halves of one wide product: every byte moves the bits the table uses.
    const unsigned __int128 m =
        static_cast<unsigned __int128>(key.lo ^ 0x9E3779B97F4A7C15ull) * (key.hi ^ 0xC2B2AE3D27D4EB4Full ^ key.size);
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
  // The id's index, added when new. The table is open-addressed and small enough to stay
  // in the nearest cache: a slot holds the hash's high half and the index + 1 (0: empty),
  // so that a lookup reads only the figures it finds, where the key is beside them.
  uint32_t find(std::string_view uid) {
    const IdKey key = keyOf(uid);
    if (ids_.size() * 2 >= table_.size()) grow();
    const size_t mask = table_.size() - 1;
    const uint64_t hash = hashOf(key, uid);
    const uint64_t tag = hash & kTagBits;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint64_t slot = table_[at];
      if (slot == 0) {
        const auto i = static_cast<uint32_t>(ids_.size());
        table_[at] = tag | (uint64_t{i} + 1);
        ids_.emplace_back(uid);
        hashes_.push_back(hash);
        figures_.emplace_back().key = key;
        return i;
      }
      if ((slot & kTagBits) == tag) {
        const auto i = static_cast<uint32_t>(slot - 1);
        if (figures_[i].key == key && (key.size <= 16 || ids_[i] == uid)) return i;
      }
    }
  }
  void grow() {
    table_.assign(std::max<size_t>(64, table_.size() * 2), 0);
    const size_t mask = table_.size() - 1;
    for (uint32_t i = 0; i < ids_.size(); ++i) {
      size_t at = hashes_[i] & mask;
      while (table_[at] != 0) at = (at + 1) & mask;
      table_[at] = (hashes_[i] & kTagBits) | (uint64_t{i} + 1);
    }
  }

  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint64_t kTagBits = 0xFFFFFFFF00000000ull;
  std::vector<uint64_t> table_;
  std::vector<std::string> ids_;
  std::vector<uint64_t> hashes_;
  std::vector<Figures> figures_;
  size_t capacity_;
  std::vector<std::pair<uint32_t, int64_t>> ring_;
  size_t head_ = 0;
  int64_t lastPlayed_ = -1;
  int64_t skips_ = 0;
  int64_t relaunches_ = 0;
  std::optional<int64_t> volume_;
  std::optional<com::TimePoint> lastChange_;
};

// A bit per byte of the 64 at `p` for the bars and for the blanks among them.
struct BarsAndBlanks {
  uint64_t bars, blanks;
};
#if defined(__SSE2__)
inline BarsAndBlanks barsAndBlanksIn64(const char* p) {
  const __m128i bar = _mm_set1_epi8('|'), blank = _mm_set1_epi8(' ');
  BarsAndBlanks found{0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    found.bars |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, bar)))) << (16 * k);
    found.blanks |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank)))) << (16 * k);
  }
  return found;
}
#else
inline BarsAndBlanks barsAndBlanksIn64(const char* p) {
  BarsAndBlanks found{0, 0};
  for (int i = 0; i < 64; ++i) {
    found.bars |= uint64_t(p[i] == '|') << i;
    found.blanks |= uint64_t(p[i] == ' ') << i;
  }
  return found;
}
#endif

// The starts of the line's first separators (at most `want`), as repeated finds of
// " | " after the end of the last one give them: 64 bytes of the line at a time, where
// only bars between two blanks are looked at.
size_t separatorsOf(std::string_view line, size_t* starts, size_t want) {
  const char* p = line.data();
  const size_t n = line.size();
  size_t found = 0;
  size_t from = 0;           // where the next separator may start
  uint64_t blankBefore = 0;  // bit 0: the byte before these 64 is a blank
  for (size_t base = 0; base < n; base += 64) {
    BarsAndBlanks bytes;
    if (base + 64 <= n) {
      bytes = barsAndBlanksIn64(p + base);
    } else {
      // The tail, copied: the bytes after the line are not ours to read.
      char tail[64] = {};
      std::memcpy(tail, p + base, n - base);
      bytes = barsAndBlanksIn64(tail);
    }
    const uint64_t blankAfter = base + 64 < n && p[base + 64] == ' ' ? uint64_t{1} << 63 : 0;
    uint64_t bars = bytes.bars & ((bytes.blanks << 1) | blankBefore) & ((bytes.blanks >> 1) | blankAfter);
    blankBefore = bytes.blanks >> 63;
    for (; bars != 0; bars &= bars - 1) {
      const size_t i = base + static_cast<size_t>(std::countr_zero(bars));
      if (i < from + 1) continue;  // its blank before ends the last separator
      starts[found++] = i - 1;
      if (found == want) return found;
      from = i + 2;
    }
  }
  return found;
}

// One history line into the tally: false when its time does not read (the rest of the
// file is left).
bool applyHistoryLine(std::string_view line, HistoryTally& tally, com::DateTimeReader& times) {
  static_assert(kSeparator == " | ");
  constexpr size_t width = kSeparator.size();
  size_t seps[6];
  const size_t found = separatorsOf(line, seps, 6);
  if (found < 5) return true;  // fewer than six fields: skipped
  auto [time, err] = times.Read(line.substr(seps[0] + width, seps[1] - seps[0] - width));
  if (err) return false;
  const size_t uidStart = seps[4] + width;
  const std::string_view uid = line.substr(uidStart, found == 6 ? seps[5] - uidStart : std::string_view::npos);
  HistoryTally::LineFigures figures(tally, uid);
  ApplyVerb(figures, line.substr(seps[3] + width, seps[4] - seps[3] - width), uid, time);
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

void Fact::KeepWithinBounds() {
  for (std::string* text : {&Email.value, &ObjectId, &Verb, &Access, &Line1, &Line2}) {
    *text = com::EllipsizeBytes(*text, TextLimit);
  }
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

namespace {

// ForEachHistoryLine with the caller's own function, which the lines' loop can inline.
template <typename OnLine>
void forEachLineOf(const std::string& path, int64_t limit, OnLine&& onLine) {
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

}  // namespace

void ForEachHistoryLine(const std::string& path, int64_t limit, const std::function<bool(std::string_view)>& onLine) {
  forEachLineOf(path, limit, onLine);
}

void ReadInRuns(size_t runs, const std::function<void(size_t)>& read) {
  ReadInRunsPosting(runs, runs, [](std::function<void()> task) { return historyHelpers().Post(std::move(task)); }, read);
}

FactsStorage::FactsStorage(Options options)
    : clock_(options.Clock ? *options.Clock : com::RealClock()),
      timeShifts_(options.TimeShifts ? *options.TimeShifts : com::SharedTimeShifts()),
      registry_(options.Registry ? *options.Registry : com::SharedAccountStorage()),
      tracks_(options.Tracks ? *options.Tracks : com::SharedTracksStorage()),
      historyReaders_(options.HistoryReaders) {}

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
  fact.KeepWithinBounds();
  fact.LocalTime = now - std::chrono::duration_cast<com::TimePoint::duration>(
                             timeShifts_.TimeShiftForGidDid(fact.Gid, fact.Did));
  const std::string line = fact.AsTextLine(kSeparator, com::UnixSeconds(now));
  auto [path, pathErr] = com::HistoriesPathFor(fact.Gid, fact.Did, fact.LocalTime);
  const std::string key = fact.GidDid().GidDidString();
  const PendingFact applied{fact.LocalTime, std::move(fact.Verb), std::move(fact.ObjectId)};

  auto entry = entryFor(key);
  std::lock_guard writer(entry->writer);
  // A failure is logged by its target and size: the line is the device's to fill.
  if (pathErr) {
    com::LogJoined("Failed to append ", line.size(), " bytes to the history of ", com::QuoteText(key), ": ",
                   pathErr.Text());
  } else if (auto err = com::AppendStringAndCreateFileTree(line, path)) {
    com::LogJoined("Failed to append ", line.size(), " bytes to ", path, ": ", err.Text());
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
  // Consecutive runs of files, tallied by this thread and the helpers it gets, then
  // appended in file order.
  const size_t runs = historyRuns(files.size());
  std::vector<HistoryTally> tallies(runs, HistoryTally(maxHistorySize));
  ReadInRuns(runs, [&](size_t run) {
    HistoryTally& tally = tallies[run];
    com::DateTimeReader times;
    for (size_t i = files.size() * run / runs; i < files.size() * (run + 1) / runs; ++i) {
      forEachLineOf(files[i].Path, files[i].Limit,
                    [&](std::string_view line) { return applyHistoryLine(line, tally, times); });
    }
  });
  for (size_t run = 1; run < runs; ++run) tallies[0].Append(std::move(tallies[run]));
  tallies[0].Finish(*s, tracks_);
  s->HasBeenLoaded = true;
  s->LoadedDepth = depth;
  if (!s->history.empty()) s->LastChangeString = s->history.front().Value;
  return s;
}

size_t FactsStorage::historyRuns(size_t files) const {
  if (historyReaders_ > 0) return std::clamp<size_t>(files, 1, static_cast<size_t>(historyReaders_));
  // A helper thread costs about what reading a few daily files does, and each run tallies
  // its tracks anew: a few runs, and only on cores the machine leaves idle (on a busy
  // one, helpers add their CPU time and do not shorten the load).
  constexpr size_t kFilesPerReader = 16;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t readers = std::clamp<size_t>(files / kFilesPerReader, 1, std::min<size_t>(cores, 4));
  if (readers == 1) return 1;
  double load = 0;
  if (getloadavg(&load, 1) == 1) {
    const double idle = static_cast<double>(cores) - load;
    readers = std::min(readers, idle < 1 ? size_t(1) : 1 + static_cast<size_t>(idle));
  }
  return readers;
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
