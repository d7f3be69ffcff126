// The file service's route table as clients reach it through the service router: method
// and path matching, redirections, pre-flights, the unguarded answers, and the rows whose
// bodies come later.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "com/core/version.h"
#include "support/service_fixture.h"

namespace zelvoh::stocks {
namespace {

// Checks which status, headers and body the file service gives for a method, a path and a token,
// mostly without any stored data. The service is started before each test, and the requests pass
// through its router. Several tests send the same path with different methods or tokens, so that a
// refusal by the router, a refusal by a gate and an answer of the route's body can be told apart.
class FileServiceRouter : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Start();
  }
};

TEST_F(FileServiceRouter, MethodsOfOneListPathAreAllowedAndOthersRefused) {
  auto patch = Call("PATCH", "/stocks/list/x", T);
  EXPECT_EQ(patch.Status, 405);
  // GET is not in the list because reading a list takes three segments after "list", and this path
  // has only one.
  EXPECT_EQ(patch.Header.Get("Allow"), "DELETE, OPTIONS, POST, PUT");

  // The three-segment GET and the one-segment DELETE reach different bodies.
  auto list = Call("GET", "/stocks/list/zone/o/L1", T);
  EXPECT_EQ(list.Status, 404);
  EXPECT_NE(list.Body.find("not found"), std::string::npos) << list.Body;
  auto remove = Call("DELETE", "/stocks/list/L1", TI);
  // A 412 with an empty JSON object comes from the route's body; the router would have answered a
  // path or method it does not know with its own 404 or 405.
  EXPECT_EQ(remove.Status, 412);
  EXPECT_EQ(remove.Body, "{}");
}

TEST_F(FileServiceRouter, RedirectsTrailingSlashes) {
  auto get = Call("GET", "/stocks/zones/of/lists/", TI);
  EXPECT_EQ(get.Status, 301);
  EXPECT_EQ(get.Header.Get("Location"), "/stocks/zones/of/lists");
  auto put = Call("PUT", "/stocks/player/reset/hashmap/prefixes/", TI, "[]");
  // A 307 makes the client repeat the same method and body at the new address. After a 301 many
  // clients turn other methods into GET, so that status is kept for GET.
  EXPECT_EQ(put.Status, 307);
  EXPECT_EQ(put.Header.Get("Location"), "/stocks/player/reset/hashmap/prefixes");
}

TEST_F(FileServiceRouter, OptionsAreAnsweredWithoutAGate) {
  // No token is passed, although the GET of a device's path would carry one. The answer lists the
  // methods of this path only.
  auto options = Call("OPTIONS", "/stocks/player/hashmap/dependencies/" + GDM());
  EXPECT_EQ(options.Status, 200);
  EXPECT_EQ(options.Header.Get("Allow"), "GET, OPTIONS");
}

TEST_F(FileServiceRouter, VersionAndReachableNeedNoToken) {
  auto version = Call("GET", "/stocks/version");
  EXPECT_EQ(version.Status, 200);
  const auto& v = com::CurrentVersion;
  // The expected text joins the numbers with dots and the variant with a hyphen: 1, 2, 3 and "x"
  // would read "1.2.3-x".
  EXPECT_EQ(nlohmann::json::parse(version.Body)["version"],
            std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Revision) + "-" +
                v.Variant);
  auto reachable = Call("GET", "/stocks/reachable");
  EXPECT_EQ(reachable.Status, 200);
  EXPECT_EQ(reachable.Body, "");
  EXPECT_NE(reachable.Header.Get("Cache-Control").find("no-cache"), std::string::npos);
}

TEST_F(FileServiceRouter, UnknownPathsAnswerThePlainNotFound) {
  for (const char* path : {"/stocks/nothing/here", "/repository/elsewhere"}) {
    auto missing = Call("GET", path, T);
    EXPECT_EQ(missing.Status, 404) << path;
    EXPECT_EQ(missing.Body, "404 page not found\n") << path;
  }
}

TEST_F(FileServiceRouter, LaterBodiesStandBehindTheirGates) {
  struct Row {
    const char* method;
    std::string path;
    std::string token;
    int status;
    const char* named;
  };
  // Rows with the same path and different tokens show the gate first and the body behind it: the
  // artwork gives 403 without a token and 404 with one. The upload carries no form, so its body
  // fails at extracting the file. The last row needs no token and gives no architecture, so the
  // message ends in an empty "arch:".
  const Row rows[] = {
      {"GET", "/stocks/artwork/cat/x/a", "", 403, nullptr},
      {"GET", "/stocks/artwork/cat/x/a", T, 404, "404 page not found"},
      {"GET", "/stocks/zones/of/lists", T, 403, nullptr},
      {"GET", "/stocks/zones/of/lists", TI, 412, "Opening "},
      {"POST", "/repository/write/stocks/catalogs/cat/o/a.mp3", TI, 412, "Error while extracting"},
      {"GET", "/stocks/read/package/for/" + GDM(), TN, 403, nullptr},
      {"GET", "/stocks/read/package/for/" + GDM(), T, 404, "404 page not found"},
      {"GET", "/stocks/app/last/linux", "", 412, "Unsupported OS:linux arch:"},
  };
  for (const auto& row : rows) {
    auto answer = Call(row.method, row.path, row.token);
    EXPECT_EQ(answer.Status, row.status) << row.method << " " << row.path << ": " << answer.Body;
    // Rows without an expected text check the status alone.
    if (row.named) {
      EXPECT_NE(answer.Body.find(row.named), std::string::npos) << answer.Body;
    }
  }
}

}  // namespace
}  // namespace zelvoh::stocks
