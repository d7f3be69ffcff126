// Outside JSON read in one pass: the same values and errors as the library's own parser,
// repeated keys as it keeps them, bounded nesting, and objects of many keys.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "com/core/json_fields.h"
#include "com/core/json_parse.h"
#include "com/core/storage.h"

namespace zelvoh::com {
namespace {

// The expected values come from the library at run time instead of being written out, so the two
// parsers are compared directly on every text.
TEST(JsonParse, ReadsAsTheLibraryParserDoes) {
  const char* texts[] = {
      "null", "true", "-12", "18446744073709551615", "1.5e3", "\"a\\u00e9\\n\"", "[]", "{}",
      R"({"z":1,"a":[1,{"b":null,"c":[true,false]}],"m":{"x":"y"}})",
      // A repeated key keeps its first place and its last value, nested values included.
      R"({"a":1,"b":2,"a":{"n":[1]},"c":3})",
      // The same past the size where keys are hashed.
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,)"
      R"("k13":13,"k14":14,"k15":15,"k16":16,"k3":"again","k17":17,"k16":"late","k0":[0]})",
      " [ 1 , \"two\" , [ [ ] ] ] ",
      // Numbers as the library types them, escapes, surrogate pairs, a byte-order mark.
      "[0,-0,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551616,-9223372036854775809]",
      "[0.5,-1.25e-3,1E+2,1e-400,123456789012345678901234567890]",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20ac\\ud83d\\ude00 é€😀\"",
      "\xEF\xBB\xBF{\"bom\":true}",
  };
  for (const char* text : texts) {
    auto [ordered, err] = ParseJson(text);
    ASSERT_FALSE(err) << text << ": " << err.Text();
    const auto expected = nlohmann::ordered_json::parse(text);
    // Comparing the dumped text also pins key order and the way numbers are typed, which comparing
    // values would let through: the library treats 1 and 1.0 as equal.
    EXPECT_EQ(ordered.dump(), expected.dump()) << text;
    auto [plain, plainErr] = ParsePlainJson(text);
    ASSERT_FALSE(plainErr) << text;
    EXPECT_EQ(plain, nlohmann::json::parse(text)) << text;
  }
}

// Covers broken structure, malformed numbers, doubles out of range, raw control characters,
// invalid UTF-8 and unpaired surrogates.
TEST(JsonParse, RefusesWhatTheLibraryParserRefuses) {
  const std::string texts[] = {"", " ", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "tru", "nul", "1 2",
                               "01", "-", "1.", ".5", "1e", "+1", "\"\\x\"", "\"a", "{\"a\":1}}", "1e999", "[1e400]",
                               "\"\x01\"", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\\ud800\"",
                               "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\u12g4\"", "[1]x", "NaN", "[-]"};
  for (const std::string& text : texts) {
    // The library is asked first, so a text it accepts cannot stay in this table unnoticed.
    bool libraryRefuses = false;
    try {
      const auto parsed = nlohmann::ordered_json::parse(text);
      (void)parsed;
    } catch (const nlohmann::json::exception&) {
      libraryRefuses = true;
    }
    EXPECT_TRUE(libraryRefuses) << text;
    auto [value, err] = ParseJson(text);
    ASSERT_TRUE(err) << text;
    // rfind with position 0 serves as a starts-with test. Every message must carry the "json: "
    // prefix and an offset; the exact wording is pinned only for the two texts after the loop.
    EXPECT_TRUE(err.Text().rfind("json: ", 0) == 0 && err.Text().find(" at offset ") != std::string::npos)
        << err.Text();
    EXPECT_TRUE(ParseJsonOrDiscarded(text).is_discarded()) << text;
    EXPECT_TRUE(ParsePlainJson(text).second) << text;
  }
  // Offsets count bytes from zero: the x is the eighth byte, hence 7.
  EXPECT_EQ(ParseJson("[1, 2, x]").second.Text(), "json: invalid number at offset 7");
  EXPECT_EQ(ParseJson("{\"a\":1 \"b\":2}").second.Text(), "json: expected ',' or '}' at offset 7");
}

TEST(JsonParse, NestingIsBounded) {
  auto nested = [](size_t depth, char open, char close, const std::string& inner) {
    return std::string(depth, open) + inner + std::string(depth, close);
  };
  // The limit is inclusive: exactly MaxJsonDepth open brackets still parse.
  EXPECT_FALSE(ParseJson(nested(MaxJsonDepth, '[', ']', "1")).second);
  // The unclosed run of brackets must give the nesting message too, which shows that the depth is
  // checked on the way down, before the missing ends are noticed.
  for (const std::string& text : {nested(MaxJsonDepth + 1, '[', ']', "1"), nested(100000, '[', ']', ""),
                                  std::string(100000, '['), [] {
                                    std::string t;
                                    for (int i = 0; i < 50000; ++i) t += "{\"a\":";
                                    return t + "1" + std::string(50000, '}');
                                  }()}) {
    auto [value, err] = ParseJson(text);
    EXPECT_EQ(err.Text().rfind("json: nesting deeper than 256 levels at offset ", 0), 0u) << err.Text();
    EXPECT_TRUE(ParsePlainJson(text).second) << text.substr(0, 20);
  }
  // With a limit of 2, the third bracket is refused, and it stands at offset 2.
  EXPECT_EQ(ParseJson("[[[1]]]", 2).second.Text(), "json: nesting deeper than 2 levels at offset 2");
}

TEST(JsonParse, AnObjectOfManyKeysKeepsEveryKeyInOrder) {
  // At this size a linear search for each new key would cost about 20 billion comparisons, so a
  // slow duplicate check shows up as a very long run.
  constexpr int keys = 200000;
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // Repeats an early key at the very end: its value must change while its place, and the number of
  // keys, stay the same.
  text += ",\"k7\":\"last\"}";
  auto [value, err] = ParseJson(text);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(value.size(), size_t(keys));
  EXPECT_EQ(value.items().begin().key(), "k0");
  // The ordered document keeps its object as a vector of pairs, which is why entries can be
  // reached by position here.
  auto& items = value.get_ref<nlohmann::ordered_json::object_t&>();
  EXPECT_EQ(items.back().first, "k" + std::to_string(keys - 1));
  EXPECT_EQ(items.begin()[7].first, "k7");
  EXPECT_EQ(value["k7"], "last");
  EXPECT_EQ(value["k123456"], 123456);
}

// A small record for checking that decoding into a struct goes through the same parser rules.
struct Reading {
  std::string Name;
  JsonList<int64_t> Values;
};
ZELVOH_JSON_RECORD(Reading)
void JsonFields(JsonIo& io, Reading& v) {
  io("name", v.Name);
  io("values", v.Values);
}

TEST(JsonParse, RecordsDecodeThroughIt) {
  Reading sample;
  // The second "name" wins, and the unknown "extra" is skipped without an error.
  EXPECT_FALSE(DecodeJson(R"({"name":"x","values":[1,2],"name":"y","extra":{"deep":[[[]]]}})", sample));
  EXPECT_EQ(sample.Name, "y");
  EXPECT_EQ(sample.Values, (JsonList<int64_t>{1, 2}));
  Reading deep;
  // The nine bytes of {"extra": come first and the object itself is level 1, so 255 brackets fit
  // at offsets 9 to 263 and the one at 264 is too deep. The limit holds even under a key the
  // record does not know.
  EXPECT_EQ(DecodeJson("{\"extra\":" + std::string(1000, '[') + std::string(1000, ']') + "}", deep).Text(),
            "json: nesting deeper than 256 levels at offset 264");
}

}  // namespace
}  // namespace zelvoh::com
