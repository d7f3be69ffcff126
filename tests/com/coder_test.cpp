/*
 * Checks the Coder, an AES-256-GCM key and vector pair: its hex text form, sealing and opening of
 * bytes, hex strings and JSON, and the loading of key sets from files and from the environment.
 * Most tests seal with the fixed key of Fixed() or a random one, then open the result or damage it
 * first. Failures must return an error together with an empty result. The tests on key files and
 * on the shared key set assign the global coders, so they set what they compare against
 * themselves.
 */
#include "com/core/coder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "com/core/settings.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

namespace fs = std::filesystem;

// 88 hex digits: the first 64 are the 32 bytes of Secret, the last 24 the 12 bytes of Vector.
// Tests cut or alter this text at positions that depend on that layout.
const std::string kKeyText =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "a0a1a2a3a4a5a6a7a8a9aaab";

Coder Fixed() {
  auto [c, err] = CoderFrom(kKeyText);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// The defaults are neither empty nor zero, so a field that decoding did not touch can be told from
// one that was set to nothing.
struct Record {
  std::string Name = "unset";
  int Count = 7;
  bool operator==(const Record&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Record& r) { j = {{"name", r.Name}, {"count", r.Count}}; }
void from_json(const nlohmann::ordered_json& j, Record& r) {
  // Only keys that are present are read, which lets a partial record be laid over existing values.
  if (j.contains("name")) j.at("name").get_to(r.Name);
  if (j.contains("count")) j.at("count").get_to(r.Count);
}

using zelvoh::testing::TempDir;

// The temporary stream closes at the end of the statement, so the content is on disk before the
// caller reads it.
void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// Sealing and opening feed the cipher in slices; the output offsets run past 2 GiB
// without wrapping (an input that size is too big for a unit test, so the slicing is
// driven with a stand-in update that records where each slice goes).
TEST(CoderSlices, OffsetsPastTwoGiBStayExact) {
  constexpr size_t GiB = size_t{1} << 30;
  std::vector<std::pair<size_t, size_t>> calls;
  // 5 GiB + 7 in slices of 1 GiB makes five full slices and one of 7 bytes, hence six calls. The
  // update returns n, so input and output offsets advance together.
  auto total = detail::UpdateInSlices(5 * GiB + 7, GiB, [&](size_t in, int n, size_t out) {
    calls.emplace_back(in, out);
    return n;
  });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 5 * GiB + 7);
  const std::vector<std::pair<size_t, size_t>> expected = {
      {0, 0}, {GiB, GiB}, {2 * GiB, 2 * GiB}, {3 * GiB, 3 * GiB}, {4 * GiB, 4 * GiB}, {5 * GiB, 5 * GiB}};
  EXPECT_EQ(calls, expected);

  // Output follows what each update produced, and a failure stops the run.
  calls.clear();
  // Each update yields 16 bytes less than it was fed, so output offsets fall behind by 16 and then
  // 32. The slice starting at 2 GiB returns -1, and the run then gives no total at all.
  auto failed = detail::UpdateInSlices(3 * GiB, GiB, [&](size_t in, int n, size_t out) {
    calls.emplace_back(in, out);
    return in == 2 * GiB ? -1 : n - 16;
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {GiB, GiB - 16}, {2 * GiB, 2 * GiB - 32}}));
  // With no input the update is not called: this one would fail, yet the total is 0.
  EXPECT_EQ(detail::UpdateInSlices(0, GiB, [](size_t, int, size_t) { return -1; }), std::optional<size_t>(0));
}

TEST(Coder, TextFormRoundTrips) {
  Coder c = Fixed();
  EXPECT_EQ(c.Secret[0], 0x00);
  EXPECT_EQ(c.Secret[31], 0x1f);
  EXPECT_EQ(c.Vector[11], 0xab);
  EXPECT_EQ(c.ToHexString(), kKeyText);
  std::string upper = kKeyText;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(CoderFrom(upper).first, c);
  // A trailing newline, as text files often have, is tolerated.
  EXPECT_EQ(CoderFrom(kKeyText + "\n").first, c);
  auto [r, err] = NewRandomCoder();
  ASSERT_FALSE(err);
  EXPECT_FALSE(r.IsEmpty());
  EXPECT_EQ(CoderFrom(r.ToHexString()).first, r);
}

TEST(Coder, BadTextFormsFail) {
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  // 87 digits, one short of the 88 that a key set needs.
  auto [shortCoder, err] = CoderFrom(kKeyText.substr(0, 87));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the library never writes to standard output";
  // The same text is logged once and returned as the error, trailing space included.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"c is too short "});
  EXPECT_EQ(err.Text(), "c is too short ");
  EXPECT_TRUE(shortCoder.IsEmpty());
  std::string bad = kKeyText;
  // The length stays right and only one digit of the Secret part is invalid, so this reaches the
  // hex decoding and not the length check.
  bad[10] = 'g';
  auto [badCoder, badErr] = CoderFrom(bad);
  EXPECT_TRUE(badErr);
  EXPECT_TRUE(badCoder.IsEmpty());
}

TEST(Coder, SealIsDeterministicAndTagged) {
  Coder c = Fixed();
  auto [a, errA] = c.Encrypt("hello");
  auto [b, errB] = c.Encrypt("hello");
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  // The vector belongs to the Coder and is not drawn for each call, so equal text gives equal
  // bytes.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 5u + 16u);
  auto [empty, errE] = c.Encrypt("");
  ASSERT_FALSE(errE);
  // Sealing nothing still produces the 16-byte tag, which is therefore the shortest input that can
  // be opened.
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(c.Decrypt(empty).first, "");
  EXPECT_EQ(c.Decrypt(a).first, "hello");
}

// The published AES-256-GCM test vector (no associated data): the sealed form is the
// ciphertext immediately followed by the tag, nothing else.
TEST(Coder, SealedFormMatchesPublishedVector) {
  auto [c, err] = CoderFrom(
      "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"
      "cafebabefacedbaddecaf888");
  ASSERT_FALSE(err);
  auto [plain, _] = HexDecode(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  auto [sealed, sealErr] = c.Encrypt(plain);
  ASSERT_FALSE(sealErr);
  // The first 128 digits are the 64 bytes of ciphertext, as long as the plain text; the last 32
  // are the tag.
  EXPECT_EQ(HexEncode(sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
            "b094dac5d93471bdec1a502270e3cc6c");
  EXPECT_EQ(c.Decrypt(sealed).first, plain);
}

TEST(Coder, OpeningFailures) {
  Coder c = Fixed();
  auto [other, _] = NewRandomCoder();
  auto [sealed, err] = c.Encrypt("secret record");
  ASSERT_FALSE(err);
  // A foreign key set, an input one byte shorter than a tag, and no input at all.
  std::vector<std::pair<std::string, Coder>> cases = {{sealed, other}, {sealed.substr(0, 15), c}, {"", c}};
  // The 13 characters seal to 29 bytes, so flipping a bit at 0, 5 and 10 damages the ciphertext,
  // and at 15, 20 and 25 the tag.
  for (size_t i = 0; i < sealed.size(); i += 5) {
    std::string altered = sealed;
    altered[i] ^= 0x01;
    cases.emplace_back(altered, c);
  }
  for (auto& [data, coder] : cases) {
    auto [plain, openErr] = coder.Decrypt(data);
    // Every case gives the same text, so a caller cannot tell a wrong key from damaged or
    // truncated data.
    EXPECT_EQ(openErr.Text(), "cipher: message authentication failed");
    EXPECT_EQ(plain, "");
  }
}

TEST(Coder, EmptyKeySetNeverSeals) {
  Coder empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.Encrypt("x").second);
  // 20 bytes are enough to hold a tag, so the input is not refused for its length.
  EXPECT_TRUE(empty.Decrypt(std::string(20, '\0')).second);
}

TEST(Coder, HexStrings) {
  Coder c = Fixed();
  auto [hex, err] = c.EncryptHexString("text");
  ASSERT_FALSE(err);
  // Each of the 4 + 16 sealed bytes takes two digits: 40 in all.
  EXPECT_EQ(hex.size(), 2 * (4 + 16));
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c.DecryptHexString(upper).first, "text");
  // An odd number of digits, then two characters that are not hex.
  for (std::string bad : {hex.substr(1), "zz" + hex.substr(2)}) {
    auto [plain, badErr] = c.DecryptHexString(bad);
    EXPECT_TRUE(badErr);
    // Malformed hex must be reported as such and not as a failed authentication, since the data
    // never reached the cipher.
    EXPECT_NE(badErr.Text(), "cipher: message authentication failed");
    EXPECT_EQ(plain, "");
  }
}

TEST(Coder, JsonRecords) {
  Coder c = Fixed();
  Record in{"a \"quoted\" name", 3};
  auto [sealed, err] = c.EncryptJson(in);
  ASSERT_FALSE(err);
  // ordered_json keeps the order of insertion, so the exact text can be compared: "name" comes
  // before "count".
  EXPECT_EQ(c.Decrypt(sealed).first, R"({"name":"a \"quoted\" name","count":3})");
  Record out;
  EXPECT_FALSE(c.DecryptJson(sealed, out));
  EXPECT_EQ(out, in);

  // Missing keys keep the recipient's values.
  auto [partial, _] = c.EncryptJson(nlohmann::ordered_json{{"name", "only"}});
  Record kept{"x", 42};
  EXPECT_FALSE(c.DecryptJson(partial, kept));
  EXPECT_EQ(kept, (Record{"only", 42}));

  auto [hex, hexErr] = c.EncryptJsonHexString(in);
  ASSERT_FALSE(hexErr);
  Record fromHex;
  EXPECT_FALSE(c.DecryptJsonHexString(hex, fromHex));
  EXPECT_EQ(fromHex, in);

  auto [btoa, btoaErr] = c.EncryptJsonBtoaString(in);
  ASSERT_FALSE(btoaErr);
  Record fromBtoa;
  EXPECT_FALSE(c.DecryptJsonAtobString(btoa, fromBtoa));
  EXPECT_EQ(fromBtoa, in);

  std::map<std::string, std::string> plainMap;
  // Sealed correctly, so opening succeeds and the error can only come from parsing the JSON.
  auto [notJson, _2] = c.Encrypt("not json");
  EXPECT_TRUE(c.DecryptJson(notJson, plainMap));
}

TEST(Coder, LargeRecordsRoundTrip) {
  Coder c = Fixed();
  // The extra 7 bytes keep the length from being a multiple of the 16-byte cipher block.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // As 31 is odd, the pattern passes through all 256 byte values, NUL included, before it repeats.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
  auto [sealed, err] = c.Encrypt(big);
  ASSERT_FALSE(err);
  EXPECT_EQ(c.Decrypt(sealed).first, big);
}

TEST(Coder, KeyFiles) {
  TempDir dir;
  auto [r, _] = NewRandomCoder();
  ASSERT_FALSE(SaveCoder(r, dir / ".coder"));
  EXPECT_EQ(fs::status(dir / ".coder").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(LoadCoder(dir / ".coder").first, r);

  // An empty file, a text that is too short, and one of the right length whose last character is
  // not hex.
  struct Case {
    std::string content;
  } bad[] = {{""}, {kKeyText.substr(0, 80)}, {kKeyText.substr(0, 87) + "x"}};
  for (const auto& c : bad) {
    WriteFile(dir / "bad", c.content);
    auto [coder, err] = LoadCoder(dir / "bad");
    EXPECT_TRUE(err) << c.content;
    EXPECT_TRUE(coder.IsEmpty());
  }
  // Capture starts after the bad files, so the single line expected below belongs to the missing
  // file alone.
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  auto [missing, err] = LoadCoder(dir / "missing");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(err);
  EXPECT_TRUE(missing.IsEmpty());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "FS.Open has returned an error  " + err.Text());
}

TEST(Coder, SetCurrentCodersFromStopsAtFirstMissingFile) {
  TempDir dir;
  auto [cur, e1] = NewRandomCoder();
  auto [dur, e2] = NewRandomCoder();
  ASSERT_FALSE(SaveCoder(cur, dir / ".coder"));
  ASSERT_FALSE(SaveCoder(dur, dir / ".coder.durable"));
  // A recognisable value in both globals shows afterwards which of them the load replaced.
  Coder before = Fixed();
  PreviousCoder = before;
  DurableCoder = before;
  // The given path is the file of CurrentCoder; the others are found by adding ".previous" and
  // ".durable". They load in the order current, previous, durable, and ".coder.previous" does not
  // exist yet.
  Error err = SetCurrentCodersFrom(dir / ".coder");
  ASSERT_TRUE(err);
  // rfind with position 0 can only match at the start, so this checks that the error begins with
  // the name of the key set that failed.
  EXPECT_EQ(err.Text().rfind("PreviousCoder: ", 0), 0u) << err.Text();
  EXPECT_EQ(CurrentCoder, cur);
  // A failed load keeps the earlier value; the later file is not read.
  EXPECT_EQ(PreviousCoder, before);
  EXPECT_EQ(DurableCoder, before);

  auto [prev, e3] = NewRandomCoder();
  ASSERT_FALSE(SaveCoder(prev, dir / ".coder.previous"));
  EXPECT_FALSE(SetCurrentCodersFrom(dir / ".coder"));
  EXPECT_EQ(PreviousCoder, prev);
  EXPECT_EQ(DurableCoder, dur);
}

TEST(Coder, FreshConfigurationFolder) {
  TempDir dir;
  std::string conf = dir / "conf/sub";
  // Creates the missing parent "conf" as well, and fills the folder with the three key files that
  // the next load needs.
  ASSERT_FALSE(CreateConfigurationFolder(conf));
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_FALSE(SetCurrentCodersFrom(conf + "/.coder"));
  EXPECT_FALSE(CurrentCoder.IsEmpty());
  // The key sets are drawn separately; one set written to all three files would fail here.
  EXPECT_NE(CurrentCoder, PreviousCoder);
  EXPECT_NE(CurrentCoder, DurableCoder);
  // An existing folder keeps its key files.
  Coder durable = DurableCoder;
  ASSERT_FALSE(CreateConfigurationFolder(conf));
  EXPECT_EQ(LoadCoder(conf + "/.coder.durable").first, durable);
}

TEST(Coder, SharedDurableCoderFromSetting) {
  ResetDeploymentSettings();
  setenv("ZELVOH_SHARED_DURABLE_CODER", kKeyText.c_str(), 1);
  EXPECT_FALSE(LoadSharedDurableCoder());
  EXPECT_EQ(SharedDurableCoder, Fixed());
  // The variable is read again at each load, so the new value takes effect and its error is
  // returned.
  setenv("ZELVOH_SHARED_DURABLE_CODER", "short", 1);
  EXPECT_EQ(LoadSharedDurableCoder().Text(), "c is too short ");
  // EXPECT_EXIT runs the call in a child process, so its exit with code 1 does not end the test
  // run. The last argument is matched against what the child wrote to standard error.
  EXPECT_EXIT(FatalLogMustLoadSharedDurableCoder(), ::testing::ExitedWithCode(1), "MustLoadSharedDurableCoder");
  unsetenv("ZELVOH_SHARED_DURABLE_CODER");
}

TEST(Coder, DecryptInPlaceOpensWhatDecryptOpensAndRefusesTheRest) {
  auto [coder, err] = NewRandomCoder();
  ASSERT_FALSE(err);
  // Covers a sealed form that is only a tag, a single byte, and a longer text.
  for (std::string plain : {std::string(), std::string("x"), std::string(100000, 'm')}) {
    auto [sealed, sealErr] = coder.Encrypt(plain);
    ASSERT_FALSE(sealErr);
    // The call overwrites its buffer, so each attempt works on its own copy of the sealed bytes.
    Bytes data = sealed;
    ASSERT_FALSE(coder.DecryptInPlace(data)) << plain.size();
    // On success the buffer also shrinks: the 16 tag bytes are gone from its end.
    EXPECT_EQ(data, plain);
    Bytes tampered = sealed;
    // For the empty text this first byte already belongs to the tag; for the others it is
    // ciphertext.
    tampered[0] = static_cast<char>(tampered[0] ^ 1);
    EXPECT_TRUE(coder.DecryptInPlace(tampered)) << plain.size();
    Bytes other = sealed;
    EXPECT_TRUE(NewRandomCoder().first.DecryptInPlace(other)) << plain.size();
  }
  Bytes tooShort = "abc";
  EXPECT_TRUE(coder.DecryptInPlace(tooShort));
  // 20 characters, long enough for a tag, so it is the Coder without keys that is tested and not
  // the length.
  Bytes none = "0123456789abcdef0123";
  EXPECT_TRUE(Coder().DecryptInPlace(none));
}

}  // namespace
}  // namespace zelvoh::com
