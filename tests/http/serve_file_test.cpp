/*
 * Checks ServeFile, ServeContent and the content type helpers by comparing recorded answers with
 * exact statuses, bodies and headers. The file tests write small files into a TempDir and send
 * them through serve, which builds the request, calls ServeFile and returns the recorded answer.
 * ServeContent is given its bytes and modification time directly, and the type helpers are called
 * on plain strings.
 */
#include "http/serve_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "http/content_type.h"
#include "http/response_recorder.h"
#include "support.h"

namespace zelvoh::http {
namespace {

using testing::TempDir;

struct Answer {
  int status;
  std::string body;
  Headers header;
};

// The file sent is the one at path; target is merely what the request claims to ask for. The
// default "/file" therefore need not match any name on disk.
Answer serve(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
             std::string method = "GET", std::string target = "/file") {
  Request r = Request::New(method, target);
  for (const auto& [k, v] : headers) r.Header.Add(k, v);
  ResponseRecorder w;
  ServeFile(w, r, path);
  return {w.Code(), w.Body(), w.SentHeader()};
}

TEST(ServeFile, RangesAndConditionalRequests) {
  TempDir dir;
  // Each byte is the digit of its own offset, so an expected body reads as the range it came from.
  std::string path = dir.Write("data.bin", "0123456789");
  // A fixed modification time makes the date comparisons exact.
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Asserted, because every date case below depends on this time having been set.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // This is 1000000000 seconds after the epoch. The nanoseconds are zero because an HTTP date
  // holds whole seconds.
  const std::string lastModified = "Sun, 09 Sep 2001 01:46:40 GMT";

  // A suffix counts from the end: "bytes=-3" of 10 bytes starts at 7. An end past the size is cut
  // to 9, while a start at 10 overlaps nothing and gets 416 with the size in Content-Range; a
  // malformed range gets 416 without it. A stale If-Range drops the range and gives the whole
  // file.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"whole", {}, 200, "0123456789", ""},
      {"middle", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"end past size", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"outside", {{"Range", "bytes=10-20"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", {{"Range", "bytes=a-b"}}, 416, "invalid range\n", ""},
      {"several ranges give the whole", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"not modified", {{"If-Modified-Since", lastModified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Sat, 08 Sep 2001 01:46:40 GMT"}}, 200, "0123456789", ""},
      {"unmodified since fails", {{"If-Unmodified-Since", "Sat, 08 Sep 2001 01:46:40 GMT"}}, 412, "", ""},
      {"if-range holds", {{"Range", "bytes=0-0"}, {"If-Range", lastModified}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale", {{"Range", "bytes=0-0"}, {"If-Range", "Sat, 08 Sep 2001 01:46:40 GMT"}}, 200, "0123456789", ""},
      {"if-none-match star", {{"If-None-Match", "*"}}, 304, "", ""},
  };
  for (const auto& c : cases) {
    auto a = serve(path, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.header.Get("Content-Range"), c.contentRange) << c.name;
    if (c.status == 200 || c.status == 206) {
      // For a 206 this is the length of the part, so "bytes=2-5" gives 4 and not 10.
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size())) << c.name;
      EXPECT_EQ(a.header.Get("Last-Modified"), lastModified) << c.name;
      EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes") << c.name;
    }
  }
  // HEAD announces the length a GET would send, but no body.
  auto head = serve(path, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
}

// Names without an extension make the type come from the content; "a.MP3" shows that an extension
// counts in either case. Leading spaces do not hide the HTML tag.
TEST(ServeFile, ContentTypeMissingFilesAndPaths) {
  TempDir dir;
  std::string png = dir.Write("picture", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0'));
  EXPECT_EQ(serve(png, {}).header.Get("Content-Type"), "image/png");
  EXPECT_EQ(serve(dir.Write("a.MP3", "ID3"), {}).header.Get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(serve(dir.Write("notes", "plain words"), {}).header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(serve(dir.Write("page", "  <html><body>"), {}).header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(serve(dir.Write("bin", std::string("\x01\x02\x03", 3)), {}).header.Get("Content-Type"),
            "application/octet-stream");
  // A type set by the handler stays.
  Request r = Request::New("GET", "/x");
  ResponseRecorder w;
  // Must be set before ServeFile, which otherwise picks image/png for this file, as above.
  w.Header().Set("Content-Type", "application/x-custom");
  ServeFile(w, r, png);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/x-custom");

  EXPECT_EQ(serve(dir.Path("missing"), {}).status, 404);
  EXPECT_EQ(serve(dir.Path(""), {}).status, 404);  // a folder is not served
  // The same file was served above, so the 400 comes from the ".." in the target alone.
  EXPECT_EQ(serve(png, {}, "GET", "/a/../picture").status, 400);
}

// The type is found from the start of the content and not from the part sent: bytes 1-2 alone lack
// the first FF of the JPEG signature. A modification time of zero, the epoch, leaves Last-Modified
// out.
TEST(ServeContent, ServesMemoryWithSniffedType) {
  Request r = Request::New("GET", "/x");
  r.Header.Set("Range", "bytes=1-2");
  ResponseRecorder w;
  ServeContent(w, r, "cover", std::chrono::system_clock::from_time_t(0), std::string("\xFF\xD8\xFF\xE0 jpeg", 9));
  EXPECT_EQ(w.Code(), 206);
  EXPECT_EQ(w.Body(), std::string("\xD8\xFF", 2));
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.SentHeader().Get("Last-Modified"), "");
}

TEST(ContentType, ByExtensionAndSniffing) {
  EXPECT_EQ(TypeByExtension(".JSON"), "application/json");
  EXPECT_EQ(TypeByExtension(".unknown"), "");
  // A dot in a folder name does not count; the last path segment has none.
  EXPECT_EQ(ExtensionOf("/a.b/c"), "");
  EXPECT_EQ(ExtensionOf("/a/c.tar.gz"), ".gz");
  EXPECT_EQ(DetectContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(DetectContentType("%PDF-1.4"), "application/pdf");
  // The explicit length keeps the trailing zero byte, which a plain C string would lose.
  EXPECT_EQ(DetectContentType(std::string("OggS\0", 5)), "application/ogg");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zelvoh::http
