#pragma once
// Golden JSON forms of records (tests/fixtures/records/<name>.json for a populated value,
// <name>.default.json for a default one): each is written and compared byte for byte,
// read back and written again, through both kinds of JSON document.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvoh::testing {

inline std::string ReadRecordFixture(const std::string& name) {
  std::ifstream in(std::string(ZELVOH_FIXTURES) + "/records/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One record type: its golden file names and how to write, read and rewrite it.
struct RecordCase {
  std::string name;
  std::function<std::string()> writePopulated;
  std::function<std::string()> writeDefault;
  std::function<std::string(const std::string&)> rewrite;       // ordered document
  std::function<std::string(const std::string&)> rewritePlain;  // plain document
  std::function<std::string()> writePopulatedPlain;
};

template <typename T>
RecordCase Case(std::string name, std::function<T()> populated) {
  using Ordered = nlohmann::ordered_json;
  RecordCase c;
  c.name = std::move(name);
  c.writePopulated = [populated] { return Ordered(populated()).dump(); };
  c.writeDefault = [] { return Ordered(T{}).dump(); };
  c.rewrite = [](const std::string& text) { return Ordered(Ordered::parse(text).get<T>()).dump(); };
  if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
    c.rewritePlain = [](const std::string& text) {
      return nlohmann::json(nlohmann::json::parse(text).get<T>()).dump();
    };
    c.writePopulatedPlain = [populated] { return nlohmann::json(populated()).dump(); };
  }
  return c;
}

inline void ExpectGoldenRecords(const std::vector<RecordCase>& records) {
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    const std::string populated = ReadRecordFixture(record.name + ".json");
    const std::string empty = ReadRecordFixture(record.name + ".default.json");
    ASSERT_FALSE(populated.empty());
    ASSERT_FALSE(empty.empty());

    EXPECT_EQ(record.writePopulated(), populated);
    EXPECT_EQ(record.writeDefault(), empty);
    // Read back: every field comes back under its own key, so writing again gives
    // the same bytes.
    EXPECT_EQ(record.rewrite(populated), populated);
    EXPECT_EQ(record.rewrite(empty), empty);

    // A plain document holds the same values, its keys in byte order.
    if (!record.writePopulatedPlain) continue;
    const std::string plain = nlohmann::json::parse(populated).dump();
    EXPECT_EQ(record.writePopulatedPlain(), plain);
    EXPECT_EQ(record.rewritePlain(plain), plain);
  }
}

}  // namespace zelvoh::testing
