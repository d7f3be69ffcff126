// Typed member preferences: the stored text forms, the fall-back on the process's
// defaults and the table pages read.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "com/accounts/preferences.h"
#include "com/core/encoding.h"
#include "com/core/settings.h"

namespace zelvoh::com {
namespace {

using namespace std::chrono_literals;

// One static clock serves every call, so the returned reference shows whatever time was set last.
// Pass it straight into a setter; keeping two results to compare their times would give the same
// time twice.
const ManualClock& At(TimePoint t) {
  static ManualClock clock;
  clock.Set(t);
  return clock;
}

TEST(Preferences, StringsRoundTripWithBlanksAndPlusSigns) {
  const TimePoint t = TimePoint{} + 1000h;
  Preferences p;
  // The sample mixes a blank, a plus, a literal "%20", a two-byte letter and query separators, so
  // a missing or doubled escape step would change the text on its way back.
  const std::string text = "a b+c %20 é&=?";
  p = p.SetStringValueOf("motto", text, At(t));
  EXPECT_EQ(p.LastChanged(), t);
  ASSERT_TRUE(p.HasKey("string_motto"));
  EXPECT_FALSE(p.HasKey("motto"));
  // Blanks are stored as "%20", never as "+", so a "+" reads back as itself.
  EXPECT_EQ(p.KeyValues.at("string_motto"), Btoa(text));
  EXPECT_EQ(Atob(p.KeyValues.at("string_motto")).first, text);
  EXPECT_EQ(p.StringValueOf("motto"), text);
  EXPECT_EQ(p.StringValueOf("string_motto"), text);
  // A prefixed key is not prefixed twice.
  EXPECT_EQ(p.SetStringValueOf("string_motto", "x", At(t)).KeyValues.size(), 1u);

  // The trailing empty string has to survive: three elements go in and three must come out.
  p = p.SetStringsValueOf("tags", {"one two", "a+b", ""}, At(t));
  EXPECT_EQ(p.StringsValueOf("tags"), (std::vector<std::string>{"one two", "a+b", ""}));
  p = p.SetStringMapValueOf("links", {{"home page", "https://x.example/?a=1+2"}}, At(t));
  EXPECT_EQ(p.StringMapValueOf("links"), (std::map<std::string, std::string>{{"home page", "https://x.example/?a=1+2"}}));
}

TEST(Preferences, ValuesThatDoNotDecode) {
  Preferences p;
  // These entries are written straight into the map because the setters could not produce them.
  // The two "bad" values and the mixed one are valid base64, so they get past the first decoding
  // and fail, or half fail, at the JSON step.
  p.KeyValues = JsonMap<std::string>{{"string_raw", "not base64!"},
                                     {"strings_bad", Btoa("[\"a\", ")},
                                     {"strings_mixed", Btoa("[\"a\", 3, \"c\"]")},
                                     {"stringMap_bad", Btoa("[1]")},
                                     {"both", Btoa("exact")},
                                     {"string_both", Btoa("prefixed")}};
  // A stored text that is not base64 is given as stored.
  EXPECT_EQ(p.StringValueOf("raw"), "not base64!");
  // The exact key is read before the prefixed one.
  EXPECT_EQ(p.StringValueOf("both"), "exact");
  // The JSON array is cut short, and the whole list is dropped, "a" included.
  EXPECT_TRUE(p.StringsValueOf("bad").empty());
  // The number 3 becomes an empty string instead of being skipped, so "c" keeps its index 2.
  EXPECT_EQ(p.StringsValueOf("mixed"), (std::vector<std::string>{"a", "", "c"}));
  // The JSON is well formed here, but it is an array where a map needs an object.
  EXPECT_TRUE(p.StringMapValueOf("bad").empty());
}

TEST(Preferences, FloatsAreStoredWithSixDecimals) {
  Preferences p;
  p = p.SetFloatValueOf("shift", 2.5);
  EXPECT_EQ(p.KeyValues.at("float_shift"), "2.500000");
  EXPECT_EQ(p.FloatValueOf("shift"), 2.5);
  EXPECT_EQ(p.FloatValueOf("float_shift"), 2.5);
  // Written directly to reach texts that the setter's six-decimal format never gives.
  p.KeyValues["float_text"] = "two";
  p.KeyValues["float_tail"] = "2.5x";
  p.KeyValues["float_given"] = "2.5";
  EXPECT_EQ(p.FloatValueOf("text"), 0);
  // The whole text must be a number: "2.5x" yields 0, not its leading 2.5. A caller cannot tell
  // this 0 from a missing key or a stored zero.
  EXPECT_EQ(p.FloatValueOf("tail"), 0);
  EXPECT_EQ(p.FloatValueOf("given"), 2.5);
  EXPECT_EQ(p.FloatValueOf("missing"), 0);
}

TEST(Preferences, MissingKeysFallBackOnTheDefaults) {
  const Preferences& defaults = DefaultPreferences();
  EXPECT_TRUE(defaults.IsDefault());
  EXPECT_FALSE(NoPreferences().IsDefault());
  EXPECT_EQ(defaults.LastChanged(), StartTS);
  EXPECT_EQ(defaults.RawValueOf("float_supervisionTimeShift"), "0");

  Preferences member;
  EXPECT_EQ(member.RawValueOf("float_supervisionTimeShift"), "0");
  // The marker key falls back like any other, so an ordinary member reads "1" here too. A raw
  // lookup of it does not tell whether the record itself is the default one.
  EXPECT_EQ(member.RawValueOf("isDefaultPreferences"), "1");
  EXPECT_EQ(member.RawValueOf(""), "");
  EXPECT_EQ(member.RawValueOf("nothing"), "");
  EXPECT_TRUE(member.StringMapValueOf("memberLinks").empty());
  EXPECT_EQ(member.StringValueOf("nothing"), "");
  EXPECT_EQ(member.StringValueOf(""), "");
  // A member's own value wins over the default.
  member.KeyValues = JsonMap<std::string>{{"float_supervisionTimeShift", "3"}};
  EXPECT_EQ(member.RawValueOf("float_supervisionTimeShift"), "3");
  Preferences fakeDefault;
  fakeDefault.KeyValues = JsonMap<std::string>{{"isDefaultPreferences", "1"}};
  // The empty member above got "0" for this same key. Carrying the marker in its own map is what
  // stops the fall-back here.
  EXPECT_EQ(fakeDefault.RawValueOf("float_supervisionTimeShift"), "") << "a default record answers from itself";
}

TEST(Preferences, WritersStampTheChangeButAnEmptyKeyChangesNothing) {
  const TimePoint before = TimePoint{} + 10h;
  const TimePoint after = TimePoint{} + 20h;
  Preferences p = Preferences{}.SetFloatValueOf("x", 1, At(before));
  EXPECT_EQ(p.SetStringValueOf("", "v", At(after)).LastChanged(), before);
  EXPECT_EQ(p.DeleteValue("", At(after)).LastChanged(), before);
  // Deletion takes the key exactly as stored, so "x" misses "float_x". The key is not empty,
  // though, so the change time still moves from 10h to 20h.
  Preferences deleted = p.DeleteValue("x", At(after));
  EXPECT_TRUE(deleted.HasKey("float_x")) << "no prefix is added on deletion";
  EXPECT_EQ(deleted.LastChanged(), after);
  deleted = p.DeleteValue("float_x", At(after));
  EXPECT_FALSE(deleted.HasKey("float_x"));
  // Removing the last key leaves an empty map, which is distinct from a null one.
  EXPECT_FALSE(deleted.KeyValues.IsNull());
}

TEST(Preferences, GetValuesSpreadsMapsAndReencodesLists) {
  Preferences p;
  p = p.SetStringMapValueOf("links", {{"a", "1"}, {"b", "two words"}});
  p = p.SetStringsValueOf("tags", {"x"});
  p = p.SetStringValueOf("name", "Shop");
  p = p.SetFloatValueOf("shift", 1.5);
  // A map gives one entry per key, named with a dot and holding the plain text. A string stays in
  // its stored base64 form, while a list, already stored as base64 of its JSON, is encoded once
  // more: ["x"] has to be decoded twice to be read.
  EXPECT_EQ(p.GetValues(), (std::map<std::string, std::string>{
                               {"float_shift", "1.500000"},
                               {"stringMap_links.a", "1"},
                               {"stringMap_links.b", "two words"},
                               {"string_name", Btoa("Shop")},
                               {"strings_tags", Btoa(Btoa("[\"x\"]"))},
                           }));
}

}  // namespace
}  // namespace zelvoh::com
