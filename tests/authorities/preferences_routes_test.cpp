// A member's typed preferences read, written and removed through the service.
#include <gtest/gtest.h>

#include "authorities/member_api_support.h"
#include "authorities/request_body.h"
#include "com/core/encoding.h"

namespace zelvoh::authorities::testing {
namespace {

// Set, Get and Remove act on member M of group G with token T, while StoredValues looks at the
// kept record, so a test can compare what was answered with what was stored.
class MemberPreferences : public MemberApiFixture {
 protected:
  // Key and type are joined into the path unescaped, so a test key must hold no slash or other
  // character that would change the route.
  http::Response Set(const std::string& key, const std::string& type, const std::string& body) {
    return Call("PUT", "/authorities/set/preference/" + key + "/" + type + "/for/member/" + G + "-M", T, body);
  }
  http::Response Get(const std::string& key, const std::string& type) {
    return Call("GET", "/authorities/get/preference/" + key + "/" + type + "/for/member/" + G + "-M", T);
  }
  // No type is passed: the caller gives the stored name, such as "float_k", not the "k" given to
  // Set.
  http::Response Remove(const std::string& key) {
    return Call("DELETE", "/authorities/preference/" + key + "/for/member/" + G + "-M", T);
  }
  com::JsonMap<std::string> StoredValues() { return Stored("M").Preferences.KeyValues; }
  // An answer that is not JSON, or has no text message, throws here and fails the calling test.
  static std::string MessageOf(const http::Response& answer) {
    return nlohmann::json::parse(answer.Body)["message"].get<std::string>();
  }
};

TEST_F(MemberPreferences, TypedValuesAreStoredUnderTheirPrefixAndReadBack) {
  Start();
  auto set = Set("k", "float", "0.5");
  ASSERT_EQ(set.Status, 201) << set.Body;
  // The value is rewritten, not echoed: "0.5" becomes six-decimal text, and key k gains the prefix
  // of its type.
  EXPECT_EQ(nlohmann::json::parse(set.Body)["keyValues"]["float_k"], "0.500000");
  EXPECT_EQ(StoredValues().at("float_k"), "0.500000");
  auto read = Get("k", "float");
  EXPECT_EQ(read.Status, 200);
  EXPECT_EQ(read.Body, "0.500000");
  // Only the first ten characters are compared, so a charset may follow the media type.
  EXPECT_EQ(read.Header.Get("Content-Type").substr(0, 10), "text/plain");

  // A key that already starts with its type's prefix is not prefixed twice, so "string_x" and "x"
  // name the same entry.
  ASSERT_EQ(Set("string_x", "string", "un café").Status, 201);
  EXPECT_EQ(StoredValues().at("string_x"), com::Btoa("un café"));
  EXPECT_FALSE(StoredValues().contains("string_string_x"));
  EXPECT_EQ(Get("x", "string").Body, "un café");

  ASSERT_EQ(Set("tags", "strings", R"(["a","b"])").Status, 201);
  // Both sides are parsed, so spacing in the returned JSON does not matter.
  EXPECT_EQ(nlohmann::json::parse(Get("tags", "strings").Body), nlohmann::json::parse(R"(["a","b"])"));
  ASSERT_EQ(Set("links", "stringMap", R"({"a":"1"})").Status, 201);
  EXPECT_EQ(nlohmann::json::parse(Get("links", "stringMap").Body), nlohmann::json::parse(R"({"a":"1"})"));
  // A missing key is no error: the read gives the empty value of the type asked for, null for
  // lists and maps and zero for a float.
  EXPECT_EQ(Get("absent", "strings").Body, "null");
  EXPECT_EQ(Get("absent", "stringMap").Body, "null");
  EXPECT_EQ(Get("absent", "float").Body, "0.000000");

  auto all = Call("GET", "/authorities/preferences/member/" + G + "-M", T);
  ASSERT_EQ(all.Status, 200);
  EXPECT_EQ(nlohmann::json::parse(all.Body)["keyValues"]["float_k"], "0.500000");
}

TEST_F(MemberPreferences, RefusedWritesStoreNothing) {
  Start();
  // One value is kept first, so a refused write that replaced or emptied the map would show too.
  ASSERT_EQ(Set("tags", "strings", R"(["kept"])").Status, 201);
  const auto before = StoredValues();
  struct Row {
    std::string key, type, body;
    int status;
    std::string message;
  };
  // An empty message means that only the status is checked. Type names are case-sensitive, and a
  // float that does not parse gets the same answer as an unknown type.
  const std::vector<Row> rows = {
      {"tags", "strings", R"({"a":"b"})", 417, ""},
      {"tags", "strings", "[1,", 417, ""},
      {"map", "stringMap", R"(["a"])", 417, ""},
      {"k", "Float", "0.5", 404, "Type not found: Float"},
      {"k", "float", "half", 404, "Type not found: float"},
      // One byte over the cap: no part of the body is taken for the value.
      {"tags", "string", std::string((256u << 10) + 1, 'x'), 412, ""},
  };
  for (const auto& row : rows) {
    // A long body is named by its size, not carried into the failure message.
    SCOPED_TRACE(row.type + " " + (row.body.size() > 64 ? std::to_string(row.body.size()) + " bytes" : row.body));
    auto answer = Set(row.key, row.type, row.body);
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    if (!row.message.empty()) { EXPECT_EQ(MessageOf(answer), row.message); }
    EXPECT_EQ(StoredValues(), before);
  }
  // Reads word an unknown type differently from writes, though both answer 404.
  auto unexpected = Get("k", "x");
  EXPECT_EQ(unexpected.Status, 404);
  EXPECT_EQ(MessageOf(unexpected), "Unexpected type x");
}

TEST_F(MemberPreferences, RemovalTakesTheExactKeyAndAlwaysCommits) {
  Start();
  ASSERT_EQ(Set("k", "float", "2").Status, 201);
  const auto stamped = Stored("M").Preferences.LastChange;
  // Without this step both commits could carry the same time, and the strict comparison of
  // LastChange below would fail.
  clock.Advance(std::chrono::minutes(1));
  // The stored key is "float_k", so "k" matches nothing, yet the answer is 200 and the change time
  // moves.
  auto kept = Remove("k");
  ASSERT_EQ(kept.Status, 200) << kept.Body;
  EXPECT_EQ(MessageOf(kept), "Done");
  EXPECT_EQ(StoredValues().at("float_k"), "2.000000");
  EXPECT_GT(Stored("M").Preferences.LastChange, stamped);
  ASSERT_EQ(Remove("float_k").Status, 200);
  EXPECT_FALSE(StoredValues().contains("float_k"));
  // The same path answered 200 with token T, so the 401 comes from the token and not from the
  // missing key.
  EXPECT_EQ(Call("DELETE", "/authorities/preference/k/for/member/" + G + "-M", TN).Status, 401);
}

}  // namespace
}  // namespace zelvoh::authorities::testing

namespace zelvoh::authorities::testing {
namespace {

TEST_F(MemberPreferences, KeysValuesAndTheirTotalStayWithinTheirBounds) {
  Start();
  // One value longer than a person types.
  auto tooLong = Set("long", "string", std::string(MaxTypedTextBytes + 1, 'x'));
  EXPECT_EQ(tooLong.Status, 412) << tooLong.Body;
  EXPECT_EQ(MessageOf(tooLong), "preference value is too long: " + std::to_string(MaxTypedTextBytes + 1) +
                                    " bytes, at most " + std::to_string(MaxTypedTextBytes));
  EXPECT_FALSE(StoredValues().contains("string_long"));

  // Values of a few KiB each, until their total reaches its bound.
  const std::string value(6 << 10, 'v');
  // Strings are stored through Btoa, four characters for three bytes: 6144 bytes become 8192, and
  // 262144 / 8192 = 32, hence the expected count between 20 and 40.
  int stored = 0;
  http::Response refused;
  // The cap ends the loop even if nothing is refused; the last status is then 201 and the check
  // after it fails.
  for (int i = 0; i < 100; ++i) {
    refused = Set("big" + std::to_string(i), "string", value);
    if (refused.Status != 201) break;
    ++stored;
  }
  EXPECT_EQ(refused.Status, 417) << refused.Body;
  EXPECT_EQ(MessageOf(refused), "preferences too large: at most 262144 bytes");
  EXPECT_GT(stored, 20);
  EXPECT_LT(stored, 40);
  const auto full = StoredValues();
  // Names count from 0, so the number stored is also the index of the refused key.
  EXPECT_FALSE(full.contains("string_big" + std::to_string(stored)));
  auto fresh = ExpectEveryAccountLoads();
  EXPECT_EQ(fresh->GetMember(com::GidMid{G, "M"}).first.Preferences.KeyValues, full);
  // A removal still goes through, and frees room.
  ASSERT_EQ(Remove("string_big0").Status, 200);
  EXPECT_EQ(Set("small", "float", "1").Status, 201);
}

TEST_F(MemberPreferences, TheNumberOfKeysStaysWithinItsBound) {
  Start();
  http::Response refused;
  int stored = 0;
  // Keys k0 to k255 fill the bound of 256, so k256 is the one refused and 300 tries are enough.
  for (int i = 0; i < 300; ++i) {
    refused = Set("k" + std::to_string(i), "float", "1");
    if (refused.Status != 201) break;
    ++stored;
  }
  EXPECT_EQ(refused.Status, 417) << refused.Body;
  EXPECT_EQ(MessageOf(refused), "too many preferences: at most 256 keys");
  const auto full = StoredValues();
  EXPECT_EQ(full.size(), 256u);
  // A key already present may still change.
  EXPECT_EQ(Set("k0", "float", "2").Status, 201);
  EXPECT_EQ(ExpectEveryAccountLoads()->GetMember(com::GidMid{G, "M"}).first.Preferences.KeyValues.size(), 256u);
}

}  // namespace
}  // namespace zelvoh::authorities::testing
