/*
 * Checks the id helpers from the smallest unit up: number codes in two alphabets, the time-ordered
 * ids built on them, dotted and dashed composite ids, id lists, and short hashed pins. Encoders
 * and decoders are tested against each other and against values worked out by hand. The cases
 * share no state, so they can run in any order.
 */
#include "com/core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zelvoh::com {
namespace {

TEST(Ids, NewUIDStrictlyIncreasesWithinOneTick) {
  UID a = NewUID(""), b = NewUID(""), c = NewUID("");
  EXPECT_LT(Uint64(a), Uint64(b));
  EXPECT_LT(Uint64(b), Uint64(c));
  // Eleven base-54 digits cover values from 54^10, about 2.1e17, up to 54^11, about 1.1e19. The
  // text comparisons below hold only while the lengths are equal.
  EXPECT_EQ(a.size(), 11u);
  // Codes of one length sort as text in the order of their values.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(Ids, NewUIDWithPrefix) {
  UID id = NewUID("0");
  ASSERT_EQ(id.substr(0, 2), "0.");
  // Two characters for "0." plus the eleven of the code.
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(id.substr(2).find_first_not_of(Alphabet54), std::string::npos);
}

TEST(Ids, NewUIDIsUniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  // The outer vector gets its full size before any thread starts, and each thread appends only to
  // its own slot, so no lock is needed. The index t is captured by value because the loop goes on
  // changing it.
  std::vector<std::vector<UID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) got[t].push_back(NewUID("x"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<UID> all;
  for (auto& list : got) {
    // Order is checked within one thread only; between threads the test asks just for uniqueness,
    // through the set.
    for (size_t i = 1; i < list.size(); i++) EXPECT_LT(Uint64(list[i - 1]), Uint64(list[i]));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(Ids, Alphabets) {
  EXPECT_EQ(Alphabet54.size(), 54u);
  EXPECT_EQ(Alphabet31.size(), 31u);
  // A repeated character would shrink the set, and would also make decoding ambiguous.
  EXPECT_EQ(std::set<char>(Alphabet54.begin(), Alphabet54.end()).size(), 54u);
  for (char c : std::string_view("iloILO01")) EXPECT_EQ(Alphabet54.find(c), std::string_view::npos) << c;
  std::string without;
  for (char c : Alphabet54) {
    if (!(c >= 'A' && c <= 'Z')) without.push_back(c);
  }
  // Dropping the 23 capitals from the 54 characters leaves the 31, in the same order.
  EXPECT_EQ(without, Alphabet31);
}

TEST(Ids, EncodeDecodeRoundTrip) {
  EXPECT_EQ(EncodeUint64(0), std::string(1, Alphabet54[0]));
  EXPECT_EQ(Encode32Uint64(0), std::string(1, Alphabet31[0]));
  // The most significant digit comes first: 54 = 1 * 54 + 0.
  EXPECT_EQ(EncodeUint64(54), (std::string{Alphabet54[1], Alphabet54[0]}));
  // 53 is the last value with one base-54 digit, 54 the first with two, and ~0 the largest that
  // fits.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{53}, uint64_t{54}, uint64_t{1765432109876543210ull},
                     ~uint64_t{0}}) {
    EXPECT_EQ(decodeUint64(EncodeUint64(n), Alphabet54), n) << n;
    EXPECT_EQ(decodeUint64(Encode32Uint64(n), Alphabet31), n) << n;
  }
}

TEST(Ids, Uint64OfIds) {
  std::string code = EncodeUint64(123456789);
  // Only the part after the last dot is decoded.
  EXPECT_EQ(Uint64("a.b." + code), 123456789u);
  EXPECT_EQ(Uint64(code), 123456789u);
  EXPECT_EQ(Uint64(""), 0u);
  // A character outside the alphabet counts as -1 at its place.
  std::string bad = code;
  bad[bad.size() - 2] = '!';
  uint64_t placeValue = 54;
  uint64_t digit = Alphabet54.find(code[code.size() - 2]);
  // Here the replaced digit is 38, so the result drops by 39 * 54 = 2106, to 123454683.
  EXPECT_EQ(Uint64(bad), 123456789u - (digit + 1) * placeValue);
}

TEST(Ids, AccTidAndPrefix) {
  struct Case {
    std::string gid, accTid;
  } cases[] = {{"0.shop.g1", "0.shop"}, {"0.shop.g1.x", "0.shop"}, {"0.shop", "NoUID"}, {"", "NoUID"}};
  // An account part is returned only when a further dotted part follows it; "0.shop" alone gives
  // "NoUID".
  for (const auto& c : cases) EXPECT_EQ(AccTidOf(c.gid), c.accTid) << c.gid;
  EXPECT_EQ(AccTidPrefix("0.shop"), "0");
  EXPECT_EQ(AccTidPrefix("shop"), "shop");
}

TEST(Ids, ExternalIds) {
  EXPECT_EQ(FilteredString("  ab c\u00e9 "), "ABC\u00c9");
  EXPECT_EQ(UpperString("x y\u00e0"), "X Y\u00c0");
  EXPECT_TRUE(ExternalIdEquals("Caf\u00e9", "CAF\u00c9"));
  // Comparison ignores letter case, accented letters included, but spaces still count.
  EXPECT_FALSE(ExternalIdEquals("a b", "ab"));
}

TEST(Ids, ParsingCompositeIds) {
  GidDid d = NewGidDidFromString("");
  EXPECT_EQ(d.Gid, "");
  EXPECT_EQ(d.Did, "NoUID");
  d = NewGidDidFromString("g-d-m");
  EXPECT_EQ(d, (GidDid{"g", "d"}));
  GidDidMid t = NewGidDidMidFromString("g-d");
  EXPECT_EQ(t, (GidDidMid{"g", "d", "NoUID"}));
  t = NewGidDidMidFromString("g-d-m-extra");
  // Parts beyond the third are dropped, while a missing one becomes "NoUID".
  EXPECT_EQ(t.String(), "g-d-m");
  EXPECT_EQ(t.GidDid().GidDidString(), "g-d");
  EXPECT_EQ(t.GidMid().GidMidString(), "g-m");
  EXPECT_EQ(NewGidMidFromString("g").Mid, "NoUID");
}

TEST(Ids, Validity) {
  struct Case {
    std::string text;
    bool gidDid, gidMid;
  } cases[] = {
      {"g-d", true, true},     {"g-d-m", false, false}, {"g-", false, false},     {"-d", false, false},
      {"g-NoUID", true, false}, {"NoUID-m", true, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    // Both checks want exactly two non-empty parts; only the Gid-Mid check also refuses "NoUID" as
    // a part.
    EXPECT_EQ(IsValidGidDidString(c.text), c.gidDid) << c.text;
    EXPECT_EQ(IsValidGidMidString(c.text), c.gidMid) << c.text;
  }
  EXPECT_TRUE((GidDidMid{"", "", ""}).IsValid());
  EXPECT_FALSE((GidDidMid{"g", "NoUID", "m"}).IsValid());
}

TEST(Ids, CompositeJson) {
  nlohmann::ordered_json j = GidDidMid{"g", "d", "m"};
  EXPECT_EQ(j.dump(), R"({"Gid":"g","Did":"d","Mid":"m"})");
  EXPECT_EQ(nlohmann::json(GidMid{"g", "m"}).dump(), R"({"gid":"g","mid":"m"})");
  GidDid d{"keep", "keep"};
  nlohmann::json::parse(R"({"gid":"g2","other":1})").get_to(d);
  // A key missing from the document leaves its field as it was.
  EXPECT_EQ(d, (GidDid{"g2", "keep"}));
}

TEST(Ids, Lists) {
  IdList l = {"a", "b", "a", "c"};
  EXPECT_EQ(Exclude(l, "a"), (IdList{"b", "c"}));
  EXPECT_EQ(Exclude(l, "z"), l);
  EXPECT_EQ(l.size(), 4u);
  EXPECT_EQ(IndexOf(l, "c"), 3);
  EXPECT_EQ(IndexOf(l, "z"), -1);
  EXPECT_TRUE(Contains(l, "b"));
  EXPECT_FALSE(Contains(l, "B"));
  EXPECT_EQ(CommaSeparated({}), "");
  EXPECT_EQ(CommaSeparated(l), "a,b,a,c");
  EXPECT_EQ(CommaSeparatedString({"p1", "p2"}), "p1,p2");
  // Lengths must match, but how often each id occurs is not compared.
  EXPECT_TRUE(LidSEquals({"a", "a", "b"}, {"a", "b", "b"}));
  EXPECT_FALSE(LidSEquals({"a", "b"}, {"a", "b", "b"}));
  EXPECT_FALSE(LidSEquals({"a", "b"}, {"a", "c"}));
}

TEST(Ids, DevicesSortByCreation) {
  DidS dids = {"p." + EncodeUint64(300), "q." + EncodeUint64(5), EncodeUint64(54)};
  SortDidS(dids);
  // The order follows the decoded values 5, 54 and 300, whatever the prefix.
  EXPECT_EQ(dids, (DidS{"q." + EncodeUint64(5), EncodeUint64(54), "p." + EncodeUint64(300)}));
  IdList texts = {"b", "B", "a"};
  SortByText(texts);
  EXPECT_EQ(texts, (IdList{"B", "a", "b"}));
}

TEST(Ids, CodePins) {
  for (std::string s : {"", "a", "device-1", "some longer text to hash"}) {
    std::string pin = HashCRC32Alphabet32UPShort("pfx", s);
    ASSERT_EQ(pin.size(), 3u) << s;
    for (char c : pin) {
      EXPECT_NE(std::string_view("23456789ABCDEFGHJKMNPQRSTUVWXYZ").find(c), std::string_view::npos) << pin;
    }
    std::string full = HashCRC32Alphabet32UP("pfx-" + s);
    // A code has more than five characters once the CRC reaches 31^5 = 28629151; smaller values
    // take the other branch.
    if (full.size() > 5) {
      EXPECT_EQ(pin, full.substr(2, 3));
    } else {
      EXPECT_EQ(pin, full.substr(0, 3));
    }
  }
  // CRC-32 of "123456789" is cbf43926.
  EXPECT_EQ(HashCRC32Alphabet32UP("123456789"), [] {
    std::string s = Encode32Uint64(0xcbf43926u);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }());
}

}  // namespace
}  // namespace zelvoh::com
