/*
 * Reads and writes the JSON text of a list without building a document in between. Reading moves
 * one cursor over the text, with a callback for each object member, and gives up at the first
 * thing it does not handle; DecodeJson then starts again on the document path with the list it was
 * given. Writing appends straight to one string, the head first and then the tail, and a failure
 * cuts the string back to the length it had. The key tables of the reader and the literals of the
 * writer must name the same fields, so a field added to one belongs in the other and in the
 * record's JsonFields.
 */
#include "com/lists/list_json.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "com/core/coder.h"
#include "com/core/json_parse.h"
#include "com/core/time_text.h"
#include "com/core/utf8.h"
#include "com/core/utils.h"

namespace zelvoh::com {

namespace {

// Bytes that stand for themselves inside a JSON string, so a run of them can be copied whole.
// Control bytes, the quote, the backslash and everything from 0x80 up end the run and are dealt
// with one by one.
bool isPlainListTextByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

// A cursor over a list's text. Every read answers false on anything it does not read
// exactly as the document reader reads it; the caller then hands the text over.
class listTextCursor {
 public:
  explicit listTextCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Take(char c) {
    SkipBlanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    SkipBlanks();
    return p_ == end_;
  }
  // Only blanks are consumed when the word is not there, so the caller can try another reading at
  // the same place. The byte after the word is not looked at: in "nullx" the "x" remains and fails
  // the comma or brace expected next.
  bool Literal(std::string_view word) {
    SkipBlanks();
    if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A member's key, plain ASCII without escapes, and its colon.
  bool Key(std::string_view& key) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && isPlainListTextByte(*p_)) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    // A view into the text being read, not a copy: it lasts no longer than that text.
    key = std::string_view(start, size_t(p_ - start));
    ++p_;
    return Take(':');
  }

  // The text made at its exact size: a text grown by assignment keeps twice the room.
  bool String(std::string& out) {
    if (!Take('"')) return false;
    const char* run = p_;
    while (p_ != end_ && isPlainListTextByte(*p_)) ++p_;
    if (p_ != end_ && *p_ == '"') {
      out = std::string(run, p_);
      ++p_;
      return true;
    }
    // The run ended at an escape, a byte from 0x80 up, a control byte or the end of the text, so
    // the value is pieced together in scratch_. For a\tb the run "a" goes in first, the escape
    // adds a tab, and the next turn of the loop adds "b" and meets the closing quote. scratch_ is
    // a member so that its room serves the next such string too.
    scratch_.assign(run, p_);
    for (;;) {
      run = p_;
      while (p_ != end_ && isPlainListTextByte(*p_)) ++p_;
      scratch_.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = std::string(scratch_);
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // The sequence is copied as it stands once its length is known; a length of 0 refuses the
        // text.
        const size_t n = DecodeRuneAt(std::string_view(p_, size_t(end_ - p_)), 0).Length;
        if (n == 0) return false;
        scratch_.append(p_, n);
        p_ += n;
        continue;
      }
      if (++p_ == end_) return false;  // after the backslash
      const char letter = *p_++;
      // Zero means the letter has no one-character meaning; "u" must come through here to reach
      // the switch.
      if (const char c = JsonShortEscape(letter)) {
        scratch_ += c;
        continue;
      }
      switch (letter) {
        case 'u': {
          if (end_ - p_ < 4) return false;
          uint32_t cp = 0;
          auto [at, ec] = std::from_chars(p_, p_ + 4, cp, 16);
          // from_chars stops at the first character that is no hex digit, so the end is checked as
          // well: "00e9" gives 0xE9, while "00g1" stops after two digits and is refused.
          if (ec != std::errc() || at != p_ + 4) return false;
          p_ += 4;
          // Surrogate pairs are left to the document reader.
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          AppendRune(scratch_, char32_t(cp));
          break;
        }
        default: return false;
      }
    }
  }

  // An integer literal that fits; a fraction or an exponent is the document reader's.
  bool Int(int64_t& out) {
    SkipBlanks();
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // Refuses a lone "-" and leading zeros such as "007", which JSON does not allow but from_chars
    // would accept; "0" and "-0" pass.
    if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    auto [at, ec] = std::from_chars(start, p_, out);
    // A number outside int64_t, such as 9223372036854775808, makes from_chars report an error and
    // leaves out unchanged.
    return ec == std::errc() && at == p_;
  }

  bool Bool(bool& out) {
    // The comma expression returns true whatever value was read: the result tells whether a
    // boolean was there, and out holds which one.
    if (Literal("true")) return out = true, true;
    if (Literal("false")) return out = false, true;
    return false;
  }

  bool Time(TimePoint& out) {
    std::string text;
    if (!String(text)) return false;
    auto [t, err] = ParseRFC3339(text);
    if (err) return false;
    out = t;
    return true;
  }

  // An object, each member read by member(key); a key met twice is the document
  // reader's (its last value replaces the whole first one).
  template <typename F>
  bool Members(F&& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    for (;;) {
      std::string_view key;
      // The callback must consume the whole value, since a comma or the closing brace is expected
      // right after it. After a comma the loop demands another key, so a trailing comma as in
      // {"a":1,} is refused.
      if (!Key(key) || !member(key)) return false;
      if (Take(',')) continue;
      return Take('}');
    }
  }

 private:
  const char* p_;
  const char* end_;
  std::string scratch_;
};

// The key's index in keys, or -1; each index taken once.
template <size_t N>
int takeListKey(std::string_view key, const std::string_view (&keys)[N], uint32_t& seen) {
  // Bit i of seen marks keys[i] as met. With "loops" at index 4, the first meeting sets bit 16 and
  // returns 4, and a second one returns -1. The mask has 32 bits, so a table must not grow past 32
  // keys.
  for (size_t i = 0; i < N; i++)
    if (keys[i] == key) {
      if (seen & (1u << i)) return -1;
      seen |= 1u << i;
      return int(i);
    }
  return -1;
}

// A position key as the document reader takes it, in its one plain decimal form.
bool listPositionOfKey(std::string_view key, int64_t& position) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // "7", "-3" and "0" pass; an empty key, "-" and "007" are refused here, and "+7" by from_chars
  // below, which takes no plus sign.
  if (digits.empty() || (digits.front() == '0' && digits.size() > 1)) return false;
  auto [at, ec] = std::from_chars(key.data(), key.data() + key.size(), position);
  return ec == std::errc() && at == key.data() + key.size();
}

bool readListTrackRange(listTextCursor& c, TrackRange& range) {
  static constexpr std::string_view keys[] = {"startTs", "endTs"};
  uint32_t seen = 0;
  return c.Members([&](std::string_view key) {
    const int field = takeListKey(key, keys, seen);
    if (field < 0) return false;
    if (c.Literal("null")) return true;
    return c.Int(field == 0 ? range.StartTs : range.EndTs);
  });
}

bool readListTrack(listTextCursor& c, ListTrack& t) {
  // The order of this table is tied to the case numbers below: a key inserted in the middle shifts
  // every case after it.
  static constexpr std::string_view keys[] = {"access",   "line1",         "line2",    "range",    "loops",
                                              "lid",      "uploader",      "interruptible", "intensity",
                                              "explicit", "unmanaged",     "insertionDate", "nested"};
  uint32_t seen = 0;
  return c.Members([&](std::string_view key) {
    const int field = takeListKey(key, keys, seen);
    if (field < 0) return false;
    if (c.Literal("null")) return true;  // keeps the field as it is
    switch (field) {
      case 0: return c.String(t.Access);
      case 1: return c.String(t.Line1);
      case 2: return c.String(t.Line2);
      case 3: return readListTrackRange(c, t.Range);
      case 4: return c.Int(t.Loops);
      case 5: return c.String(t.Lid);
      case 6: return c.String(t.Uploader);
      case 7: return c.Int(t.Interruptible);
      case 8: return c.Int(t.Intensity);
      case 9: return c.Bool(t.Explicit);
      case 10: return c.Bool(t.UnManaged);
      case 11: {
        std::string text;
        if (!c.String(text)) return false;
        auto [read, err] = ParseRFC3339WithOffset(text);
        if (err) return false;
        // The offset is kept beside the instant because the writer needs both to give the date
        // back in its own zone.
        t.InsertionDate = read.Instant;
        t.InsertionZoneOffset = read.Offset;
        return true;
      }
      default: return c.Bool(t.Nested);
    }
  });
}

bool readListTracks(listTextCursor& c, Tracks& tracks) {
  // Filled apart and swapped in only when the whole object was read, so the tracks read replace
  // the old ones rather than mix with them. Each track starts from a fresh ListTrack, and a
  // position met twice keeps the later track whole.
  Tracks items;
  const bool read = c.Members([&](std::string_view key) {
    int64_t position = 0;
    if (!listPositionOfKey(key, position)) return false;
    ListTrack track;
    if (!readListTrack(c, track)) return false;
    items.insert_or_assign(position, std::move(track));
    return true;
  });
  if (!read) return false;
  tracks.swap(items);
  return true;
}

// ---- writing

void appendListInt(std::string& out, int64_t value) {
  // The longest int64_t text is 20 characters with its sign, so 24 are enough. to_chars writes no
  // terminating zero; its ptr gives the end of the digits.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void appendListBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The tracks of a list were mostly inserted at a few instants, one run of them after
// another: the text of the last instant written is written again.
class listDateTexts {
 public:
  bool Append(std::string& out, TimePoint at, std::chrono::seconds offset) {
    // The offset is compared too, since one instant reads differently in another zone. known_
    // turns false when the literal fails, so a half-made text is never written again.
    if (!known_ || at != at_ || offset != offset_) {
      literal_.clear();
      known_ = AppendJsonStringLiteral(literal_, RFC3339NanoAt(at, offset));
      if (!known_) return false;
      at_ = at;
      offset_ = offset;
    }
    out += literal_;
    return true;
  }

 private:
  bool known_ = false;
  TimePoint at_;
  std::chrono::seconds offset_{0};
  std::string literal_;
};

// Fields come out in a fixed order, and loops and interruptible are left out when 0. On false a
// partial track stays in out, which the Encode functions cut off.
bool appendListTrack(std::string& out, const ListTrack& t, listDateTexts& dates) {
  out += "{\"access\":";
  if (!AppendJsonStringLiteral(out, t.Access)) return false;
  out += ",\"line1\":";
  if (!AppendJsonStringLiteral(out, t.Line1)) return false;
  out += ",\"line2\":";
  if (!AppendJsonStringLiteral(out, t.Line2)) return false;
  out += ",\"range\":{\"startTs\":";
  appendListInt(out, t.Range.StartTs);
  out += ",\"endTs\":";
  appendListInt(out, t.Range.EndTs);
  out += '}';
  if (t.Loops != 0) {
    out += ",\"loops\":";
    appendListInt(out, t.Loops);
  }
  out += ",\"lid\":";
  if (!AppendJsonStringLiteral(out, t.Lid)) return false;
  out += ",\"uploader\":";
  if (!AppendJsonStringLiteral(out, t.Uploader)) return false;
  if (t.Interruptible != 0) {
    out += ",\"interruptible\":";
    appendListInt(out, t.Interruptible);
  }
  out += ",\"intensity\":";
  appendListInt(out, t.Intensity);
  out += ",\"explicit\":";
  appendListBool(out, t.Explicit);
  out += ",\"unmanaged\":";
  appendListBool(out, t.UnManaged);
  out += ",\"insertionDate\":";
  if (!dates.Append(out, t.InsertionDate, t.InsertionZoneOffset)) return false;
  out += ",\"nested\":";
  appendListBool(out, t.Nested);
  out += '}';
  return true;
}

bool appendListTracks(std::string& out, const Tracks& tracks) {
  // Shared by all the tracks of this map, so that neighbours with the same insertion date format
  // it once.
  listDateTexts dates;
  out += '{';
  bool first = true;
  for (const auto& [position, track] : tracks) {
    if (!first) out += ',';
    first = false;
    out += '"';
    appendListInt(out, position);
    out += "\":";
    if (!appendListTrack(out, track, dates)) return false;
  }
  out += '}';
  return true;
}

}  // namespace

bool DecodeListDirectly(std::string_view text, List& list) {
  // As for a track, the index of a key here is its case number below; "_" holds the merged tracks,
  // AllTracks.
  static constexpr std::string_view keys[] = {"lid",        "access",     "name",     "tracks",  "_",    "allTracksLimit",
                                              "lastEditor", "lastChange", "children", "parents", "notes"};
  listTextCursor c(text);
  uint32_t seen = 0;
  const bool read = c.Members([&](std::string_view key) {
    const int field = takeListKey(key, keys, seen);
    if (field < 0) return false;
    if (c.Literal("null")) return true;
    switch (field) {
      case 0: return c.String(list.Lid);
      case 1: return c.String(list.Access);
      case 2: return c.String(list.Name);
      case 3: return readListTracks(c, list.Tracks);
      case 4: return readListTracks(c, list.AllTracks);
      case 5: return c.Int(list.AllTracksLimit);
      case 6: return c.String(list.LastEditor);
      case 7: return c.Time(list.LastChange);
      case 8: {
        // Cleared only once the key is present with a value other than null, so an absent or null
        // member keeps what the list had. Parents follow the same rule.
        list.Children.clear();
        return c.Members([&](std::string_view position) {
          int64_t at = 0;
          return listPositionOfKey(position, at) && c.String(list.Children[at]);
        });
      }
      case 9: {
        list.Parents.clear();
        if (!c.Take('[')) return false;
        // An empty array has to be taken before the loop, which demands a text on each turn.
        if (c.Take(']')) return true;
        do {
          if (!c.String(list.Parents.emplace_back())) return false;
        } while (c.Take(','));
        return c.Take(']');
      }
      default: return c.String(list.Notes);
    }
  });
  // Anything but blanks after the closing brace refuses the text.
  return read && c.AtEnd();
}

namespace {

// The key comes with all its punctuation, such as the opening brace or the comma before it and the
// colon after it.
bool appendListText(std::string& out, std::string_view key, const std::string& value) {
  out += key;
  return AppendJsonStringLiteral(out, value);
}

}  // namespace

bool EncodeListHeadDirectly(const List& list, std::string& out) {
  const size_t start = out.size();
  // About what a track takes, so that the text grows once or twice.
  out.reserve(start + 256 + 320 * list.Tracks.size());
  bool ok = appendListText(out, "{\"lid\":", list.Lid) && appendListText(out, ",\"access\":", list.Access) &&
            appendListText(out, ",\"name\":", list.Name);
  if (ok) {
    out += ",\"tracks\":";
    ok = appendListTracks(out, list.Tracks);
  }
  if (!ok) out.resize(start);
  return ok;
}

bool EncodeListTailDirectly(const List& list, std::string& out) {
  const size_t start = out.size();
  out.reserve(start + 256 + 320 * list.AllTracks.size());
  // Opens with a comma and ends with a closing brace because it continues the object that the head
  // leaves open; neither part is valid JSON alone.
  out += ",\"_\":";
  bool ok = appendListTracks(out, list.AllTracks);
  if (ok) {
    out += ",\"allTracksLimit\":";
    appendListInt(out, list.AllTracksLimit);
    // An empty lastEditor, like empty children or parents below, is left out altogether, whereas
    // notes are written even when empty.
    if (!list.LastEditor.empty()) ok = appendListText(out, ",\"lastEditor\":", list.LastEditor);
  }
  if (ok) ok = appendListText(out, ",\"lastChange\":", RFC3339Nano(list.LastChange));
  if (ok && !list.Children.empty()) {
    out += ",\"children\":{";
    bool first = true;
    for (const auto& [position, lid] : list.Children) {
      if (!first) out += ',';
      first = false;
      out += '"';
      appendListInt(out, position);
      out += "\":";
      // Leaving the loop with ok false skips the later fields; the brace added after it goes with
      // the final cut.
      if (!(ok = AppendJsonStringLiteral(out, lid))) break;
    }
    out += '}';
  }
  if (ok && !list.Parents.empty()) {
    out += ",\"parents\":[";
    for (size_t i = 0; ok && i < list.Parents.size(); i++) {
      if (i > 0) out += ',';
      ok = AppendJsonStringLiteral(out, list.Parents[i]);
    }
    out += ']';
  }
  if (ok) ok = appendListText(out, ",\"notes\":", list.Notes);
  if (!ok) {
    out.resize(start);
    return false;
  }
  out += '}';
  return true;
}

bool EncodeListDirectly(const List& list, std::string& out) {
  const size_t start = out.size();
  out.reserve(start + 512 + 320 * (list.Tracks.size() + list.AllTracks.size()));
  if (EncodeListHeadDirectly(list, out) && EncodeListTailDirectly(list, out)) return true;
  // When the tail fails it cuts back only to its own start, which leaves the head in out; this
  // removes the head as well.
  out.resize(start);
  return false;
}

Error DecodeJson(std::string_view text, List& list) {
  {
    // Read into a copy: what the text leaves out keeps the list's values, and a text
    // handed over meets the list untouched.
    List read = list;
    if (DecodeListDirectly(text, read)) {
      list = std::move(read);
      return Error();
    }
  }
  return detail::FromJsonText(text, list);
}

Result<std::string> CompactJson(const List& list) {
  std::string out;
  // A text that cannot be written directly goes through the document path, whose result or error
  // is then the answer.
  if (EncodeListDirectly(list, out)) return {std::move(out), Error()};
  return detail::JsonText(list);
}

}  // namespace zelvoh::com
