// A list's JSON text read and written directly: the same bytes and the same record as
// the document reader and writer, and every text it does not read exactly handed over
// to the document reader, errors included.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "com/core/coder.h"
#include "com/core/time_text.h"
#include "com/lists/list.h"
#include "com/lists/list_json.h"

namespace zelvoh::com {
namespace {

// Returns only the instant; the error is dropped and the zone of the text is not passed on. A
// sample that needs a zone sets InsertionZoneOffset itself.
TimePoint ListJsonTime(const char* text) { return ParseRFC3339(text).first; }

ListTrack ListJsonTrack(const std::string& access, const std::string& title) {
  ListTrack t;
  t.Access = access;
  t.Line1 = title;
  t.Line2 = "Artist";
  t.Lid = "0.l1";
  t.Uploader = "0.acc.g0-0.m0";
  t.InsertionDate = ListJsonTime("2026-01-02T03:04:05.123456789Z");
  return t;
}

// Lists that cover every field, both sides of each omission and the texts that need
// escapes.
std::vector<List> ListJsonSamples() {
  std::vector<List> lists;
  lists.push_back(List{});  // every default

  List full;
  full.Lid = "0.l1";
  full.Access = "/pop/0.l1.json";
  // Mixes two-byte and four-byte UTF-8 characters, which are valid as they stand, with quotes and
  // a backslash, which need escapes.
  full.Name = "Caf\xC3\xA9 \"du\" coin \\ \xF0\x9F\x8E\xB5";
  full.AllTracksLimit = -3;
  full.LastEditor = "0.acc.g0-0.m0";
  // One nanosecond past the second: the zeros in the fraction must be kept, or the time read back
  // would differ.
  full.LastChange = ListJsonTime("2026-03-04T05:06:07.000000001Z");
  // Positions may have gaps and may be negative, and as object keys they must keep their sign.
  full.Children = {{0, "0.c1"}, {7, "0.c2"}, {-2, "0.c3"}};
  full.Parents = {"0.p1", "0.p2"};
  full.Notes = "line\nnext\tcol\r\b\f\x01\x1f\x7f/";
  ListTrack a = ListJsonTrack("/pop/o/m1.mp3", "Title \xE2\x82\xAC");
  a.Range = {1500, 90000};
  a.Loops = 2;
  a.Interruptible = 1;
  a.Intensity = -4;
  a.Explicit = true;
  a.UnManaged = true;
  a.Nested = true;
  // 22:30 at +02:00 is the instant 20:30 UTC. The offset is stored beside it in the next
  // statement, because the instant alone can't tell which zone to write.
  a.InsertionDate = ListJsonTime("2026-05-06T22:30:00+02:00");
  a.InsertionZoneOffset = std::chrono::hours(2);
  ListTrack b = ListJsonTrack("https://radio.example/s.mp3", "");
  b.InsertionDate = ZeroTime;
  full.Tracks[0] = a;
  full.Tracks[1] = b;
  // Positions 40 and -5 are added after 0 and 1, so the order of insertion differs from the order
  // of the positions.
  full.Tracks[40] = ListJsonTrack("/pop/n/m2.m4a", "x");
  full.Tracks[-5] = ListJsonTrack("/pop/o/m3.mp3", std::string(300, 'z'));
  full.AllTracks[0] = b;
  full.AllTracks[1] = a;
  lists.push_back(full);

  List large;
  large.Lid = "0.big";
  for (int i = 0; i < 500; i++) large.Tracks[i] = ListJsonTrack("/pop/o/m" + std::to_string(i) + ".mp3", "T");
  lists.push_back(large);

  // Runs of tracks inserted at one instant, the same instant written in other zones,
  // other instants in one zone, the zero time between them.
  List dated;
  dated.Lid = "0.dated";
  const TimePoint d1 = ListJsonTime("2026-05-06T22:30:00.5+02:00");
  // One nanosecond later, so d1 and d2 differ only in the last digit of the fraction.
  const TimePoint d2 = d1 + std::chrono::nanoseconds(1);
  // Neither the instant nor the zone alone decides the text of a date: d1 appears at offsets 0,
  // +02:00 and -02:30, and +02:00 appears with both d1 and d2. A date text may be shared between
  // neighbours only if both values are equal.
  const std::pair<TimePoint, std::chrono::seconds> dates[] = {
      {d1, std::chrono::hours(0)}, {d1, std::chrono::hours(0)}, {d1, std::chrono::hours(2)},
      {d2, std::chrono::hours(2)}, {d2, std::chrono::hours(0)}, {ZeroTime, std::chrono::hours(0)},
      {d1, std::chrono::hours(0)}, {d1, -std::chrono::minutes(150)}};
  for (const auto& [at, offset] : dates) {
    ListTrack t = ListJsonTrack("/pop/o/d" + std::to_string(dated.Tracks.size()) + ".mp3", "D");
    t.InsertionDate = at;
    t.InsertionZoneOffset = offset;
    // The positions run without gaps from 0, so the size before the insertion is the next free
    // one.
    dated.Tracks[int64_t(dated.Tracks.size())] = t;
    dated.AllTracks[int64_t(dated.AllTracks.size())] = t;
  }
  lists.push_back(dated);
  return lists;
}

TEST(ListJson, WritesTheDocumentWritersBytesAndReadsThemBack) {
  for (const List& list : ListJsonSamples()) {
    // The document writer gives the reference text that the direct writer and CompactJson are
    // compared with.
    auto [expected, err] = detail::JsonText(list);
    ASSERT_FALSE(err) << err.Text();
    std::string direct;
    ASSERT_TRUE(EncodeListDirectly(list, direct));
    EXPECT_EQ(direct, expected);
    EXPECT_EQ(CompactJson(list).first, expected);
    // Written in two parts, the same bytes.
    std::string parts = "kept";
    // The text already in the string shows that both parts append. The head has to come first,
    // since the two together must form the whole document.
    ASSERT_TRUE(EncodeListHeadDirectly(list, parts));
    ASSERT_TRUE(EncodeListTailDirectly(list, parts));
    EXPECT_EQ(parts, "kept" + expected);

    List read;
    // Besides returning true, the direct reader has to produce the same record as the document
    // reader, which is compared through the JSON of both.
    ASSERT_TRUE(DecodeListDirectly(expected, read)) << expected.substr(0, 200);
    List viaDocument;
    ASSERT_FALSE(detail::FromJsonText(expected, viaDocument));
    EXPECT_EQ(detail::JsonText(read).first, detail::JsonText(viaDocument).first);
    // The fields are also compared with the list the text came from, because two readers that lost
    // the same field would still agree with each other.
    EXPECT_EQ(read.Tracks, list.Tracks);
    EXPECT_EQ(read.AllTracks, list.AllTracks);
    EXPECT_EQ(read.Children, list.Children);
    EXPECT_EQ(read.Parents, list.Parents);
    EXPECT_EQ(read.LastChange, list.LastChange);
  }
}

TEST(ListJson, ATextNotValidUtf8IsWrittenByTheDocumentWriter) {
  List list;
  // C3 opens a two-byte character, but 28 is a plain parenthesis and can't continue it. FF in the
  // track title below doesn't occur in UTF-8 at all.
  list.Name = "bad \xC3\x28 byte";
  list.Tracks[0] = ListJsonTrack("/pop/o/m1.mp3", "\xFF");
  std::string direct = "kept";
  EXPECT_FALSE(EncodeListDirectly(list, direct));
  // A refusal must leave the output as it was, or a caller that falls back to the other writer
  // would have half a list in front of its text.
  EXPECT_EQ(direct, "kept");
  auto [text, err] = CompactJson(list);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, detail::JsonText(list).first);
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);  // replaced, as before

  // Either part refuses such a text of its own fields, leaving what was written.
  List tail;
  // Only the notes are bad here, and they belong to the tail, so the head succeeds and the tail
  // must refuse without touching it. The list used further down has its bad bytes in the name and
  // a track title, which the head refuses.
  tail.Notes = "bad \xC3\x28 notes";
  std::string parts = "kept";
  ASSERT_TRUE(EncodeListHeadDirectly(tail, parts));
  const std::string head = parts;
  EXPECT_FALSE(EncodeListTailDirectly(tail, parts));
  EXPECT_EQ(parts, head);
  parts = "kept";
  EXPECT_FALSE(EncodeListHeadDirectly(list, parts));
  EXPECT_EQ(parts, "kept");
}

// The list every text is read into: what a text leaves out keeps these values.
List ListJsonPreset() {
  List list;
  list.Lid = "0.preset";
  list.Name = "preset";
  list.Notes = "kept";
  list.AllTracksLimit = 9;
  // A track at a position of its own shows whether the old tracks are kept or dropped when a text
  // brings others. The test only asks that both readers do the same.
  list.Tracks[3] = ListJsonTrack("/pop/o/m9.mp3", "preset");
  return list;
}

TEST(ListJson, ReadsEveryTextAsTheDocumentReaderDoes) {
  // A track with its required and optional keys mixed in one object, reused in the cases below at
  // different positions.
  const std::string track = R"({"access":"/pop/o/m1.mp3","line1":"a","line2":"b","range":{"startTs":0,"endTs":-1},)"
                            R"("lid":"0.l","uploader":"u","intensity":1,"explicit":false,"unmanaged":false,)"
                            R"("insertionDate":"2026-01-02T03:04:05+01:00","nested":false})";
  struct Case {
    std::string text;
    bool direct;  // read without the document
  };
  // False says only that the direct reader declines, not that the text is invalid. Loops of 1.0
  // are a whole number and the surrogate pair is proper JSON, while the trailing comma and the
  // missing brace are real errors. For integers the edge is exact: -9223372036854775808 is read
  // directly, and one less is handed over.
  const std::vector<Case> cases = {
      {R"({"lid":"0.a","name":"n","tracks":{"0":)" + track + R"(,"2":)" + track + "}}", true},
      {" \n{ \"lid\" : \"0.a\" , \"tracks\" : { \"1\" : " + track + " } }\t", true},
      {R"({"lid":"0.a","tracks":{"1":)" + track + R"(,"0":)" + track + "}}", true},  // out of order
      {R"({"lid":"0.a","tracks":{"0":)" + track + R"(,"0":{"access":"/x/o/y.mp3"}}})", true},  // last wins
      {R"({"name":null,"tracks":null,"notes":"n"})", true},  // null keeps the values
      {R"({"tracks":{"0":{"range":null,"loops":null,"access":"/a/o/b.mp3"}}})", true},
      {R"({"name":"caf\u00e9 \"q\" \/ \\ \n","notes":"\u0000"})", true},
      {R"({"children":{"-1":"0.x","3":"0.y"},"parents":[],"lastChange":"2026-01-01T00:00:00Z"})", true},
      {R"({"allTracksLimit":-9223372036854775808})", true},
      {"{}", true},
      // handed over to the document reader
      {R"({"Name":"case"})", false},
      {R"({"name":"x","unknown":1})", false},
      {R"({"name":"a","name":"b"})", false},
      {R"({"tracks":{"0":{"range":{"startTs":5},"range":{"endTs":7}}}})", false},
      {R"({"tracks":{"0":{"loops":1.0}}})", false},
      {R"({"tracks":{"0":{"loops":1e3}}})", false},
      {R"({"allTracksLimit":9223372036854775808})", false},
      {R"({"allTracksLimit":-9223372036854775809})", false},
      {R"({"allTracksLimit":01})", false},
      {R"({"allTracksLimit":"1"})", false},
      {R"({"tracks":{"01":{}}})", false},
      {R"({"tracks":{"+1":{}}})", false},
      {R"({"tracks":{" 1":{}}})", false},
      {R"({"tracks":{"x":{}}})", false},
      {R"({"tracks":{"0":null}})", false},
      {R"({"tracks":[]})", false},
      {R"({"tracks":{"0":{"explicit":1}}})", false},
      {R"({"tracks":{"0":{"insertionDate":"yesterday"}}})", false},
      {R"({"lastChange":"2026-13-01T00:00:00Z"})", false},
      {R"({"children":{"0":7}})", false},
      {R"({"children":{"0":null}})", false},
      {R"({"parents":"0.p"})", false},
      {R"({"parents":["0.p",null]})", false},
      {R"({"name":"\ud83c\udfb5"})", false},
      {R"({"name":"\udc00"})", false},
      {R"({"name":"\x"})", false},
      {"{\"name\":\"\x01\"}", false},
      {"{\"name\":\"\xC3\x28\"}", false},
      {"\xEF\xBB\xBF{\"name\":\"bom\"}", false},
      {R"({"name":"a"} x)", false},
      {R"({"name":"a",})", false},
      {R"({"name":"a")", false},
      {"", false},
      {"null", false},
      {"[]", false},
      {R"({"tracks":{"0":{"access":"/a/o/b.mp3"}})", false},
  };
  // Each reader starts from its own fresh preset, so nothing that one of them changes can reach
  // another.
  for (const auto& c : cases) {
    List direct = ListJsonPreset();
    EXPECT_EQ(DecodeListDirectly(c.text, direct), c.direct) << c.text;
    List viaOverload = ListJsonPreset();
    List viaDocument = ListJsonPreset();
    // The fallback has to start from an untouched list. With {"name":"a",} the document reader
    // fails on the comma and keeps the name preset, so an "a" left behind by the direct attempt
    // would show up in the comparison.
    const Error overloadErr = DecodeJson(c.text, viaOverload);
    const Error documentErr = detail::FromJsonText(c.text, viaDocument);
    // The error texts must be equal as well, so a caller can't tell which reader ran. For a text
    // that reads well both are compared as no error.
    EXPECT_EQ(overloadErr.Text(), documentErr.Text()) << c.text;
    EXPECT_EQ(detail::JsonText(viaOverload).first, detail::JsonText(viaDocument).first) << c.text;
    EXPECT_EQ(viaOverload.Tracks, viaDocument.Tracks) << c.text;
  }
}

}  // namespace
}  // namespace zelvoh::com
