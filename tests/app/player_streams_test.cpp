// The helper binary over a sample estate of a chain's site, its 200 players all on their
// member's token as a chain runs them: each keeps its event stream and receives what its
// member sends it, while the same token's other streams stay bounded, oldest first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/channel_support.h"
#include "channel/sse_dispatcher.h"
#include "http/url.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

namespace player_streams_test {

using zelvoh::channel::testing::SseClient;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;
using namespace std::chrono_literals;

using Streams = std::vector<std::unique_ptr<SseClient>>;

struct StreamsFolder {
  TempDir tmp;
};

struct StreamsLayout : StreamsFolder, SampleHelper {
  explicit StreamsLayout(size_t players) : SampleHelper(tmp.path(), tmp.path() / "repository", 'b') {
    estateArgs = {"-players", std::to_string(players)};
  }

  // The helper started over the estate, the member's id read.
  std::unique_ptr<zelvoh::testing::HelperProcess> Serve() {
    auto helper = StartReading();
    mid = OwnMember().value("mid", "");
    EXPECT_FALSE(mid.empty());
    return helper;
  }

  // A stream of the member's token (or of another token given) on the device, answered;
  // the token in the query, as a player's event source sends it.
  std::unique_ptr<SseClient> Subscribe(const std::string& device, const std::string& classes,
                                       const std::string& with = "") {
    const std::string path = "/fleets/subscribe/" + device + "-" + mid + "/" + classes +
                             "?token=" + zelvoh::http::QueryEscape(with.empty() ? token : with);
    auto stream = std::make_unique<SseClient>(port, path, 0, "127.0.0.1:" + std::to_string(port));
    const std::string head = stream->Head();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << device << " " << classes << ": " << head;
    return stream;
  }

  // Each of the first `count` players subscribed with its player stream.
  Streams SubscribePlayers(size_t count) {
    Streams streams;
    for (size_t p = 0; p < count; ++p) streams.push_back(Subscribe(players[p], "p"));
    return streams;
  }

  // A play sent to the first player goes to every device of its site (the sample's one):
  // each of the first players' streams receives it.
  void ExpectEveryPlayerPlays(Streams& streams) {
    auto sent = Call("POST", "/fleets/play/" + players.front());
    EXPECT_EQ(sent.Status, 201) << sent.Body.substr(0, 500);
    size_t received = 0;
    for (size_t p = 0; p < streams.size(); ++p) {
      auto frame = streams[p]->Next();
      const bool played = frame && frame->find("x ply") != std::string::npos;
      EXPECT_TRUE(played) << "player " << p << ": " << frame.value_or("no frame");
      received += played;
    }
    EXPECT_EQ(received, streams.size());
  }

  // Another token of the member, from its key sign-in. A token names the second it was
  // issued in: one issued in the same second as the member's first is that very token,
  // so the sign-in is made again a second later.
  std::string AnotherToken() {
    std::string other;
    for (int attempt = 0; attempt < 3 && (other.empty() || other == token); attempt++) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      const std::string form = SignInForm();
      EXPECT_FALSE(form.empty());
      auto signedIn = Anonymous("POST", "/authorities/connect", form, "application/x-www-form-urlencoded");
      EXPECT_EQ(signedIn.Status, 200) << signedIn.Body;
      const auto answer = nlohmann::json::parse(signedIn.Body, nullptr, false);
      other = answer.is_object() ? answer.value("token", "") : "";
      EXPECT_FALSE(other.empty()) << signedIn.Body;
    }
    EXPECT_NE(other, token);
    return other;
  }

  std::string mid;
};

constexpr size_t kPlaying = 200, kBeyond = 8;
constexpr size_t kRemotes = zelvoh::channel::sse::MaxStreamsPerTokenInProcess + kBeyond;

// The players of one site: 200 with their player stream, and beside them the devices that
// the token's remote controls watch (a player of the same token on the same device would
// be replaced by them).
class ChainPlayerStreams : public ::testing::Test {
 protected:
  // Made once: its players' media take most of a test's time. Each test serves it anew.
  static void SetUpTestSuite() {
    estate = new StreamsLayout(kPlaying + kRemotes);
    estate->MakeEstate();
    // This process and the helper, which inherits the limit, hold a descriptor a stream.
    zelvoh::testing::RaiseOpenFileLimit();
  }
  static void TearDownTestSuite() {
    delete estate;
    estate = nullptr;
  }
  void SetUp() override { ASSERT_EQ(estate->players.size(), kPlaying + kRemotes); }

  static StreamsLayout* estate;
};

StreamsLayout* ChainPlayerStreams::estate = nullptr;

TEST_F(ChainPlayerStreams, TwoHundredPlayersOnOneTokenEachKeepTheirStreamAndReceiveAPlay) {
  StreamsLayout& l = *estate;
  auto helper = l.Serve();
  Streams streams = l.SubscribePlayers(kPlaying);
  // However many, none was ended by its token's bound.
  for (size_t p = 0; p < streams.size(); ++p) EXPECT_FALSE(streams[p]->Ended(0ms)) << "player " << p;
  l.ExpectEveryPlayerPlays(streams);
  streams.clear();
  l.StopReading(helper);
}

// Past the bound the token's oldest remote streams end, and every player keeps its own.
TEST_F(ChainPlayerStreams, TheTokensRemoteStreamsPastTheBoundEndOldestFirstAndThePlayersStay) {
  StreamsLayout& l = *estate;
  auto helper = l.Serve();
  Streams players = l.SubscribePlayers(kPlaying);
  Streams remote;
  for (size_t r = 0; r < kRemotes; ++r) remote.push_back(l.Subscribe(l.players[kPlaying + r], "r"));
  for (size_t r = 0; r < kBeyond; ++r) EXPECT_TRUE(remote[r]->Ended()) << "remote " << r;
  // The ones that end have ended by now: their newer neighbours' subscriptions ended them.
  for (size_t r = kBeyond; r < kRemotes; ++r) EXPECT_FALSE(remote[r]->Ended(0ms)) << "remote " << r;
  for (size_t p = 0; p < kPlaying; ++p) EXPECT_FALSE(players[p]->Ended(0ms)) << "player " << p;
  // One more remote: the next oldest gives way, the players still not.
  remote.push_back(l.Subscribe(l.players[kPlaying], "r"));
  EXPECT_TRUE(remote[kBeyond]->Ended());
  EXPECT_FALSE(remote.back()->Ended(0ms));
  l.ExpectEveryPlayerPlays(players);
  players.clear();
  remote.clear();
  l.StopReading(helper);
}

// Another token of the member opens player streams on 40 of the devices, as a player page
// does: none of the chain's streams ends, and every device still receives a play.
TEST_F(ChainPlayerStreams, AnotherTokensPlayerStreamsEndNoneOfTheChains) {
  StreamsLayout& l = *estate;
  auto helper = l.Serve();
  Streams players = l.SubscribePlayers(kPlaying);
  const std::string other = l.AnotherToken();
  Streams others;
  for (size_t p = 0; p < 40; ++p) others.push_back(l.Subscribe(l.players[p * (kPlaying / 40)], "p", other));
  for (size_t p = 0; p < kPlaying; ++p) EXPECT_FALSE(players[p]->Ended(p == 0 ? 200ms : 0ms)) << "player " << p;
  for (size_t p = 0; p < others.size(); ++p) EXPECT_FALSE(others[p]->Ended(0ms)) << "other " << p;
  l.ExpectEveryPlayerPlays(players);
  players.clear();
  others.clear();
  l.StopReading(helper);
}

}  // namespace player_streams_test
