// The helper binary's log under loops of refused requests: pages that do not exist and
// sign-outs without a session, asked again and again by one client, are logged at once
// the first time and then counted, not one line each; a token in a path never reaches
// the log, whole or in part.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "support/refused_lines.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

using zelvoh::testing::RefusedLines;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;

namespace {

struct LoopsFolder {
  TempDir tmp;
};

struct LoopsLayout : LoopsFolder, SampleHelper {
  LoopsLayout() : SampleHelper(tmp.path(), tmp.path() / "repository", 'f') {}

  // A request as an anonymous client sends it: no token.
  int Anonymous(const std::string& method, const std::string& path) {
    zelvoh::http::ClientRequest request;
    request.Method = method;
    request.Url = address + path;
    request.FollowRedirects = false;
    auto [response, err] = zelvoh::http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response.Status;
  }
};

TEST(RefusedLoops, AnonymousLoopsAreCountedAndTokensInPathsHidden) {
  LoopsLayout l;
  l.MakeEstate();
  auto helper = l.Start();
  constexpr int kLoop = 300;
  for (int i = 0; i < kLoop; i++) {
    ASSERT_EQ(l.Anonymous("GET", "/p/missing-page.html"), 404);
    ASSERT_EQ(l.Anonymous("DELETE", "/authorities/connect"), 200);
  }
  // A token inside longer segments and alone, in a page that does not exist.
  for (const std::string& path : {"/p/x" + l.token + ".json", "/p/" + l.token, "/p/a?q=" + l.token + "&token=t"}) {
    EXPECT_EQ(l.Anonymous("GET", path), 404) << path;
  }
  // Stopped by its kill word, its standard error read to the end.
  helper->Send("SHUKBP\n");
  EXPECT_EQ(helper->Wait(), 1);
  const std::string log = helper->err;

  for (const std::string& what : {"ERROR -> GET http 127.0.0.1 " + std::to_string(l.port) + " /p/missing-page.html",
                                  std::string("Anonymous disconnection")}) {
    SCOPED_TRACE(what);
    const RefusedLines lines = RefusedLines::In(log, what);
    // The first at once, the rest counted: written as the minutes turn and at the stop.
    EXPECT_GE(lines.lines, 2u) << log;
    EXPECT_LE(lines.lines, 4u) << log;
    EXPECT_EQ(lines.refusals, uint64_t(kLoop)) << log;
  }
  EXPECT_NE(log.find("/p/x<token>.json"), std::string::npos) << log;
  EXPECT_NE(log.find("/p/<token>"), std::string::npos) << log;
  // Not even a part of it.
  EXPECT_EQ(log.find(l.token.substr(0, 64)), std::string::npos) << log;
  EXPECT_EQ(log.find(l.token.substr(l.token.size() - 64)), std::string::npos) << log;
}

}  // namespace
