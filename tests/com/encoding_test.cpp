/*
 * Checks text encodings in both directions with fixed tables and round trips, then feeds the
 * decoders malformed input. Btoa escapes the text before applying base64, and Atob undoes the two
 * steps in reverse, so it can fail at either one. Decoders return the value with an error.
 */
#include "com/core/encoding.h"

#include <gtest/gtest.h>

namespace zelvoh::com {
namespace {

TEST(Encoding, BtoaAtob) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"a b", "YSUyMGI="},
      {"[]", "JTVCJTVE"},
      {"", ""},
      {"a+b", "YSUyQmI="},  // a literal "+" is escaped, so it survives the round trip
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Btoa(c.plain), c.encoded) << c.plain;
    auto [back, err] = Atob(c.encoded);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(back, c.plain);
  }
  std::string odd = "caf\xc3\xa9 \x01~._-";
  EXPECT_EQ(Atob(Btoa(odd)).first, odd);
}

TEST(Encoding, AtobFailures) {
  // When the base64 step fails the input comes back unchanged, unlike the failed escape below.
  auto [same, err] = Atob("not base64!");
  EXPECT_TRUE(err);
  EXPECT_EQ(same, "not base64!");
  // Valid base64 of "%zz": the escape is bad, so the text is empty.
  auto [empty, escErr] = Atob(Base64Encode("%zz"));
  EXPECT_TRUE(escErr);
  EXPECT_EQ(empty, "");
}

TEST(Encoding, Base64) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded).first, c.plain);
  }
  // Covers missing, excess and misplaced padding and a foreign character.
  for (std::string bad : {"Zg=", "Z===", "Zm9v=g==", "Zm9*", "=Zm9"}) EXPECT_TRUE(Base64Decode(bad).second) << bad;
}

TEST(Encoding, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00FF10").first, std::string("\x00\xff\x10", 3));
  for (std::string bad : {"0", "0g", "abc", "x0"}) EXPECT_TRUE(HexDecode(bad).second) << bad;
}

TEST(Encoding, QueryEscaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xc3\xa9~"), "a+b%26c%3Dd%2F%C3%A9~");
  // Lower-case hex digits are accepted, although escaping writes upper case.
  EXPECT_EQ(QueryUnescape("a+b%26c%3d").first, "a b&c=");
  for (std::string bad : {"%", "%2", "%g0", "a%2"}) EXPECT_TRUE(QueryUnescape(bad).second) << bad;
}

}  // namespace
}  // namespace zelvoh::com
