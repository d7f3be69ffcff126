// Repository reads over real HTTP: the answers a download sees, byte ranges, the
// confinement to the repository and the trees open to members that are not internal.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/core/encoding.h"
#include "support/service_fixture.h"

namespace zelvoh::stocks {
namespace {

class RepositoryReads : public zelvoh::testing::ServiceFixture {
 protected:
  // The member joins the list before Start(), while the files are written with the server already
  // running and are found at request time.
  void SetUp() override {
    ServiceFixture::SetUp();
    Deactivated = MakeMember("X");
    // The flag is set before push_back(), which stores a copy: changing the field afterwards
    // wouldn't reach the member list.
    Deactivated.Deactivated = true;
    members.push_back(Deactivated);
    Start();
    // Ten digits, each equal to its own offset, so the body of a range answer shows directly which
    // bytes were sent.
    Write("/stocks/catalogs/cat/o/a.mp3", "0123456789");
    Write("/stocks/artworks/_default/x/missing-artwork.png", "default picture");
    Write("/stocks/notes/authorities.txt", "not a record");
    Write("/stocks/packages/p.pack.tar", "package");
    Write("/transactions/2026/t.trs", "journal");
    Write("/offline/g/d/k.txt", "kept");
    Write("/fleets/configurations/shop/p/_default.json", "{}");
  }
  // relative begins with a slash and is joined as it stands, and query is given without its "?".
  std::string Read(const std::string& relative, const std::string& query = "") const {
    return "/repository/read" + relative + (query.empty() ? "" : "?" + query);
  }
  std::string MemberRecord(const std::string& mid) const { return AccountFile("members/" + mid + ".json"); }

  com::Member Deactivated;
};

TEST_F(RepositoryReads, AnswersEveryRowOfTheDownloadTable) {
  // Base64 may contain "+", "/" and "=", and a "+" in a query reads as a space, so the text is
  // escaped as well.
  const std::string defaultArtwork = com::QueryEscape(com::Base64Encode("/stocks/artworks/_default/x/missing-artwork.png"));
  // Without decode=true even the owner gets the stored bytes, so the expected body is read raw
  // from the disk, still sealed.
  const std::string sealedOwnRecord = zelvoh::testing::ReadRaw(Full(MemberRecord("M")));
  struct Row {
    std::string name;
    std::string path;
    std::string token;
    int status;
    std::string body;  // exact, or a part of the message when `contains`
    bool contains = false;
  };
  // A usable ifMissing replaces the missing file, and its path passes the same protections as a
  // path asked for directly. "L" is too short to use, so the answer names the original file, while
  // "!!!" is tried and reported as bad base64. decode=true matters only for paths that mention
  // authorities: a media file comes unchanged, but authorities.txt is refused although it is no
  // record.
  const Row rows[] = {
      {"present file", Read("/stocks/catalogs/cat/o/a.mp3"), T, 200, "0123456789"},
      {"stored record", Read(MemberRecord("M")), T, 200, sealedOwnRecord},
      {"missing file, usable ifMissing", Read("/stocks/artworks/cat/x/gone.png", "ifMissing=" + defaultArtwork), T, 200,
       "default picture"},
      {"missing file", Read("/stocks/artworks/cat/x/gone.png"), T, 404, "gone.png", true},
      {"one-character ifMissing", Read("/stocks/artworks/cat/x/gone.png", "ifMissing=L"), T, 404, "gone.png", true},
      {"ifMissing not base64", Read("/stocks/artworks/cat/x/gone.png", "ifMissing=%21%21%21"), T, 404, "base64", true},
      {"ifMissing missing too", Read("/stocks/artworks/cat/x/gone.png", "ifMissing=" + com::Base64Encode("/stocks/none")),
       T, 404, "none", true},
      {"token that does not open", Read("/stocks/catalogs/cat/o/a.mp3"), "0011", 403, "message", true},
      {"deactivated member", Read("/stocks/catalogs/cat/o/a.mp3"), TokenFor("X"), 403, "message", true},
      {"another member's record", Read(MemberRecord("N"), "decode=true"), T, 403,
       "\"" + MemberRecord("N") + " is protected\"", true},
      {"decode on another authorities path", Read("/stocks/notes/authorities.txt", "decode=true"), T, 403,
       "paths point to non acceptable authorities files", true},
      {"decode on a media path", Read("/stocks/catalogs/cat/o/a.mp3", "decode=true"), T, 200, "0123456789"},
      {"ifMissing into the authorities", Read("/stocks/gone", "ifMissing=" + com::Base64Encode(MemberRecord("N"))), T,
       403, "is protected", true},
      {"device packages", Read("/stocks/packages/p.pack.tar"), T, 403, "is protected", true},
      {"journal", Read("/transactions/2026/t.trs"), T, 403, "is protected", true},
      {"off-line data", Read("/offline/g/d/k.txt"), T, 403, "is protected", true},
      {"ifMissing into the journal", Read("/stocks/gone", "ifMissing=" + com::Base64Encode("/transactions/2026/t.trs")),
       T, 403, "is protected", true},
      {"journal, internal member", Read("/transactions/2026/t.trs"), TI, 200, "journal"},
      {"packages, internal member", Read("/stocks/packages/p.pack.tar"), TI, 200, "package"},
      {"client configuration", Read("/fleets/configurations/shop/p/_default.json"), T, 200, "{}"},
  };
  for (const auto& row : rows) {
    auto answer = Call("GET", row.path, row.token);
    EXPECT_EQ(answer.Status, row.status) << row.name << ": " << answer.Body;
    if (row.contains) {
      EXPECT_NE(answer.Body.find(row.body), std::string::npos) << row.name << ": " << answer.Body;
    } else {
      EXPECT_EQ(answer.Body, row.body) << row.name;
    }
    // This holds for each row, refusals and errors included, so no answer may be reused from a
    // cache without asking again.
    EXPECT_NE(answer.Header.Get("Cache-Control").find("no-cache"), std::string::npos) << row.name;
  }
}

TEST_F(RepositoryReads, OwnRecordIsDecipheredOnRequest) {
  // The same route as for a plain read: decode=true makes it open the record and answer with JSON
  // in place of the sealed bytes.
  auto answer = Call("GET", Read(MemberRecord("M"), "decode=true"), T);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Header.Get("Content-Type"), "application/json");
  auto record = nlohmann::json::parse(answer.Body);
  EXPECT_EQ(record["mid"], "M");
  EXPECT_EQ(record["gid"], G);

  // A record that does not open with the service's key set.
  Write(MemberRecord("M"), "not sealed at all");
  auto broken = Call("GET", Read(MemberRecord("M"), "decode=true"), T);
  // The member may still read this path, so the answer is 417 for a record that can't be opened,
  // not the 403 of a refusal.
  EXPECT_EQ(broken.Status, 417);
  EXPECT_NE(broken.Body.find("message"), std::string::npos);
}

TEST_F(RepositoryReads, RangesAndConditionsServeTheFileAsAsked) {
  auto range = Call("GET", Read("/stocks/catalogs/cat/o/a.mp3"), T, "", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(range.Status, 206);
  // Both ends of a byte range are included: 2-5 is four bytes, and with this content they read
  // "2345". The total after the slash is the file's full length, 10.
  EXPECT_EQ(range.Body, "2345");
  EXPECT_EQ(range.Header.Get("Content-Range"), "bytes 2-5/10");
  // The validators are removed before serving: the file comes whole.
  auto conditional = Call("GET", Read("/stocks/catalogs/cat/o/a.mp3"), T, "",
                          {{"If-Modified-Since", "Sun, 06 Nov 2050 08:49:37 GMT"}, {"If-None-Match", "*"}});
  // Left in place, either header would permit a 304 without a body: the date lies in the future,
  // and "*" matches any existing file.
  EXPECT_EQ(conditional.Status, 200);
  EXPECT_EQ(conditional.Body, "0123456789");
  EXPECT_EQ(conditional.Header.Get("Content-Type").rfind("audio/mpeg", 0), 0u);
}

TEST_F(RepositoryReads, ContentTypeComesFromTheNameThenFromTheBytes) {
  Write("/stocks/resources/page", "<!DOCTYPE html><html><body>x</body></html>");
  Write("/stocks/resources/notes.txt", "plain");
  auto sniffed = Call("GET", Read("/stocks/resources/page"), T);
  // The name has no extension, so the type has to come from the leading bytes. Only the start is
  // compared, as a charset may follow.
  EXPECT_EQ(sniffed.Header.Get("Content-Type").rfind("text/html", 0), 0u) << sniffed.Header.Get("Content-Type");
  auto named = Call("GET", Read("/stocks/resources/notes.txt"), T);
  EXPECT_EQ(named.Header.Get("Content-Type").rfind("text/plain", 0), 0u) << named.Header.Get("Content-Type");
}

TEST_F(RepositoryReads, NothingOutsideTheRepositoryIsServed) {
  zelvoh::testing::TempDir outside;
  std::ofstream(outside.path() / "secret.txt") << "secret";
  std::filesystem::create_directories(Full("/stocks/links"));
  // Two links in the same folder, one leading out of the repository and one staying inside, show
  // that the target decides and not the fact of being a link.
  std::filesystem::create_symlink(outside.path() / "secret.txt", Full("/stocks/links/out.mp3"));
  std::filesystem::create_symlink(Full("/stocks/catalogs/cat/o/a.mp3"), Full("/stocks/links/in.mp3"));

  auto out = Call("GET", Read("/stocks/links/out.mp3"), T);
  // The answer is the same as for a missing file, so it doesn't tell that something exists at the
  // other end.
  EXPECT_EQ(out.Status, 404);
  EXPECT_EQ(out.Body.find("secret"), std::string::npos);
  auto in = Call("GET", Read("/stocks/links/in.mp3"), T);
  EXPECT_EQ(in.Status, 200);
  EXPECT_EQ(in.Body, "0123456789");

  // ".." segments that climb above the repository, sent as they are.
  http::testing::RawConnection raw(server_->Port());
  // The request is written by hand because an HTTP client may resolve ".." itself before sending,
  // and the server would then never see the segments.
  raw.Send("GET /repository/read/../../../../../../etc/hostname HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + T +
           "\r\nConnection: close\r\n\r\n");
  // Reading stops at the blank line after the headers, which is enough, as only the status line is
  // compared.
  std::string answer = raw.ReadUntil("\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
}

TEST_F(RepositoryReads, StoredFilesNeverActAsPagesOfThisAddress) {
  // attachment tells whether the browser must save the file. It is true for types that can carry
  // script or markup, including the file whose type is sniffed. notes.txt holds HTML too, but its
  // name makes it plain text.
  struct Row {
    std::string name;
    std::string content;
    bool attachment;
  } rows[] = {
      {"x.html", "<html><script>fetch('/authorities/member')</script></html>", true},
      {"x.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", true},
      {"x.xhtml", "<html xmlns='http://www.w3.org/1999/xhtml'></html>", true},
      {"x.xml", "<?xml version='1.0'?><a/>", true},
      {"x.js", "alert(1)", true},
      {"sniffed", "<!DOCTYPE html><html><body>x</body></html>", true},
      {"notes.txt", "<html>plain text all the same</html>", false},
      {"a.mp3", "ID3", false},
  };
  for (const auto& row : rows) {
    Write("/stocks/resources/@M/o/" + row.name, row.content);
    // Each file is asked for twice, through the read route and by its bare repository path.
    for (const auto& path : {Read("/stocks/resources/@M/o/" + row.name), "/stocks/resources/@M/o/" + row.name}) {
      auto answer = Call("GET", path, T);
      // A 404 is accepted for the bare path alone. If that path is served, it must meet the same
      // checks as the read route.
      if (answer.Status == 404 && path.rfind("/stocks/", 0) == 0) continue;  // not a route of its own
      ASSERT_EQ(answer.Status, 200) << path << ": " << answer.Body;
      EXPECT_EQ(answer.Body, row.content) << path;
      // nosniff keeps the browser to the declared type, so the HTML inside notes.txt stays text.
      // The sandbox policy gives an opened document an opaque origin and runs no script in it.
      EXPECT_EQ(answer.Header.Get("X-Content-Type-Options"), "nosniff") << path;
      EXPECT_EQ(answer.Header.Get("Content-Security-Policy"), "sandbox") << path;
      // Two booleans are compared: for rows with false, the header may be absent or have another
      // value, as long as it doesn't begin with "attachment".
      EXPECT_EQ(answer.Header.Get("Content-Disposition").rfind("attachment", 0) == 0, row.attachment)
          << path << ": " << answer.Header.Get("Content-Type");
    }
  }
}

TEST_F(RepositoryReads, ALinkSwappedWhileReadingNeverServesTheOutsideFile) {
  zelvoh::testing::TempDir outside;
  std::ofstream(outside.path() / "secret.txt") << "secret";
  const std::string target = Full("/stocks/resources/swapped.txt");
  Write("/stocks/resources/swapped.txt", "inside");
  std::atomic<bool> stop{false};
  // The thread uses the locals by reference, so it has to be joined before they go out of scope.
  std::thread swapper([&] {
    const std::string link = Full("/stocks/resources/.link");
    const std::string file = Full("/stocks/resources/.file");
    while (!stop.load()) {
      // The error_code overloads don't throw. An exception leaving the thread's function would end
      // the whole test program.
      std::error_code ec;
      std::filesystem::create_symlink(outside.path() / "secret.txt", link, ec);
      // Renaming replaces the target in one step, so the name always exists and alternates between
      // the outside link and a regular file.
      std::filesystem::rename(link, target, ec);
      // The stream closes at the end of this statement, so the file is complete before the rename
      // puts it in place.
      std::ofstream(file) << "inside";
      std::filesystem::rename(file, target, ec);
    }
  });
  int served = 0, leaked = 0;
  // The loop only counts. An ASSERT here could return while the thread is still joinable, and
  // destroying such a thread terminates the program.
  for (int i = 0; i < 600; ++i) {
    auto answer = Call("GET", Read("/stocks/resources/swapped.txt"), T);
    if (answer.Body.find("secret") != std::string::npos) ++leaked;
    if (answer.Status == 200 && answer.Body == "inside") ++served;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Answers that are neither the leak nor the inside text aren't counted, such as a refusal while
  // the link is in place. At least one good read must occur, or a server that refused everything
  // would pass.
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace zelvoh::stocks
