/*
 * Exercises the request side without a network: Request::New builds a request from a target and a
 * body, and the tests read it back through its accessors. They cover escaping and URL parsing,
 * path cleaning, headers and cookies, then form and multipart bodies. A recurring point is that a
 * body which is too large or cut short gives an error and no partial values. Multipart files above
 * the memory limit go to temporary files, whose removal is checked on success and on failure.
 */
#include "http/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "http/response_recorder.h"
#include "http/whole_body.h"
#include "support/temp_dir.h"

namespace zelvoh::http {
namespace {

TEST(Url, EscapesAndParses) {
  // The é is two bytes in UTF-8, C3 A9, and each is escaped on its own.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // In a path a space becomes %20 and a plus stays as it is; in a query the space becomes the
  // plus.
  EXPECT_EQ(PathEscape("a b+c"), "a%20b+c");
  EXPECT_EQ(QueryUnescape("a+b%2Fc").first, "a b/c");
  // One escape has digits that aren't hexadecimal, the next is cut after one digit.
  EXPECT_TRUE(QueryUnescape("%zz").second);
  EXPECT_TRUE(QueryUnescape("%4").second);

  // The user part is left out of Host and the fragment out of RequestUri. Path is decoded, while
  // RequestUri keeps the %20.
  auto [url, err] = ParseUrl("https://user@example.com:8443/base/a%20b?x=1&y=2#top");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(url.Scheme, "https");
  EXPECT_EQ(url.Host, "example.com:8443");
  EXPECT_EQ(url.Hostname(), "example.com");
  EXPECT_EQ(url.Port(), "8443");
  EXPECT_EQ(url.Path, "/base/a b");
  EXPECT_EQ(url.RawQuery, "x=1&y=2");
  EXPECT_EQ(url.RequestUri(), "/base/a%20b?x=1&y=2");
  EXPECT_TRUE(ParseUrl("http://bad host/").second);
  EXPECT_TRUE(ParseUrl(":nothing").second);
  EXPECT_TRUE(ParseUrl("http://h:port/").second);
  EXPECT_EQ(ParseUrl("http://[::1]:80/").first.Hostname(), "::1");
}

TEST(Url, CleansPaths) {
  // The result starts with a slash, and ".." can't climb above the root. A trailing slash
  // survives, and a final ".." leaves one: "/a/b/.." gives "/a/".
  struct {
    std::string in, out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"//a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"},
               {"/../..", "/"}, {"/a/b/..", "/a/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Request, QueryHeadersAndCookies) {
  Request r = Request::New("GET", "/p/a%2Fb?x=1&x=2&y=%C3%A9&empty=");
  // The two Adds differ in case but fill the same field. Get returns the first value only, whereas
  // CookieNamed searches both, and the malformed pair at the end doesn't spoil the cookies around
  // it.
  r.Header.Add("cookie", "zelvo-token=abc; locale=\"it_IT\"; bad name=1");
  r.Header.Add("Cookie", "second=2");
  EXPECT_EQ(r.Path, "/p/a/b");
  // RawPath keeps the %2F, which Path can no longer tell from a real separator.
  EXPECT_EQ(r.RawPath, "/p/a%2Fb");
  EXPECT_EQ(r.Query().Get("x"), "1");
  EXPECT_EQ(r.Query().All("x")->size(), 2u);
  EXPECT_EQ(r.Query().Get("y"), "\xC3\xA9");
  EXPECT_TRUE(r.Query().Has("empty"));
  EXPECT_EQ(r.Header.Get("COOKIE"), "zelvo-token=abc; locale=\"it_IT\"; bad name=1");
  EXPECT_EQ(r.CookieNamed("zelvo-token").first.Value, "abc");
  EXPECT_EQ(r.CookieNamed("locale").first.Value, "it_IT");
  EXPECT_EQ(r.CookieNamed("second").first.Value, "2");
  EXPECT_EQ(r.CookieNamed("missing").second.Text(), "http: named cookie not present");
}

TEST(Request, UrlEncodedFormPutsBodyValuesFirst) {
  // The token is in both the query and the body. Form holds both values, the body's first, so
  // FormValue returns "frombody".
  Request r = Request::New("POST", "/f?token=fromquery&q=1", "token=frombody&locale=es_ES&sp=a+b%21");
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(r.FormValue("token"), "frombody");
  EXPECT_EQ(r.Form().All("token")->size(), 2u);
  EXPECT_EQ(r.FormValue("q"), "1");
  // PostFormValue looks at the body alone, and q is only in the query.
  EXPECT_EQ(r.PostFormValue("q"), "");
  EXPECT_EQ(r.FormValue("sp"), "a b!");
  // The body stays readable after the form took it.
  EXPECT_EQ(r.Body(), "token=frombody&locale=es_ES&sp=a+b%21");
}

TEST(Request, BodyLimit) {
  Request r = Request::New("POST", "/", std::string(100, 'x'));
  r.ContentLength = -1;  // as with a chunked body
  r.SetBodyLimit(99);
  // Called for its effect: reading past the limit is what sets BodyError.
  r.Body();
  EXPECT_EQ(r.BodyError().Text(), "http: request body too large");

  Request exact = Request::New("POST", "/", std::string(100, 'x'));
  exact.ContentLength = -1;
  // The limit is inclusive: 100 bytes pass a limit of 100, and the same body fails at 99 above.
  exact.SetBodyLimit(100);
  EXPECT_EQ(exact.Body().size(), 100u);
  EXPECT_FALSE(exact.BodyError());
}

TEST(Request, AWholeBodyIsNeverAPartOfIt) {
  for (uint64_t limit : {99u, 100u}) {
    SCOPED_TRACE(limit);
    // The body is 2 + 98 = 100 bytes, so the limit of 99 is one short and 100 just fits.
    Request r = Request::New("POST", "/?q=1", "a=" + std::string(98, 'x'));
    r.ContentLength = -1;
    r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.SetBodyLimit(limit);
    auto [body, err] = ReadWholeBody(r);
    // Parsed after ReadWholeBody on the same request, so the form must meet the same error or the
    // same full body as the first reader.
    Error formErr = r.ParseForm();
    if (limit < 100) {
      EXPECT_EQ(err.Text(), "http: request body too large");
      EXPECT_EQ(body, "");
      EXPECT_EQ(formErr.Text(), "http: request body too large");
      EXPECT_EQ(r.PostFormValue("a"), "") << "a cut form gives no values";
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(body, "a=" + std::string(98, 'x'));
      EXPECT_FALSE(formErr);
      EXPECT_EQ(r.PostFormValue("a"), std::string(98, 'x'));
    }
    // Query values are available whether or not the body failed.
    EXPECT_EQ(r.FormValue("q"), "1");
  }
}

// Builds a body with text before the first boundary, a plain field, a file of the given content
// and an empty file without a content type. The line break before a boundary belongs to the
// delimiter, not to the content.
std::string multipartBody(const std::string& boundary, const std::string& fileContent) {
  return "preamble\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHello \"World\"\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.bin\"\r\nContent-Type: "
         "application/octet-stream\r\n\r\n" +
         fileContent + "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"empty\"\r\n\r\n\r\n--" +
         boundary + "--\r\n";
}

TEST(Request, MultipartKeepsSmallFilesInMemoryAndSpoolsLargeOnes) {
  // Content that holds boundary-like text and CRLFs must come back untouched.
  std::string content = "line\r\n--notTheBoundary\r\n--B0undar\r\n";
  for (int i = 0; i < 5000; ++i) content += char('a' + i % 26);
  // The content is 35 + 5000 = 5035 bytes: 1 MiB keeps it in memory, 10 bytes forces a temporary
  // file.
  for (uint64_t memory : {uint64_t(1) << 20, uint64_t(10)}) {
    // Lives outside the inner block, so the path can be checked once the request is destroyed and
    // its file should be gone.
    std::string spooled;
    {
      Request r = Request::New("POST", "/up?x=q", multipartBody("B0undary", content));
      r.Header.Set("Content-Type", "multipart/form-data; boundary=\"B0undary\"");
      ASSERT_FALSE(r.ParseMultipartForm(memory)) << memory;
      EXPECT_EQ(r.FormValue("title"), "Hello \"World\"");
      EXPECT_EQ(r.FormValue("x"), "q");
      const auto& files = r.FormFiles("file");
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0].FileName, "a b.bin");
      EXPECT_EQ(files[0].Size, content.size());
      EXPECT_EQ(files[0].ReadAll().first, content);
      EXPECT_EQ(files[0].TempPath.empty(), memory > content.size());
      EXPECT_EQ(files[1].Size, 0u);
      spooled = files[0].TempPath;
      if (!spooled.empty()) {
        EXPECT_EQ(access(spooled.c_str(), F_OK), 0);
      }
    }
    if (!spooled.empty()) {
      EXPECT_NE(access(spooled.c_str(), F_OK), 0) << "temporary file left behind";
    }
  }
}

// A body that ends inside a file part, after the part went to a temporary file, takes
// the file with it: nothing of a failed upload stays in the temporary folder.
TEST(Request, AFileSpooledFromACutBodyIsRemoved) {
  zelvoh::testing::TempDir spool;
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", spool.Path().c_str(), 1);
  std::string body = multipartBody("B0undary", std::string(5000, 'f'));
  // Ends 3000 bytes into the file's 5000, far beyond the 10 bytes of memory allowed below, so the
  // part is already on disk when the body stops.
  std::string cut = body.substr(0, body.find(std::string(5000, 'f')) + 3000);
  Request r = Request::New("POST", "/up", cut);
  r.Header.Set("Content-Type", "multipart/form-data; boundary=\"B0undary\"");
  Error err = r.ParseMultipartForm(10);
  // Restores the variable before the checks; it has to point at the test's folder only during the
  // parse.
  if (saved) {
    ::setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(err.Text(), "multipart: unexpected EOF");
  EXPECT_TRUE(r.FormFiles("file").empty());
  // The request is still alive here, so the failed parse itself must have removed the file, not
  // the destructor.
  EXPECT_TRUE(std::filesystem::is_empty(spool.Path())) << "a temporary file was left behind";
}

TEST(Request, MultipartErrors) {
  // The part has no closing boundary, so its end can't be known.
  Request truncated = Request::New("POST", "/", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end");
  truncated.Header.Set("Content-Type", "multipart/form-data; boundary=b");
  EXPECT_TRUE(truncated.ParseMultipartForm());
  Request plain = Request::New("POST", "/", "x");
  EXPECT_EQ(plain.FormFileFor("file").second.Text(), "request Content-Type isn't multipart/form-data");
}

TEST(Cookie, SetCookieForms) {
  Cookie c;
  c.Name = "zelvo-token";
  // The space makes the value come out in quotes.
  c.Value = "v 1";
  c.Path = "/";
  c.Domain = "example.com";
  c.Expires = std::chrono::system_clock::from_time_t(0);
  c.HttpOnly = true;
  c.Secure = true;
  c.SameSite = SameSiteMode::Lax;
  EXPECT_EQ(c.String(),
            "zelvo-token=\"v 1\"; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
            "Secure; SameSite=Lax");
  Cookie bad;
  bad.Name = "bad name";
  // A name with a space can't be written as a cookie: String gives "", and SetCookie returns false
  // and adds no header.
  EXPECT_EQ(bad.String(), "");
  ResponseRecorder w;
  EXPECT_FALSE(SetCookie(w, bad));
  EXPECT_TRUE(SetCookie(w, c));
  // Setting the same cookie again appends a second header and doesn't replace the first, hence the
  // count of 2 below.
  EXPECT_TRUE(SetCookie(w, c));
  EXPECT_EQ(w.Header().Values("Set-Cookie").size(), 2u);
  EXPECT_EQ(ParseHttpDate("Thu, 01 Jan 1970 00:00:10 GMT"), std::chrono::system_clock::from_time_t(10));
}

}  // namespace
}  // namespace zelvoh::http
