// Likes and dislikes through the player handler: the answers, the history line each
// writes and the counts of the device's synthesis.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "channel/facts.h"
#include "com/core/strings.h"
#include "com/lists/repository_paths.h"
#include "fleets/appreciations.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using namespace std::chrono_literals;

// Drives the like and dislike routes over HTTP and reads the outcome from today's history file of
// device D. The file is written after the answer, so tests go through WaitForLines() before they
// look at lines or at the synthesis counts.
class Appreciations : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    Start();
  }

  std::string HistoryOfToday() const { return com::HistoriesPathFor(G, D, std::chrono::system_clock::now()).first; }

  // The lines of today's history once it holds n of them (the fact is recorded after
  // the answer); what it holds after a few seconds otherwise.
  std::vector<std::string> WaitForLines(size_t n) const {
    std::vector<std::string> lines;
    // At most 300 rounds of 10 ms, about three seconds. After that the lines found so far are
    // returned and the caller's size check fails with them.
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(HistoryOfToday());
      std::stringstream text;
      text << in.rdbuf();
      lines = com::SplitString(text.str(), "\n");
      // Text ending in a newline splits into one more piece than it has lines: "x\n" gives "x" and
      // "", so n = 1 needs two pieces. The empty last piece also shows that the final line is
      // complete; a half-written one keeps the loop waiting.
      if (lines.size() >= n + 1 && lines.back().empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    // Drops the piece after the last newline, so the size returned is the number of lines. A
    // missing file ends up as an empty list.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // The path is appended to "/media/0" and so must begin with a slash. The body is returned for
  // tests that look into the message, while the status is checked here.
  std::string Like(const std::string& method, const std::string& kind, const std::string& path,
                   const std::string& body, int status) {
    auto response = Call(method, "/fleets/" + kind + "/" + GDM() + "/media/0" + path, T, body);
    EXPECT_EQ(response.Status, status) << method << " " << kind << " " << response.Body;
    return response.Body;
  }
};

TEST_F(Appreciations, EachAppreciationIsAFact) {
  const std::string path = "/catalogs/pop/o/track-12.mp3", body = R"({"line1":"Title","line2":"Artist"})";
  // Taken before the request, so the time written in the line can be compared as equal or later.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(Like("POST", "like", path, body, 201), "");
  auto lines = WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const auto fields = com::SplitString(lines[0], " | ");
  // The nine fields are the Unix seconds, the time as text, member, mail address, verb, media id,
  // media path and the two display lines.
  ASSERT_EQ(fields.size(), 9u) << lines[0];
  EXPECT_GE(std::stoll(fields[0]), com::UnixSeconds(before));
  EXPECT_EQ(fields[1].size(), 19u);
  EXPECT_EQ(fields[1].substr(0, 10), channel::HistoryTimeText(before).substr(0, 10));
  // Compares from the member field on, which leaves out the two time fields that differ from run
  // to run.
  EXPECT_EQ(lines[0].substr(lines[0].find(" | M | ")),
            " | M | M@shop.example | liked | track-12 | /catalogs/pop/o/track-12.mp3 | Title | Artist");

  Like("DELETE", "like", path, body, 201);
  Like("POST", "dislike", path, body, 201);
  Like("POST", "dislike", path, body, 201);
  Like("DELETE", "dislike", path, body, 201);
  // Five lines are the first like and the four calls above; the file is appended to, not started
  // again.
  lines = WaitForLines(5);
  ASSERT_EQ(lines.size(), 5u);
  const char* verbs[] = {"liked", "removedLike", "disliked", "disliked", "removedDislike"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(com::SplitString(lines[i], " | ")[4], verbs[i]) << i;

  auto s = channel::SharedFactsStorage().SynthesisFor({G, D}, std::chrono::days(1), 10, false);
  EXPECT_EQ(s->LikesFor("track-12"), 0);
  // The like and its removal cancel out to 0. Two dislikes less one removal leave 1, so a repeated
  // dislike by the same member counts again.
  EXPECT_EQ(s->DislikeFor("track-12"), 1);
}

TEST_F(Appreciations, Refusals) {
  const std::string path = "/catalogs/pop/o/track-12.mp3";
  auto message = [](const std::string& body) { return nlohmann::json::parse(body).value("message", ""); };
  EXPECT_TRUE(message(Like("POST", "like", path, "", 404)).starts_with("appreciate PlayingPayload decoding Did fail: "));
  // The prefix of the message tells the two handlers apart: "appreciate" answers POST and
  // "removeAppreciation" answers DELETE, for likes and dislikes alike.
  EXPECT_TRUE(message(Like("DELETE", "dislike", path, "", 404))
                  .starts_with("removeAppreciation PlayingPayload decoding Did fail: "));
  EXPECT_TRUE(message(Like("POST", "like", path, "[1]", 404)).starts_with("appreciate PlayingPayload decoding"));
  // Two ids name no device for the gate; an internal member passes it and meets the body's check.
  EXPECT_EQ(Call("POST", "/fleets/like/" + GD() + "/media/0" + path, T, "{}").Status, 403);
  // The same short ids as above, now with an internal token: the refusal changes from the gate's
  // 403 to the handler's 404, which shows which of the two checks answered.
  auto shortIds = Call("POST", "/fleets/like/" + GD() + "/media/0" + path, TI, "{}");
  EXPECT_EQ(shortIds.Status, 404);
  EXPECT_EQ(message(shortIds.Body), "Invalid Gid-Did-Mid: " + GD());
  EXPECT_EQ(Call("POST", "/fleets/like/" + GDM() + "/media/0" + path, "", "{}").Status, 403);
  EXPECT_EQ(Call("POST", "/fleets/like/" + GDM() + "/media/0" + path, TN, "{}").Status, 403);
  EXPECT_FALSE(std::filesystem::exists(repo_.Path() + "/histories")) << "nothing recorded";
}

TEST_F(Appreciations, AMediaPathCannotForgeALine) {
  // Decoded, the path holds a newline followed by "1 | 2026-01-01 00:00:00 | x.mp3", which has the
  // look of a history line of its own. The display lines carry line breaks as well.
  Like("POST", "like", "/catalogs/pop/o/evil%0A1%20%7C%202026-01-01%2000%3A00%3A00%20%7C%20x.mp3",
       R"({"line1":"a\nb","line2":"c\r\nd"})", 201);
  const auto lines = WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const auto fields = com::SplitString(lines[0], " | ");
  // Still nine fields: the separators inside the path must not add to the count.
  ASSERT_EQ(fields.size(), 9u) << lines[0];
  EXPECT_EQ(fields[4], "liked");
  EXPECT_EQ(fields[7], "a<br>b");
  // A carriage return with its newline becomes one <br>, not two.
  EXPECT_EQ(fields[8], "c<br>d");
  auto s = channel::SharedFactsStorage().SynthesisFor({G, D}, std::chrono::days(1), 10, true);
  ASSERT_EQ(s->Likes.size(), 1u);
  // The id counted in the synthesis is the id written in the line, so the altered name stays the
  // same on both sides.
  EXPECT_EQ(s->Likes.begin()->first, fields[5]);
}

TEST(MediaId, LastElementWithoutExtension) {
  // Both slash kinds separate elements, and just the last extension goes: "a.b.mp3" gives "a.b". A
  // dot in a folder name is no extension, so "/dir.d/file" gives "file".
  const std::pair<const char*, const char*> cases[] = {
      {"/catalogs/pop/o/track-12.mp3", "track-12"}, {"/a/a.b.mp3", "a.b"},   {"/a/noext", "noext"},
      {"\\music\\x\\song.ogg", "song"},             {"/a\\b/c\\d.mp3", "d"}, {"/dir.d/file", "file"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(MediaIdOf(path), id) << path;
}

}  // namespace
}  // namespace zelvoh::fleets
