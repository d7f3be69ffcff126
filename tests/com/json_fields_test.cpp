// The single field declaration of records: how keys are matched, what null and missing
// keys do, the special forms, and the conversion between the two kinds of document.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "com/core/json_fields.h"

namespace zelvoh::com {
namespace {

struct Part {
  std::string Shared;
};

struct Sample : Part {
  std::string Name = "kept";
  int64_t Count = 7;
  JsonList<std::string> Tags;
  JsonMap<int64_t> Scores;
  TimePoint When = ZeroTime;
  Nanoseconds Offset{5};
  std::string Optional;
  std::map<int64_t, std::string> Slots;
};

void JsonFields(JsonIo& io, Part& v) { io("shared", v.Shared); }

ZELVOH_JSON_RECORD(Sample)

void JsonFields(JsonIo& io, Sample& v) {
  io("name", v.Name);
  JsonFields(io, static_cast<Part&>(v));
  io("Count", v.Count);
  io("tags", v.Tags);
  io("scores", v.Scores);
  io("when", v.When);
  io("offset", v.Offset);
  io.OmitEmpty("optional", v.Optional);
  io.OmitEmpty("slots", v.Slots, PositionKeysCodec<std::string>{"bad slot "});
}

Sample Populated() {
  Sample s;
  s.Shared = "s";
  s.Tags = {"a"};
  s.Scores = {{"x", 1}};
  s.When = TimePoint(std::chrono::seconds(1)) + Nanoseconds(5);
  s.Slots = {{2, "two"}, {10, "ten"}};
  return s;
}

TEST(JsonFields, WritesInDeclaredOrderWithTheSpecialForms) {
  EXPECT_EQ(OJson(Sample{}).dump(),
            R"({"name":"kept","shared":"","Count":7,"tags":null,"scores":null,"when":"0001-01-01T00:00:00Z",)"
            R"("offset":5})");
  Sample s = Populated();
  s.Optional = "o";
  s.Tags = JsonList<std::string>::Empty();
  EXPECT_EQ(OJson(s).dump(),
            R"({"name":"kept","shared":"s","Count":7,"tags":[],"scores":{"x":1},)"
            R"("when":"1970-01-01T00:00:01.000000005Z","offset":5,"optional":"o","slots":{"2":"two","10":"ten"}})");
}

TEST(JsonFields, ReadingMatchesKeysAndHandlesNull) {
  struct Case {
    const char* json;
    const char* expected;  // the record written again after reading json into Populated()
  };
  const std::string kept =
      R"({"name":"kept","shared":"s","Count":7,"tags":["a"],"scores":{"x":1},)"
      R"("when":"1970-01-01T00:00:01.000000005Z","offset":5,"slots":{"2":"two","10":"ten"}})";
  const Case cases[] = {
      // Nothing given, unknown keys and null scalars keep every value.
      {R"({})", kept.c_str()},
      {R"({"unknown":{"deep":[1]},"NAMES":"x"})", kept.c_str()},
      {R"({"name":null,"Count":null,"when":null,"offset":null,"slots":null,"shared":null})", kept.c_str()},
      // A list or map read from null becomes absent; [] and {} make it present and empty.
      {R"({"tags":null,"scores":null})",
       R"({"name":"kept","shared":"s","Count":7,"tags":null,"scores":null,)"
       R"("when":"1970-01-01T00:00:01.000000005Z","offset":5,"slots":{"2":"two","10":"ten"}})"},
      {R"({"tags":[],"scores":{},"slots":{}})",
       R"({"name":"kept","shared":"s","Count":7,"tags":[],"scores":{},)"
       R"("when":"1970-01-01T00:00:01.000000005Z","offset":5})"},
      // Letter case is ignored when no key matches exactly; an exact match wins wherever it is.
      {R"({"NAME":"upper","count":1,"SHARED":"S","Tags":["b"],"When":"2001-02-03T04:05:06Z","OFFSET":-3})",
       R"({"name":"upper","shared":"S","Count":1,"tags":["b"],"scores":{"x":1},)"
       R"("when":"2001-02-03T04:05:06Z","offset":-3,"slots":{"2":"two","10":"ten"}})"},
      {R"({"NAME":"upper","name":"exact","Name":"other","count":1,"Count":2,"OPTIONAL":"o","slots":{"-1":"m"}})",
       R"({"name":"exact","shared":"s","Count":2,"tags":["a"],"scores":{"x":1},)"
       R"("when":"1970-01-01T00:00:01.000000005Z","offset":5,"optional":"o","slots":{"-1":"m"}})"},
  };
  for (const auto& c : cases) {
    Sample s = Populated();
    OJson::parse(c.json).get_to(s);
    EXPECT_EQ(OJson(s).dump(), c.expected) << c.json;
  }

  // A null record keeps every value.
  Sample s = Populated();
  OJson(nullptr).get_to(s);
  EXPECT_EQ(OJson(s).dump(), kept);
}

TEST(JsonFields, ReadingRefusesValuesOfTheWrongKind) {
  const char* refused[] = {
      R"([1,2])",           R"(5)",                 R"({"name":5})",     R"({"tags":"a"})",
      R"({"scores":[1]})",  R"({"when":"noon"})",   R"({"when":5})",     R"({"offset":"x"})",
      R"({"slots":[1]})",   R"({"slots":{"2x":"a"}})", R"({"slots":{"":"a"}})",
  };
  for (const char* json : refused) {
    Sample s;
    EXPECT_THROW(OJson::parse(json).get_to(s), nlohmann::json::exception) << json;
  }
}

TEST(JsonFields, PlainDocumentsConvertValueByValue) {
  // Plain documents hold records too, with their keys in byte order.
  Sample s = Populated();
  nlohmann::json plain = s;
  EXPECT_EQ(plain.dump(), nlohmann::json::parse(OJson(s).dump()).dump());
  Sample back = plain.get<Sample>();
  EXPECT_EQ(OJson(back).dump(), OJson(s).dump());

  // Every kind of value keeps its kind; a text that is not valid UTF-8 passes through
  // untouched (a text round trip would have refused it).
  OJson j = OJson::parse(R"({"z":1,"a":[true,null,-2,3.5,"t"],"m":{"k":{}}})");
  j["u"] = uint64_t{18446744073709551615u};
  j["bad"] = std::string("\xff\xfe");
  nlohmann::json p = PlainJson(j);
  EXPECT_TRUE(p["u"].is_number_unsigned());
  EXPECT_TRUE(p["a"][2].is_number_integer());
  EXPECT_EQ(p["bad"].get<std::string>(), "\xff\xfe");
  OJson again = OrderedJson(p);
  EXPECT_EQ(again.begin().key(), "a");  // plain documents sort their keys
  EXPECT_EQ(again["u"], j["u"]);
  EXPECT_EQ(again["a"], j["a"]);
  EXPECT_EQ(again["m"], j["m"]);
  EXPECT_EQ(again["bad"], j["bad"]);
  EXPECT_EQ(again["z"], j["z"]);
}

}  // namespace
}  // namespace zelvoh::com
