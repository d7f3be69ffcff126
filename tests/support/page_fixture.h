#pragma once
// The member pages as a browser reaches them: the service fixture over a repository
// holding the shipped templates, and requests that carry the token in the cookie and
// are never followed.
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "com/core/locale.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {

// A refusal as a browser meets it on a page: the message page with the status and a
// sentence, neither a JSON body nor a redirection.
inline ::testing::AssertionResult IsRefusalPage(const http::Response& response, int status) {
  if (response.Status != status) {
    return ::testing::AssertionFailure() << "status " << response.Status << " instead of " << status << ": "
                                         << response.Body.substr(0, 300);
  }
  if (response.Header.Get("Content-Type") != "text/html; charset=utf-8" ||
      response.Body.find("<p class=\"message\">") == std::string::npos || response.Body.find("{{") != std::string::npos) {
    return ::testing::AssertionFailure() << "not the message page: " << response.Header.Get("Content-Type") << " "
                                         << response.Body.substr(0, 300);
  }
  return ::testing::AssertionSuccess();
}

// The shipped French texts, loaded under a locale of the tests' own so that the pages of
// other tests keep their language: a page asked in it speaks the shipped French.
inline constexpr const char* kShippedFrench = "zf_FR";
inline void LoadShippedFrench() {
  static const bool loaded = [] {
    static TempDir folder;
    std::filesystem::copy_file(std::string(ZELVOH_SOURCE_DIR) + "/seed/repository/stocks/locales/main_fr_FR.strings",
                               folder.Path() + "/shipped_zf_FR.strings");
    com::Loc().LoadFromStringsFiles({"shipped"}, {kShippedFrench}, folder.Path());
    return true;
  }();
  (void)loaded;
}

class PageFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    CopySeedTemplates();
  }

  // A request of the method with the token cookie; a form body when one is given.
  http::Response Visit(const std::string& method, const std::string& path, const std::string& cookieToken,
                       const std::string& form = "") {
    http::ClientRequest request;
    request.Method = method;
    request.Url = Url(path);
    request.FollowRedirects = false;
    if (!cookieToken.empty()) request.Header.Set("Cookie", "zelvo-token=" + cookieToken);
    if (!form.empty()) {
      request.Body = form;
      request.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    return Send(std::move(request));
  }
  http::Response Get(const std::string& path, const std::string& cookieToken) { return Visit("GET", path, cookieToken); }
};

}  // namespace zelvoh::testing
