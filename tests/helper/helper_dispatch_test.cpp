// The helper's request entry, in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "helper/helper.h"
#include "http/response_recorder.h"

namespace fs = std::filesystem;
using zelvoh::helper::Helper;

namespace {

class HelperDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("zelvoh-dispatch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp_ / "AppData/Roaming/Orvanta/logs");
    ::setenv("USERPROFILE", tmp_.c_str(), 1);
    h_.RegisterHandlers({}, {}, {}, "");
    h_.configureRouter();
    h_.listenPort = 8972;
    h_.helperRouter.GET("/locally/boom", [](zelvoh::http::ResponseWriter&, zelvoh::http::Request&,
                                            const zelvoh::http::Params&) { throw std::runtime_error("boom"); });
  }
  void TearDown() override {
    ::unsetenv("USERPROFILE");
    fs::remove_all(tmp_);
  }
  struct Answer {
    int code;
    std::string body;
    int Code() const { return code; }
    const std::string& Body() const { return body; }
  };
  Answer Serve(const std::string& target, const std::string& host = "localhost:8972",
                                       const std::string& origin = "") {
    auto r = zelvoh::http::Request::New("GET", target);
    r.Host = host;
    if (!origin.empty()) r.Header.Set("Origin", origin);
    zelvoh::http::ResponseRecorder w;
    h_.ServeHTTP(w, r);
    return {w.Code(), w.Body()};
  }
  fs::path PanicLog() const { return tmp_ / "AppData/Roaming/Orvanta/logs/panic.log"; }

  fs::path tmp_;
  Helper h_;
};

TEST_F(HelperDispatch, AFailingRequestIsRecordedOnlyWhenPanicLogExists) {
  auto w = Serve("/locally/boom");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_FALSE(fs::exists(PanicLog()));
  std::ofstream(PanicLog()) << "";
  Serve("/locally/boom");
  std::ifstream in(PanicLog());
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "boom GET /locally/boom\n");
}

TEST_F(HelperDispatch, LocalOnlyRoutesCheckHostAndOrigin) {
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"localhost:8972", "", 200},
      {"127.0.0.1:8972", "http://localhost:3000", 200},
      {"127.0.0.1:8972", "file://", 200},
      {"localhost:8972", "http://localhost.evil.example", 403},
      {"localhost:8972", "https://evil.example", 403},
      {"evil.example:8972", "", 403},
      {"localhost:8080", "", 403},
      {"localhost", "", 403},
  };
  h_.helperRouter.GET("/locally/ok", [](zelvoh::http::ResponseWriter& w, zelvoh::http::Request&,
                                        const zelvoh::http::Params&) { w.WriteHeader(200); });
  for (const auto& c : cases) {
    EXPECT_EQ(Serve("/locally/ok", c.host, c.origin).Code(), c.status) << c.host << " " << c.origin;
  }
}

TEST_F(HelperDispatch, OffLineRootsAndAbsentHandlers) {
  EXPECT_EQ(Serve("/p/x").Code(), 404);
  EXPECT_NE(Serve("/fleets/x").Body().find("fleets"), std::string::npos);
  EXPECT_EQ(Serve("/stocks/x").Code(), 404);
  EXPECT_EQ(Serve("/anything").Code(), 410);
  EXPECT_EQ(Serve("/Version").Code(), 410);
  EXPECT_EQ(Serve("/locally/boom/").Code() / 100, 3);
}

}  // namespace
