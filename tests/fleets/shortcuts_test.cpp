// Short links and the signed-in contact form of the player handler, over a real server.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "com/accounts/account_storage.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/shortener.h"
#include "fleets/shortcuts.h"
#include "fleets_fixture.h"
#include "sending_fixture.h"

namespace zelvoh::fleets {
namespace {

// Drives the player handler over HTTP to check two kinds of answers: what short links and the
// contact form give back, and what a selection of list tracks puts on the queue of a group's
// devices. The link tests write straight to the shared shortener, then read the raw reply. The
// track tests first store a list of eight tracks, then start a route around sendTracksToTarget.
// Their requests carry a JSON map from selection rank to list position, and the recorded events
// are compared with entries rebuilt from that same stored list.
class Shortcuts : public testing::FleetsFixture {
 protected:
  void SetUp() override {
    FleetsFixture::SetUp();
    // shorten() uses the shared shortener directly, not through a route, so it has to be in place
    // before a test adds a link.
    com::EnsureSharedShortener();
    Start();
  }
  // The key of a new short link to the target, valid for `lifetime` (negative: expired).
  static std::string shorten(const std::string& target, std::chrono::seconds lifetime) {
    auto [parsed, parseErr] = http::ParseUrl(target);
    EXPECT_FALSE(parseErr);
    auto [shortUrl, err] =
        com::SharedShortener().AddUrlToShortener(std::chrono::system_clock::now() + lifetime, parsed);
    EXPECT_FALSE(err) << err.Text();
    // Keeps what follows the last slash. Without any slash, rfind gives npos, which wraps to 0
    // with the + 1, and the whole path is the key.
    return shortUrl.Path.substr(shortUrl.Path.rfind('/') + 1);
  }
  // The answer itself, not where it leads.
  http::Response Get(const std::string& path) {
    http::ClientRequest request;
    request.Method = "GET";
    request.Url = server_->Url(path);
    // If followed, the 307 would be replaced by the target's own answer, and its status and
    // Location would be lost.
    request.FollowRedirects = false;
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
};

TEST_F(Shortcuts, ALiveLinkRedirectsAnExpiredOneIsTooLateAnUnknownOneIsNotFound) {
  const std::string live = shorten("https://shop.example/e/d/edit/x?locale=fr", std::chrono::seconds(60));
  auto redirected = Get("/s/" + live);
  EXPECT_EQ(redirected.Status, 307);
  EXPECT_EQ(redirected.Header.Get("Location"), "https://shop.example/e/d/edit/x?locale=fr");

  // The deadline is a minute in the past when the link is added, so the test needs no waiting. The
  // shortener still has to know the key to answer 410 and not 404.
  const std::string expired = shorten("https://shop.example/late", std::chrono::seconds(-60));
  auto late = Get("/s/" + expired);
  EXPECT_EQ(late.Status, 410);
  EXPECT_NE(late.Body.find("Too late"), std::string::npos) << late.Body;
  EXPECT_NE(late.Body.find("This shortcut is not valid anymore."), std::string::npos) << late.Body;
  EXPECT_TRUE(late.Header.Get("Location").empty());

  auto unknown = Get("/s/nokey");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_TRUE(unknown.Header.Get("Location").empty());
}

TEST_F(Shortcuts, TheContactFormAnswersSignedInMembersOnly) {
  EXPECT_EQ(Call("POST", "/fleets/deliver/email", "", "{}").Status, 403);
  // "null" comes from a signed-in member, so it gets past the 403 and is refused for its content.
  auto empty = Call("POST", "/fleets/deliver/email", T, "null");
  EXPECT_EQ(empty.Status, 412);
  EXPECT_EQ(empty.Body, "{\"message\": \"empty message\" }");
}

class TrackSending : public testing::SendingFixture {
 protected:
  void SetUp() override {
    SendingFixture::SetUp();
    lid = accTid + ".list";
    com::List list;
    list.Lid = lid;
    list.Access = "/@shop/" + lid + ".json";
    list.Name = "Shop list";
    // Positions run from 0 to 7; a test that needs an unknown one must go beyond that.
    for (int64_t i = 0; i < 8; i++) {
      com::ListTrack t;
      t.Access = "/CAT/o/t" + std::to_string(i) + ".mp3";
      t.Line1 = "title " + std::to_string(i);
      t.Line2 = "artist";
      t.Lid = lid;
      list.Tracks[i] = t;
      list.AllTracks[i] = t;
    }
    com::SharedListsStorage().StoreList(list);
    StartSending("/fleets/tracks/from/:Lid/send/to/:Layer/:Target",
                 com::MemberCanSendCommandToTarget(com::RouteParam("Target"), true), sendTracksToTarget);
  }
  // The queue entry of the stored list's track at that position, as sent.
  std::string entry(int64_t position) {
    auto [list, err] = com::SharedListsStorage().GetListVariant(lid, "n");
    EXPECT_FALSE(err) << err.Text();
    // at() throws for a position the list lacks, so call this with 0 to 7 only.
    com::ListTrack t = list.AllTracks.at(position);
    // The flag is part of the payload, so an expected entry without it would not match what is
    // sent.
    t.Interruptible = 1;
    return t.EventPayLoad();
  }
  std::string path(const std::string& target, const std::string& query = "") {
    return "/fleets/tracks/from/" + lid + "/send/to/a/" + target + query;
  }

  std::string lid;
};

TEST_F(TrackSending, TheChosenTracksInSelectionOrderThenTheNextTrack) {
  // Keys are ranks and values are list positions: rank 0 is track 5 and rank 1 is track 2,
  // whatever the order of the keys in the text.
  auto done = Send(path(G), TI, R"({"1":2,"0":5})");
  EXPECT_EQ(done.Status, 200);
  EXPECT_EQ(Message(done), "Done!");
  // Deferring leaves out the "x nxt" that otherwise follows the queue in the same batch.
  auto deferred = Send(path(G, "?defer=TRUE"), TI, R"({"0":5,"1":2})");
  EXPECT_EQ(deferred.Status, 200);

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  const std::string queue = "x ptq [" + entry(5) + "," + entry(2) + "]";
  EXPECT_NE(entry(5).find("title 5"), std::string::npos);
  EXPECT_NE(entry(5).find(",1,0]"), std::string::npos) << "interruptible";
  EXPECT_EQ(sent[0].second, (com::Events{queue, "x nxt"}));
  EXPECT_EQ(sent[1].second, com::Events{queue});
  EXPECT_EQ(Reached(sent[0].first), com::GidDidStrings{GD()});
}

TEST_F(TrackSending, GapsAndUnknownPositionsGiveEmptyTracks) {
  // Two tracks are chosen, so ranks 0 and 1 are filled: rank 0 gives track 3, rank 1 is missing
  // and gives an empty track, and position 4 at rank 2 is not sent.
  ASSERT_EQ(Send(path(G), TI, R"({"0":3,"2":4})").Status, 200);
  ASSERT_EQ(Send(path(G), TI, R"({"0":99})").Status, 200);
  com::ListTrack empty;
  empty.Interruptible = 1;
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second.at(0), "x ptq [" + entry(3) + "," + empty.EventPayLoad() + "]");
  EXPECT_EQ(sent[1].second.at(0), "x ptq [" + empty.EventPayLoad() + "]");
}

TEST_F(TrackSending, EmptyBadAndUnknownRequests) {
  // Nothing chosen: done at once, even for a list that does not exist.
  auto none = Send("/fleets/tracks/from/nolist/send/to/a/" + G, TI, "{}");
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(Message(none), "Done!");
  // Positions that are not 64-bit integers: 2^63 and 2^64-1 would wrap when read.
  for (const char* body : {"", "[1]", R"({"a":1})", R"({"0":"1"})", R"({"0":1.5})", R"({"0":1e300})",
                           R"({"0":9223372036854775808})", R"({"0":18446744073709551615})"}) {
    auto bad = Send(path(G), TI, body);
    EXPECT_EQ(bad.Status, 412) << body;
    EXPECT_EQ(Message(bad).rfind("sendTracksToTarget error:", 0), 0u) << body;
  }
  // With one position chosen the list is needed, so the unknown one is an error here, unlike with
  // "{}".
  auto unknown = Send("/fleets/tracks/from/nolist/send/to/a/" + G, TI, R"({"0":1})");
  EXPECT_EQ(unknown.Status, 412);
  EXPECT_EQ(Message(unknown).rfind("sendTracksToTarget error:", 0), 0u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TrackSending, AGroupIdIsTakenWhole) {
  // A device of the group whose id continues G's.
  com::Device other = MakeDevice(accTid + ".d2", E);
  // G is a prefix of this id, so a match on the beginning of the id would reach both devices.
  other.Gid = G + "0";
  ASSERT_FALSE(com::SharedAccountStorage().CommitDevice(other, com::DurableCoder));
  ASSERT_EQ(Send(path(G), TI, R"({"0":1})").Status, 200);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Reached(sent[0].first), com::GidDidStrings{GD()});
}

}  // namespace
}  // namespace zelvoh::fleets
