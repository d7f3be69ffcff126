// Short links against an injected clock, and QR images decoded back by zbarimg.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <stb_image.h>

#include "com/core/digest.h"
#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/web/qr.h"
#include "com/web/shortener.h"
#include "com/web/templates.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zelvoh::com {
namespace {

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value; a
// bad address marks the test as failed and it goes on.
http::Url mustParse(const std::string& text) {
  auto [u, err] = http::ParseUrl(text);
  EXPECT_FALSE(err) << err.Text();
  return u;
}

// The short address keeps the target's scheme, host and port, and its path is /s/ followed by the
// key. The manual clock makes both sides of the deadline testable without waiting.
TEST(Shortener, AnswersBeforeTheDeadlineAndTooLateAfter) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  Shortener s(clock);
  auto target = mustParse("https://media.example.com:8443/stocks/a.mp3?x=1");
  auto [shortUrl, err] = s.AddUrlToShortener(clock.Now() + std::chrono::seconds(300), target);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(shortUrl.Scheme, "https");
  EXPECT_EQ(shortUrl.Host, "media.example.com:8443");
  ASSERT_EQ(shortUrl.Path.rfind("/s/", 0), 0u);
  // Drops the three characters of "/s/", as GetUrl takes the bare key.
  const std::string key = shortUrl.Path.substr(3);
  EXPECT_FALSE(key.empty());
  EXPECT_LE(key.size(), 13u);

  auto [got, gerr] = s.GetUrl(key);
  ASSERT_FALSE(gerr);
  EXPECT_EQ(got.String(), target.String());

  clock.Advance(std::chrono::seconds(300));  // at the deadline: still valid
  EXPECT_FALSE(s.GetUrl(key).second);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(s.GetUrl(key).second, ErrStTooLate);
  // A key never issued is told apart from one that has run out.
  EXPECT_EQ(s.GetUrl("neverIssued").second, ErrUnexistingShortCut);
}

TEST(Shortener, KeysAreUniqueUnderConcurrentAdditions) {
  Shortener s;
  auto target = mustParse("http://h:1/p");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends only to its own list, so the lists
  // need no lock.
  std::vector<std::vector<std::string>> keys(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto [u, err] = s.AddUrlToShortener(std::chrono::system_clock::now() + std::chrono::minutes(5), target);
        if (!err) keys[t].push_back(u.Path);
        (void)s.GetUrl(u.Path.substr(3));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& k : keys) all.insert(k.begin(), k.end());
  // 4 threads with 200 additions each make 800. A repeated key would merge in the set, and a
  // failed addition would be missing, so either lowers the count.
  EXPECT_EQ(all.size(), 800u);
}

// A short address borrows scheme and host from its target, and a relative target has neither to
// give.
TEST(Shortener, TargetWithoutSchemeIsStoredButReportsAnError) {
  Shortener s;
  auto [u, err] = s.AddUrlToShortener(std::chrono::system_clock::now(), mustParse("/relative/only"));
  EXPECT_TRUE(err);
  EXPECT_EQ(s.Size(), 1u);
}

TEST(Shortener, EntriesLongPastTheirDeadlineArePurged) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  Shortener s(clock);
  auto target = mustParse("http://h/p");
  auto [old, err] = s.AddUrlToShortener(clock.Now() + std::chrono::seconds(10), target);
  ASSERT_FALSE(err);
  clock.Advance(std::chrono::hours(2));
  s.AddUrlToShortener(clock.Now() + std::chrono::seconds(10), target);
  EXPECT_EQ(s.GetUrl(old.Path.substr(3)).second, ErrStTooLate);  // kept a while to answer "too late"
  // The first entry is now past its deadline by PurgeAfter plus two hours less 10 seconds and
  // goes. The second is past it by PurgeAfter less 10 seconds and stays, which with the third
  // entry makes the size 2.
  clock.Advance(Shortener::PurgeAfter);
  s.AddUrlToShortener(clock.Now() + std::chrono::seconds(10), target);
  EXPECT_EQ(s.GetUrl(old.Path.substr(3)).second, ErrUnexistingShortCut);
  EXPECT_EQ(s.Size(), 2u);
}

// The keyed hash that names QR images, against the published test vector.
TEST(QRImageNames, HmacSha256MatchesTheKnownAnswer) {
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string data = "what do ya want for nothing?";
  EXPECT_NE(HmacSha256Hex("Jeff", data), HmacSha256Hex("Jefe", data));
}

class QRImages : public ::testing::Test {
 protected:
  // The PNG of the image text, written where zbarimg and stb can read it.
  std::string fileOf(const std::string& image) {
    auto [png, err] = Base64Decode(image);
    EXPECT_FALSE(err) << err.Text();
    // The counter gives each image its own file, so a test that draws several does not overwrite
    // one.
    const std::string path = dir.Path() + "/qr-" + std::to_string(files++) + ".png";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // another program opens it.
    std::ofstream(path, std::ios::binary) << png;
    return path;
  }
  static std::string decode(const std::string& png) {
    // With --raw zbarimg prints the text without the name of the code type in front; the line end
    // it adds is removed below.
    auto run = testing::RunProgram({"/usr/bin/zbarimg", "--raw", "-q", png});
    EXPECT_EQ(run.status, 0) << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }
  testing::TempDir dir;
  int files = 0;
};

// The image travels inside the page: nothing is written to the repository.
TEST_F(QRImages, ImageIs512SquareAndDecodesToItsText) {
  testing::TempDir repo;
  SetRepositoryPaths(repo.Path());
  const std::string text = "https://shop.example.com/activate/auto-connect/a.b.c-m/00ff?&replace=false&d1=A";
  auto image = CreateQRCodeImage(text);
  // Reset ahead of the first ASSERT, which would leave the test early and keep later tests on a
  // deleted directory.
  SetRepositoryPaths("");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(repo.Path()));
  const auto file = fileOf(image);
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info(file.c_str(), &w, &h, &n));
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(decode(file), text);
}

TEST_F(QRImages, TextBeyondAsciiReadsBackAsUtf8) {
  // Latin-1 could hold é and ü but neither the long dash nor 東京, so the text has to survive as
  // UTF-8.
  for (const std::string text : {"é", "Café de la Gare — fête à 20 h", "Grüße, 東京"}) {
    auto image = CreateQRCodeImage(text);
    ASSERT_FALSE(image.empty()) << text;
    EXPECT_EQ(decode(fileOf(image)), text);
  }
}

TEST_F(QRImages, FromBase64DecodesThePayloadOrShowsTheError) {
  auto good = CreateQRCodeImageFromBase64(Btoa("hello world & more"));
  EXPECT_EQ(decode(fileOf(good)), "hello world & more");
  auto bad = CreateQRCodeImageFromBase64("%%%not base64");
  // Taken from Atob itself, so the test does not fix the wording, only that the image shows that
  // same error.
  const auto expected = Atob("%%%not base64").second.Text();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(decode(fileOf(bad)), expected);
}

// Too long a text for any QR code draws nothing.
TEST_F(QRImages, ATextTooLongForACodeGivesNoImage) { EXPECT_EQ(CreateQRCodeImage(std::string(8000, 'x')), ""); }

TEST_F(QRImages, TemplateFunctionQR) {
  auto t = TextTemplate();
  // The second argument is base64, and "aGk=" stands for "hi". The address given first does not
  // appear in the decoded text.
  auto err = t.Parse("p", R"({{QR "https://shop.example.com" "aGk="}})");
  ASSERT_FALSE(err) << err.Text();
  std::string out;
  auto rerr = t.ExecuteTemplate(out, "p", tmpl::Value());
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(decode(fileOf(out)), "hi");
}

}  // namespace
}  // namespace zelvoh::com
