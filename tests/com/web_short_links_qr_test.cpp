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

http::Url mustParse(const std::string& text) {
  auto [u, err] = http::ParseUrl(text);
  EXPECT_FALSE(err) << err.Text();
  return u;
}

TEST(Shortener, AnswersBeforeTheDeadlineAndTooLateAfter) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  Shortener s(clock);
  auto target = mustParse("https://media.example.com:8443/stocks/a.mp3?x=1");
  auto [shortUrl, err] = s.AddUrlToShortener(clock.Now() + std::chrono::seconds(300), target);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(shortUrl.Scheme, "https");
  EXPECT_EQ(shortUrl.Host, "media.example.com:8443");
  ASSERT_EQ(shortUrl.Path.rfind("/s/", 0), 0u);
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
  EXPECT_EQ(s.GetUrl("neverIssued").second, ErrUnexistingShortCut);
}

TEST(Shortener, KeysAreUniqueUnderConcurrentAdditions) {
  Shortener s;
  auto target = mustParse("http://h:1/p");
  std::vector<std::thread> threads;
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
  EXPECT_EQ(all.size(), 800u);
}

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
  void SetUp() override { SetRepositoryPaths(repo.Path()); }
  void TearDown() override { SetRepositoryPaths(""); }
  std::string fileOf(const std::string& url) {
    const std::string prefix = "https://shop.example.com/repository/read";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return repo.Path() + url.substr(prefix.size());
  }
  static std::string decode(const std::string& png) {
    auto run = testing::RunProgram({"/usr/bin/zbarimg", "--raw", "-q", png});
    EXPECT_EQ(run.status, 0) << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }
  testing::TempDir repo;
};

TEST_F(QRImages, ImageIs512SquareAndDecodesToItsText) {
  const std::string text = "https://shop.example.com/activate/auto-connect/a.b.c-m/00ff?&replace=false&d1=A";
  auto url = CreateQRCodeImage("https://shop.example.com", text);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url.find("/repository/read/tmp/qr/"), std::string("https://shop.example.com").size());
  EXPECT_EQ(url.substr(url.size() - 4), ".png");
  // Any member may read the folder: the name is a keyed hash, neither the clock nor a
  // plain digest of the link, and the same text names the same image.
  const std::string prefix = "https://shop.example.com/repository/read/tmp/qr/";
  const std::string name = url.substr(prefix.size(), url.size() - prefix.size() - 4);
  EXPECT_EQ(name.size(), 64u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_NE(name, Sha256Hex(text));
  EXPECT_EQ(CreateQRCodeImage("https://shop.example.com", text), url);
  EXPECT_NE(CreateQRCodeImage("https://shop.example.com", text + "x"), url);
  const auto file = fileOf(url);
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info(file.c_str(), &w, &h, &n));
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(decode(file), text);
}

// Pages asking for the same link at once share one image, always whole.
TEST_F(QRImages, ConcurrentRequestsForOneTextShareOneWholeImage) {
  const std::string text = "https://shop.example.com/activate/auto-connect/a.b.c-m/beef?&replace=true";
  std::vector<std::string> urls(8);
  std::vector<std::thread> writers;
  for (auto& url : urls) writers.emplace_back([&] { url = CreateQRCodeImage("https://shop.example.com", text); });
  for (auto& writer : writers) writer.join();
  ASSERT_FALSE(urls[0].empty());
  for (const auto& url : urls) EXPECT_EQ(url, urls[0]);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(repo.Path() + "/tmp/qr")) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(decode(fileOf(urls[0])), text);
}

// A reused image near the end of its lifetime is written again, so the sweep does not
// take it from a page that has just shown it.
TEST_F(QRImages, AnAgeingImageIsRenewedWhenAskedForAgain) {
  const auto url = CreateQRCodeImage("https://shop.example.com", "renew me");
  const auto file = fileOf(url);
  const auto fresh = std::filesystem::last_write_time(file);
  std::filesystem::last_write_time(file, fresh - std::chrono::hours(1));
  ASSERT_EQ(CreateQRCodeImage("https://shop.example.com", "renew me"), url);
  EXPECT_EQ(std::filesystem::last_write_time(file), fresh - std::chrono::hours(1)) << "young: kept as it is";
  std::filesystem::last_write_time(file, fresh - QRFileLifetime + std::chrono::hours(1));
  ASSERT_EQ(CreateQRCodeImage("https://shop.example.com", "renew me"), url);
  EXPECT_GE(std::filesystem::last_write_time(file), fresh);
  EXPECT_EQ(PurgeQRFiles(std::chrono::system_clock::now()), 0);
  EXPECT_EQ(decode(file), "renew me");
}

TEST_F(QRImages, TextBeyondAsciiReadsBackAsUtf8) {
  for (const std::string text : {"é", "Café de la Gare — fête à 20 h", "Grüße, 東京"}) {
    auto url = CreateQRCodeImage("https://shop.example.com", text);
    ASSERT_FALSE(url.empty()) << text;
    EXPECT_EQ(decode(fileOf(url)), text);
  }
}

TEST_F(QRImages, FromBase64DecodesThePayloadOrShowsTheError) {
  auto good = CreateQRCodeImageFromBase64("https://shop.example.com", Btoa("hello world & more"));
  EXPECT_EQ(decode(fileOf(good)), "hello world & more");
  auto bad = CreateQRCodeImageFromBase64("https://shop.example.com", "%%%not base64");
  const auto expected = Atob("%%%not base64").second.Text();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(decode(fileOf(bad)), expected);
}

TEST_F(QRImages, TemplateFunctionQR) {
  auto t = TextTemplate();
  auto err = t.Parse("p", R"({{QR "https://shop.example.com" "aGk="}})");
  ASSERT_FALSE(err) << err.Text();
  std::string out;
  auto rerr = t.ExecuteTemplate(out, "p", tmpl::Value());
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(decode(fileOf(out)), "hi");
}

TEST_F(QRImages, UnwritableFolderGivesAnEmptyUrlAndOldFilesArePurged) {
  std::filesystem::create_directories(repo.Path() + "/tmp");
  {
    std::ofstream(repo.Path() + "/tmp/qr") << "a file where the folder should be";
    EXPECT_EQ(CreateQRCodeImage("https://shop.example.com", "x"), "");
    std::filesystem::remove(repo.Path() + "/tmp/qr");
  }
  auto url = CreateQRCodeImage("https://shop.example.com", "x");
  const auto file = fileOf(url);
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(PurgeQRFiles(now), 0);
  EXPECT_EQ(PurgeQRFiles(now + QRFileLifetime + std::chrono::minutes(1)), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Anyone may ask for images of new texts: past the cap the folder does not grow, texts
// already drawn keep their images, and the sweep's room is given to new texts again.
TEST_F(QRImages, AFullFolderTakesNoNewImages) {
  const std::string host = "https://shop.example.com";
  const auto kept = CreateQRCodeImage(host, "drawn before the flood");
  ASSERT_FALSE(kept.empty());
  const std::string folder = repo.Path() + "/tmp/qr";
  const auto old = std::filesystem::file_time_type::clock::now() - QRFileLifetime - std::chrono::hours(1);
  for (int64_t i = 1; i < QRFolderCap; ++i) {
    const std::string name = folder + "/filler-" + std::to_string(i) + ".png";
    std::ofstream(name) << "x";
    if (i <= 3) std::filesystem::last_write_time(name, old);
  }
  auto filesInFolder = [&] {
    return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
  };
  EXPECT_EQ(PurgeQRFiles(std::chrono::system_clock::now()), 3);
  ASSERT_EQ(filesInFolder(), QRFolderCap - 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(CreateQRCodeImage(host, "room " + std::to_string(i)).empty()) << i;
  ASSERT_EQ(filesInFolder(), QRFolderCap);
  std::vector<std::thread> flood;
  std::vector<std::string> urls(8);
  for (size_t t = 0; t < urls.size(); ++t) {
    flood.emplace_back([&, t] { urls[t] = CreateQRCodeImage(host, "flood " + std::to_string(t)); });
  }
  for (auto& thread : flood) thread.join();
  for (const auto& url : urls) EXPECT_EQ(url, "");
  EXPECT_EQ(filesInFolder(), QRFolderCap);
  EXPECT_EQ(CreateQRCodeImage(host, "drawn before the flood"), kept);
  EXPECT_EQ(decode(fileOf(kept)), "drawn before the flood");
}

}  // namespace
}  // namespace zelvoh::com
