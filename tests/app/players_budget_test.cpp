// The helper binary over a sample estate of 200 players, all on the administrator's token
// as a chain runs them: they open together without a refusal and the member still edits
// its record; one player's flood is refused on its own.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;

namespace {

struct PlayersFolder {
  TempDir tmp;
};

struct PlayersLayout : PlayersFolder, SampleHelper {
  PlayersLayout() : SampleHelper(tmp.path(), tmp.path() / "repository", 'f') { estateArgs = {"-players", "200"}; }

  zelvoh::http::ClientRequest Post(const std::string& path, const std::string& body = "") const {
    zelvoh::http::ClientRequest request;
    request.Method = "POST";
    request.Url = address + path;
    request.Body = body;
    request.Timeout = std::chrono::seconds(60);
    request.Header.Set("Authorization", "Bearer " + token);
    return request;
  }
};

const std::string kState =
    nlohmann::ordered_json{{"selectedButtonId", "b1"}, {"subTitle", "Morning"}, {"queueSize", 3}, {"volume", 40},
                           {"relativePath", "/sample/n/noon-tone.mp3"}, {"line1", "Noon tone"},
                           {"line2", "Sample Ensemble"}, {"position", 2.5}, {"duration", 20}, {"paused", false}}
        .dump();
const std::string kPlaying = nlohmann::ordered_json{{"relativePath", "/sample/n/noon-tone.mp3"},
                                                    {"line1", "Noon tone"},
                                                    {"line2", "Sample Ensemble"},
                                                    {"duration", 20}}
                                 .dump();

// Statuses of requests sent from `connections` threads at once.
struct Answered {
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::string> failures;
  void Send(zelvoh::http::ClientRequest request) {
    auto [answer, err] = zelvoh::http::Perform(std::move(request));
    std::lock_guard lock(mu);
    if (err) {
      failures.push_back(err.Text());
    } else {
      statuses[answer.Status]++;
    }
  }
};

void Together(int connections, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) threads.emplace_back(work, c);
  for (auto& t : threads) t.join();
}

TEST(ChainPlayers, TwoHundredPlayersOnOneTokenOpenTogetherAndTheirMemberStillEdits) {
  PlayersLayout l;
  l.MakeEstate();
  ASSERT_EQ(l.players.size(), 200u);
  EXPECT_EQ(l.players.front(), l.gidDid);
  auto helper = l.StartReading();

  // Each player opens: its hello, its state, what it plays and its state again; 800
  // requests on one token from 20 connections at once.
  constexpr int connections = 20;
  Answered opening;
  Together(connections, [&](int c) {
    for (size_t p = size_t(c); p < l.players.size(); p += connections) {
      const std::string& player = l.players[p];
      opening.Send(l.Post("/fleets/hello/" + player + "/speaking/0/" + SampleHelper::HelloTime() + "/0"));
      opening.Send(l.Post("/fleets/player/state/" + player, kState));
      opening.Send(l.Post("/fleets/playing/" + player + "/media/catalogs/sample/noon-tone.mp3", kPlaying));
      opening.Send(l.Post("/fleets/player/state/" + player, kState));
    }
  });
  EXPECT_TRUE(opening.failures.empty()) << opening.failures.front();
  int answered = 0;
  for (const auto& [status, count] : opening.statuses) answered += count;
  EXPECT_EQ(answered, 800);
  EXPECT_EQ(opening.statuses.count(429), 0u) << opening.statuses[429] << " refused";
  auto edit = l.UpdateOwnNotes("after the opening");
  EXPECT_EQ(edit.Status, 201) << edit.Body;

  // One player flooding its state is refused past its own budget, from several
  // connections so that the flood outruns the refill; another player and the member are not.
  Answered flood;
  Together(8, [&](int) {
    for (int i = 0; i < 60; ++i) flood.Send(l.Post("/fleets/player/state/" + l.players[7], kState));
  });
  EXPECT_TRUE(flood.failures.empty()) << flood.failures.front();
  EXPECT_GT(flood.statuses[429], 0);
  EXPECT_GE(flood.statuses[205], 250);
  auto other = l.Call("POST", "/fleets/player/state/" + l.players[8], kState);
  EXPECT_EQ(other.Status, 205) << other.Body;
  edit = l.UpdateOwnNotes("after the flood");
  EXPECT_EQ(edit.Status, 201) << edit.Body;
  l.StopReading(helper);
}

}  // namespace
