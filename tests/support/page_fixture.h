#pragma once
// The member pages as a browser reaches them: the service fixture over a repository
// holding the shipped templates, and requests that carry the token in the cookie and
// are never followed.
#include <string>
#include <utility>

#include "support/service_fixture.h"

namespace zelvoh::testing {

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
