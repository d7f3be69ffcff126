/*
 * Checks how stored files are answered over HTTP: status, body, byte ranges and content type.
 * Serve turns one GET against a recorder into an Answer, so the file system tests compare plain
 * values. The encrypted case calls DecryptAndServeFile directly, because it also needs the
 * returned error and the recorder's own state. Each test writes its files into its own TempDir.
 */
#include <gtest/gtest.h>

#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/storage.h"
#include "http/content_type.h"
#include "http/request.h"
#include "http/response_recorder.h"
#include "test_support.h"

namespace zelvoh::com {
namespace {

using testing::LogCapture;
using testing::TempDir;

struct Answer {
  int status;
  std::string body;
  std::string contentType;
};

// Builds a fresh request and recorder on each call, so no header or status carries over from one
// check to the next.
Answer Serve(IFileSystem& fs, const std::string& path,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r = http::Request::New("GET", "/file");
  for (const auto& [k, v] : headers) r.Header.Add(k, v);
  http::ResponseRecorder w;
  fs.ServeFile(w, r, path);
  return {w.Code(), w.Body(), w.SentHeader().Get("Content-Type")};
}

TEST(ServeFile, HelperServesStoredFilesUnderTheirPlainNames) {
  TempDir dir;
  HelperFileSystem fs(dir.Path());
  ASSERT_FALSE(fs.MkdirAll(dir / "stocks", 0777));
  ASSERT_FALSE(fs.WriteFile(dir / "stocks/list.json", R"({"a":1})", 0600));
  // This name has no extension, so the type expected below has to come from the bytes.
  ASSERT_FALSE(fs.WriteFile(dir / "stocks/page", "<html><body>hi</body></html>", 0600));

  Answer json = Serve(fs, dir / "stocks/list.json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, R"({"a":1})");
  EXPECT_EQ(json.contentType, http::TypeByExtension(".json"));

  Answer page = Serve(fs, dir / "stocks/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");

  // Both ends of a range count: offsets 1 to 3 of {"a":1} are the quote, the a and the quote.
  Answer part = Serve(fs, dir / "stocks/list.json", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, R"("a")");

  EXPECT_EQ(Serve(fs, dir / "stocks/missing.json").status, 404);
}

TEST(ServeFile, HelperLogsTheChosenType) {
  TempDir dir;
  HelperFileSystem fs(dir.Path());
  ASSERT_FALSE(fs.WriteFile(dir / "notes", "plain words", 0600));
  fs.Log = true;
  LogCapture capture;
  Serve(fs, dir / "notes");
  // The size is asserted before index 1 is read, as a missing line would make that read invalid.
  ASSERT_EQ(capture.Lines().size(), 2u);
  EXPECT_EQ(capture.Lines()[1],
            "[HelperFileSystem] ServeFile( " + (dir / "notes") + " , text/plain; charset=utf-8 )");
}

TEST(ServeFile, PlainFileSystem) {
  TempDir dir;
  FileSystem fs;
  ASSERT_FALSE(fs.WriteFile(dir / "a.txt", "text", 0600));
  Answer a = Serve(fs, dir / "a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "text");
}

TEST(DecryptAndServeFile, ServesThePlainBytesWithASniffedType) {
  TempDir dir;
  auto [coder, err] = NewRandomCoder();
  ASSERT_FALSE(err);
  // The eight signature bytes are what the type is sniffed from; the zeros bring the body to 108
  // bytes and show that NUL bytes survive.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  ASSERT_FALSE(FS().WriteFile(dir / "plain.png", png, 0600));
  ASSERT_FALSE(EncryptFile(dir / "plain.png", dir / "sealed.png", coder));

  http::Request r = http::Request::New("GET", "/artwork");
  http::ResponseRecorder w;
  ASSERT_FALSE(DecryptAndServeFile(w, r, dir / "sealed.png", coder));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), png);
  // Comparing the whole list also catches a second Content-Type value.
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"image/png"});

  http::Request ranged = http::Request::New("GET", "/artwork");
  ranged.Header.Add("Range", "bytes=0-3");
  http::ResponseRecorder partial;
  ASSERT_FALSE(DecryptAndServeFile(partial, ranged, dir / "sealed.png", coder));
  EXPECT_EQ(partial.Code(), 206);
  EXPECT_EQ(partial.Body(), png.substr(0, 4));

  // A coder with another key must fail before anything is sent: status 0 and an empty body leave
  // the caller free to answer with an error.
  auto [other, err2] = NewRandomCoder();
  http::ResponseRecorder refused;
  Error openErr = DecryptAndServeFile(refused, r, dir / "sealed.png", other);
  EXPECT_EQ(openErr.Text(), ErrMessageAuthenticationFailed);
  EXPECT_EQ(refused.Status(), 0);
  EXPECT_EQ(refused.Body(), "");
}

}  // namespace
}  // namespace zelvoh::com
