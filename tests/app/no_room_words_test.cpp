// The helper binary with room on its disk, asked with ids and values that carry the words
// of a full disk: each request is answered with its route's own status, and the log never
// says the disk is full. Only the storage layer's mark makes a failure a full disk.
#include <gtest/gtest.h>

#include <string>

#include "http/client.h"
#include "support/helper_process.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

namespace no_room_words_test {

using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;

struct RoomyHelper {
  TempDir tmp;
  SampleHelper sample{tmp.path(), tmp.path() / "repository", 'c'};
};

zelvoh::http::Response Anonymous(const SampleHelper& s, const std::string& path) {
  zelvoh::http::ClientRequest request;
  request.Url = s.address + path;
  request.FollowRedirects = false;
  auto [response, err] = zelvoh::http::Perform(std::move(request));
  EXPECT_FALSE(err) << err.Text();
  return response;
}

TEST(NoRoomWords, RequestsCarryingTheWordsOfAFullDiskAnswerTheirRoutesOwnStatusAndLogNoFullDisk) {
  RoomyHelper h;
  SampleHelper& s = h.sample;
  s.MakeEstate();
  auto helper = s.Start();
  const std::string gid = s.gidDid.substr(0, s.gidDid.find('-'));
  const std::string noSpace = "x%3A%20no%20space%20left%20on%20device";
  const std::string quota = "x%3A%20disk%20quota%20exceeded";
  const std::string guard = "insufficient%20storage%3A%20the%20disk%20is%20full%3A%201%20bytes%20free";
  // Each row's path, and the same request with plain words in place of the disk's: both
  // have the route's own status.
  struct Row {
    const char* name;
    bool token;
    std::string method, path;
    int status;
  };
  const std::string plain = "x%3A%20plain%20words";
  const Row rows[] = {
      {"a disabled root, no token", false, "GET", "/" + noSpace + "/", 410},
      {"a disabled root named as the guard's refusal", false, "GET", "/insufficient%20storage%3A%20x/", 410},
      {"a disabled root with the guard's whole words", false, "GET", "/" + guard + "/", 410},
      {"a map of an invalid device id", false, "GET", "/authorities/map/" + gid + "-a-" + noSpace, 403},
      {"a map of an invalid device id over quota", false, "GET", "/authorities/map/" + gid + "-a-" + quota, 403},
      {"a hello whose queue size is no number", true, "POST",
       "/fleets/hello/" + s.gidDid + "/speaking/-1/" + SampleHelper::HelloTime() + "/" + noSpace, 412},
      {"a hello whose queue size is the guard's words", true, "POST",
       "/fleets/hello/" + s.gidDid + "/speaking/-1/" + SampleHelper::HelloTime() + "/" + guard, 412},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ask = [&](const std::string& path) {
      return row.token ? s.Call(row.method, path, "", {{"Respond", "true"}}) : Anonymous(s, path);
    };
    const auto answer = ask(row.path);
    EXPECT_EQ(answer.Status, row.status) << answer.Body;
    std::string control = row.path;
    for (const std::string& words : {noSpace, quota, guard, std::string("insufficient%20storage%3A%20x")}) {
      if (const size_t at = control.find(words); at != std::string::npos) control.replace(at, words.size(), plain);
    }
    EXPECT_EQ(ask(control).Status, row.status) << control;
    EXPECT_EQ(answer.Body.find("insufficient storage: the disk is full\""), std::string::npos) << answer.Body;
  }
  // The player still gets its queue: nothing above changed the helper's state.
  EXPECT_EQ(s.Hello().Status, 201);
  // Stopped by its kill word, its standard error read to the end.
  helper->Send("SHUKBP\n");
  EXPECT_EQ(helper->Wait(), 1);
  EXPECT_EQ(helper->err.find("disk is full"), std::string::npos) << helper->err;
  EXPECT_EQ(helper->err.find("answered 507"), std::string::npos) << helper->err;
}

}  // namespace no_room_words_test
