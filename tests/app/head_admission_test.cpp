// The helper binary decides at each request's head whom its body is for: a stranger's
// bodies stay small, in a pool of their own and off the disk, whatever route they aim at,
// while a member signs in, edits and its player reports; a member's large body is taken
// only as far as the floor of free space, and never past its route's limit; and the
// helper's own answers come first, in their order.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "http/client.h"
#include "http/support.h"
#include "support/helper_process.h"
#include "support/run_program.h"
#include "support/sample_helper.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

using zelvoh::http::testing::RawConnection;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::SmallDisk;
using zelvoh::testing::TempDir;
using namespace std::chrono_literals;

namespace {

struct AdmissionFolders {
  TempDir tmp;
};

struct AdmissionLayout : AdmissionFolders, SampleHelper {
  explicit AdmissionLayout(const std::filesystem::path& repository = {})
      : SampleHelper(tmp.path(), repository.empty() ? tmp.path() / "repository" : repository, 'a') {}

  // The estate made and its helper started; this process may open as many sockets as it
  // sends requests, and the helper's log is read while it serves.
  std::unique_ptr<zelvoh::testing::HelperProcess> Serve() {
    return ServeManyClients();
  }
  std::string Head(const std::string& method, const std::string& path, const std::string& type, uint64_t length,
                   const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: " + type +
           "\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
};

const std::string kForm = "application/x-www-form-urlencoded";
const std::string kJson = "application/json";

std::string StatusOf(const std::string& answer) { return answer.substr(0, std::min<size_t>(12, answer.size())); }

TEST(HeadAdmission, AStrangersStalledBodiesOfEachKindLeaveAMemberItsSignInEditsAndReports) {
  AdmissionLayout l;
  auto helper = l.Serve();
  const std::string signIn = l.SignInForm();
  ASSERT_FALSE(signIn.empty());
  const std::string memberPath = l.MemberPath();
  struct Kind {
    std::string name, method, path, type;
  };
  const Kind kinds[] = {
      {"a form with its token in its body", "PUT", memberPath, kForm},
      {"an unknown root", "POST", "/zzz/none", kJson},
      {"a member page", "POST", "/e/a/simulate/quote", kForm},
      {"an open route", "POST", "/authorities/connect", kJson},
      {"a sign-in form", "POST", "/authorities/connect", kForm},
  };
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Bodies of a megabyte are answered at their head, unread (the unknown root is disabled
    // off-line, which comes first).
    for (int i = 0; i < 64; ++i) {
      stalled.push_back(std::make_unique<RawConnection>(l.port));
      stalled.back()->Send(l.Head(kind.method, kind.path, kind.type, 1 << 20) + std::string(32 << 10, 'b'));
      const std::string status = StatusOf(stalled.back()->ReadUntil("\r\n\r\n"));
      EXPECT_TRUE(status == "HTTP/1.1 413" || (kind.path == "/zzz/none" && status == "HTTP/1.1 410")) << status;
    }
    // Bodies within the small bound, stalled short of their end, fill the small pool only.
    for (int i = 0; i < 64; ++i) {
      stalled.push_back(std::make_unique<RawConnection>(l.port));
      stalled.back()->Send(l.Head(kind.method, kind.path, kind.type, 64000) + std::string(63000, 's'));
    }
  }
  // Once they have waited, a member signs in without a token, edits itself, its player
  // reports and it makes a list.
  std::this_thread::sleep_for(1500ms);
  auto signedIn = l.Anonymous("POST", "/authorities/connect", signIn, kForm);
  EXPECT_EQ(signedIn.Status, 200) << signedIn.Body;
  EXPECT_NE(signedIn.Body.find("\"token\""), std::string::npos) << signedIn.Body;
  auto edited = l.UpdateOwnNotes("edited while strangers stall");
  EXPECT_EQ(edited.Status / 100, 2) << edited.Body;
  EXPECT_EQ(l.OwnMember().value("notes", ""), "edited while strangers stall");
  auto hello = l.Hello();
  EXPECT_EQ(hello.Status / 100, 2) << hello.Body;
  const std::string lid = "0.sample.admitted";
  auto list = l.Call("POST", "/stocks/list/" + lid,
                     nlohmann::ordered_json{{"lid", lid}, {"access", "/sample/o/" + lid + ".json"}, {"name", "Admitted"}}.dump());
  EXPECT_EQ(list.Status / 100, 2) << list.Body;
  stalled.clear();
  l.StopReading(helper);
}

// A member's body of `size` bytes, its length declared or chunked, sent while its answer is
// read, or once it came (`afterAnswer`): the answer's status and what the helper wrote to
// the disk meanwhile.
struct BodyOutcome {
  std::string status;
  uint64_t written = 0;
};
BodyOutcome SendMembersBody(AdmissionLayout& l, pid_t helper, const std::string& method, const std::string& path,
                            size_t size, bool chunked, bool afterAnswer = false) {
  const uint64_t before = zelvoh::testing::ProcessIo(helper, "write_bytes:");
  RawConnection raw(l.port);
  // A helper that stops reading never leaves the sender hanging.
  const timeval wait{10, 0};
  ::setsockopt(raw.Fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const std::string framing =
      chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(size) + "\r\n";
  raw.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
           "\r\nAuthorization: Bearer " + l.token + "\r\nContent-Type: " + kJson + "\r\n" + framing + "\r\n");
  auto sendBody = [&] {
    const size_t piece = 64 << 10;
    const std::string data(piece, 'x');
    const std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", piece, data) : data;
    for (size_t sent = 0; sent < size; sent += piece) {
      if (::send(raw.Fd(), framed.data(), framed.size(), MSG_NOSIGNAL) != ssize_t(framed.size())) return;
    }
    if (chunked) (void)::send(raw.Fd(), "0\r\n\r\n", 5, MSG_NOSIGNAL);
  };
  std::string answer;
  if (afterAnswer) {
    answer = raw.ReadUntil("\r\n\r\n");
    sendBody();
  } else {
    std::thread sender(sendBody);
    answer = raw.ReadUntil("\r\n\r\n");
    sender.join();
  }
  return {StatusOf(answer).substr(std::min<size_t>(9, answer.size())),
          zelvoh::testing::ProcessIo(helper, "write_bytes:") - before};
}

// Each route takes the body its kind carries, a few kilobytes where it reads none, and so
// does a path no route takes: a member's larger body is refused before a byte of it is
// stored, whether its length is declared or it comes in chunks, and the route still
// answers its honest body as it did.
TEST(HeadAdmission, AMembersBodyPastItsRoutesLimitIsRefusedBeforeItIsStored) {
  AdmissionLayout l;
  auto helper = l.Serve();
  const nlohmann::ordered_json member = l.OwnMember();
  const std::string gidDidMid = l.gidDid + "-" + member.value("mid", "");
  struct Route {
    std::string name, method, path, honest;
    int status;
  };
  const Route routes[] = {
      {"the member's own record", "PUT", l.MemberPath(), member.dump(), 201},
      {"a like", "POST", "/fleets/like/" + gidDidMid + "/media/1/sample/o/tone.mp3",
       R"({"line1":"Tone","line2":"Sample"})", 201},
      {"a comment", "POST", "/fleets/comment/" + gidDidMid + "/media/1/0/1/sample/o/tone.mp3", "{}", 425},
      {"a hello", "POST", "/fleets/hello/" + l.gidDid + "/speaking/-1/" + SampleHelper::HelloTime() + "/0", "{}", 205},
      {"an installed update", "POST", "/fleets/rauc/update/installed/" + gidDidMid + "/stable", "{}", 200},
      {"a package", "POST", "/stocks/create/package/for/" + gidDidMid, "{}", 403},
      {"a local route", "POST", "/locally/daily/proof", "{}", 200},
      {"no route", "POST", "/authorities/no/such/route", "{}", 404},
  };
  for (const Route& route : routes) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(route.name + (chunked ? ", chunked" : ", declared"));
      const BodyOutcome refused = SendMembersBody(l, helper->Pid(), route.method, route.path, 2u << 20, chunked);
      EXPECT_EQ(refused.status, "413");
      EXPECT_LT(refused.written, 1u << 20);
    }
    SCOPED_TRACE(route.name + ", honest");
    const auto honest = l.Call(route.method, route.path, route.honest, {{"Content-Type", kJson}});
    EXPECT_EQ(honest.Status, route.status) << honest.Body;
  }
  // A chunked body to a route that reads none is refused as soon as it is past the route's
  // limit, without waiting for what memory would hold.
  RawConnection cut(l.port);
  cut.Send("POST " + routes[3].path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
           "\r\nAuthorization: Bearer " + l.token +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" +
           std::string(16 << 10, 'x') + "\r\n");
  EXPECT_EQ(StatusOf(cut.ReadUntil("\r\n\r\n")), "HTTP/1.1 413");
  // A path that climbs out of its folder is answered at its head, before a byte of its body
  // came, whatever its framing.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "climbing, chunked" : "climbing, declared");
    const BodyOutcome refused =
        SendMembersBody(l, helper->Pid(), "POST", "/stocks/list/../x", 2u << 20, chunked, true);
    EXPECT_EQ(refused.status, "400");
    EXPECT_LT(refused.written, 1u << 20);
  }
  l.StopReading(helper);
}

// The small disk's free space, a megabyte at most away from `before`.
void ExpectFreeNear(const SmallDisk& disk, uint64_t before) {
  EXPECT_GE(disk.Free() + (1u << 20), before) << disk.Free() << " free, " << before << " before";
}

TEST(HeadAdmission, AStrangersLargeBodiesNeverReachTheDiskAndAMembersStopAtTheFloor) {
  AdmissionFolders folders;
  SmallDisk disk{folders.tmp / "disk", 64ull << 20};
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  AdmissionLayout l(folders.tmp.path() / "disk" / "repository");
  auto helper = l.Serve();
  const std::string offline = "/stocks/offline/data/for/" + l.gidDid + "-" + l.OwnMember().value("mid", "");
  disk.FillLeaving(24u << 20);
  const uint64_t before = disk.Free();

  struct Kind {
    std::string path;
    uint64_t declared;
  };
  const Kind kinds[] = {
      {"/fleets/comment/a-b-c/media/1/0/1/x.mp3", 30u << 20},
      {offline, 1ull << 30},
      {"/authorities/no/such/route", 30u << 20},
      {"/version", 30u << 20},
  };
  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (const Kind& kind : kinds) {
    for (int i = 0; i < 10; ++i) {
      strangers.push_back(std::make_unique<RawConnection>(l.port));
      strangers.back()->Send(l.Head("POST", kind.path, "application/octet-stream", kind.declared) +
                             std::string(2u << 20, 'x'));
      EXPECT_EQ(StatusOf(strangers.back()->ReadUntil("\r\n\r\n")), "HTTP/1.1 413") << kind.path;
    }
  }
  ExpectFreeNear(disk, before);
  EXPECT_EQ(l.UpdateOwnNotes("written while strangers send").Status / 100, 2);

  // A member's body that would go below the floor is refused at its head.
  const std::string bearer = "Authorization: Bearer " + l.token + "\r\n";
  RawConnection tooLarge(l.port);
  tooLarge.Send(l.Head("POST", offline, "multipart/form-data; boundary=b", 40u << 20, bearer));
  EXPECT_EQ(StatusOf(tooLarge.ReadUntil("\r\n\r\n")), "HTTP/1.1 507");
  // One of unknown length stops at the floor.
  RawConnection chunked(l.port);
  chunked.Send("POST " + offline + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) + "\r\n" + bearer +
               "Content-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::thread sender([&] {
    const std::string piece = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    for (int i = 0; i < 40; ++i) {
      if (::send(chunked.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL) != ssize_t(piece.size())) return;
    }
  });
  EXPECT_EQ(StatusOf(chunked.ReadUntil("\r\n\r\n")), "HTTP/1.1 507");
  sender.join();
  EXPECT_GE(disk.Free(), disk.Floor());
  chunked.Close();
  // The spool has no name: its room comes back with the request's end.
  for (int i = 0; i < 100 && disk.Free() + (1u << 20) < before; ++i) std::this_thread::sleep_for(50ms);
  ExpectFreeNear(disk, before);
  EXPECT_EQ(l.UpdateOwnNotes("written after the member's upload").Status / 100, 2);
  strangers.clear();
  l.StopReading(helper);
}

// An answer given at the head ends as the routes' answers do: with the debug request log
// on, each refused form writes its line, and the refusal carries the API's cross-origin
// headers, as the same request's small form does, so a page of another origin reads it.
TEST(HeadAdmission, ARefusalAtTheHeadIsLoggedAndReadableFromAnotherOrigin) {
  AdmissionLayout l;
  l.env["ZELVOH_LOG_ANY_REQUEST"] = "true";
  l.env["ZELVOH_LOG_ANY_REQUEST_IP"] = "127.0.0.1";
  l.MakeEstate();
  auto helper = l.Start();
  const std::string origin = "Origin: http://localhost:3000\r\n";
  const std::string allowed = "\r\nAccess-Control-Allow-Origin: http://localhost:3000\r\n";
  const std::string form = "gid-mid=0.a.b-0.c&key=" + std::string(100 << 10, 'k');
  for (int i = 0; i < 5; ++i) {
    RawConnection large(l.port);
    large.Send(l.Head("POST", "/authorities/connect", kForm, form.size(), origin) + form);
    const std::string head = large.ReadUntil("\r\n\r\n");
    EXPECT_EQ(StatusOf(head), "HTTP/1.1 413") << head;
    EXPECT_NE(head.find(allowed), std::string::npos) << head;
  }
  RawConnection small(l.port);
  const std::string smallForm = "gid-mid=0.a.b-0.c&key=k";
  small.Send(l.Head("POST", "/authorities/connect", kForm, smallForm.size(), origin) + smallForm);
  const std::string smallHead = small.ReadUntil("\r\n\r\n");
  EXPECT_NE(StatusOf(smallHead), "HTTP/1.1 413") << smallHead;
  EXPECT_NE(smallHead.find(allowed), std::string::npos) << smallHead;
  // A last request marks the end of the lines to count.
  EXPECT_EQ(l.Anonymous("GET", "/version?after=refusals", "", kForm).Status, 200);
  ASSERT_TRUE(helper->WaitFor("-> GET " + l.address + "/version?after=refusals"));
  const std::string line = "-> POST " + l.address + "/authorities/connect\n";
  size_t lines = 0;
  for (size_t at = helper->err.find(line); at != std::string::npos; at = helper->err.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 6u) << helper->err;
  SampleHelper::Stop(helper);
}

// With a body that is no form and no token, a request is answered as the helper answers it
// without a body: its own answers first (a local-only root, then a Host not its own, then
// a root disabled off-line), then the route's, in the route's order.
TEST(HeadAdmission, TheHeadsAnswersComeInTheHelpersOrder) {
  AdmissionLayout l;
  auto helper = l.Serve();
  const std::string mid = l.OwnMember().value("mid", "");
  const std::string own = "127.0.0.1:" + std::to_string(l.port);
  const std::string foreign = "evil.example:" + std::to_string(l.port);
  auto send = [&](const std::string& method, const std::string& path, const std::string& host, bool withBody) {
    RawConnection raw(l.port);
    const std::string body = withBody ? "{\"a\":1}" : "";
    raw.Send(method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
             (withBody ? "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"
                       : std::string()) +
             "\r\n" + body);
    return StatusOf(raw.ReadUntil("\r\n\r\n")).substr(9);
  };
  struct Case {
    std::string method, path, host, status;  // empty status: as without a body
  };
  const Case cases[] = {
      {"POST", "/proofs/x", own, "410"},
      {"POST", "/repository/write/x", own, "410"},
      {"POST", "/locally/consign/context", foreign, "403"},
      {"PUT", "/authorities/member/" + l.gidDid.substr(0, l.gidDid.rfind('-')) + "-" + mid, foreign, "421"},
      {"POST", "/proofs/x", foreign, "421"},
      {"GET", "/stocks/media/sample/o/tone.mp3", own, ""},
      {"GET", "/stocks/media/sample/o/none.mp3", own, ""},
      {"GET", "/stocks/artwork/sample/o/none", own, ""},
      {"POST", "/authorities/move/member/" + l.gidDid + "-" + mid + "/to/0.no.group", own, "417"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " to " + c.host);
    const std::string answered = send(c.method, c.path, c.host, true);
    if (c.status.empty()) {
      EXPECT_EQ(answered, send(c.method, c.path, c.host, false));
      EXPECT_TRUE(answered == "200" || answered == "404") << answered;
    } else {
      EXPECT_EQ(answered, c.status);
    }
  }
  l.StopReading(helper);
}

// A form whose token travels in its body alone, url-encoded or multipart: no token of its
// head admits it, so its body is held as a stranger's, small; once the body is in, the
// route's gate reads the token there whatever the framing. A chunked body, sent head
// first and then its chunks as streaming clients do, is answered as the same body with
// its length declared.
TEST(HeadAdmission, AFormsTokenInItsBodyIsReadWhateverItsFraming) {
  AdmissionLayout l;
  auto helper = l.Serve();
  const std::string mid = l.OwnMember().value("mid", "");
  // A small off-line archive, as a player sends it.
  const std::filesystem::path scratch = l.tmp.path();
  std::filesystem::create_directories(scratch / "archive");
  {
    std::ofstream recorded(scratch / "archive" / "recorded.bin", std::ios::binary);
    recorded << std::string(4096, 'r');
  }
  const auto tar = scratch / "offline.tar";
  ASSERT_EQ(zelvoh::testing::RunProgram({"/bin/tar", "-cf", tar.string(), "-C", (scratch / "archive").string(),
                                         "recorded.bin"})
                .status,
            0);
  std::ifstream tarFile(tar, std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(tarFile)), std::istreambuf_iterator<char>());
  ASSERT_GT(archive.size(), 4096u);
  const std::string multipart = "--zz\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + l.token +
                                "\r\n--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"offline.tar\"\r\n"
                                "Content-Type: application/x-tar\r\n\r\n" +
                                archive + "\r\n--zz--\r\n";
  struct Form {
    std::string name, path, type, body;
    int status;
  };
  const Form forms[] = {
      {"a url-encoded hello", "/fleets/hello/" + l.gidDid + "/speaking/-1/" + SampleHelper::HelloTime() + "/0", kForm,
       "token=" + l.token, 205},
      {"a multipart off-line archive", "/stocks/offline/data/for/" + l.gidDid + "-" + mid,
       "multipart/form-data; boundary=zz", multipart, 200},
  };
  for (const Form& form : forms) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(form.name + (chunked ? ", chunked" : ", declared"));
      RawConnection raw(l.port);
      raw.Send("POST " + form.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
               "\r\nConnection: close\r\nContent-Type: " + form.type + "\r\n" +
               (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                        : "Content-Length: " + std::to_string(form.body.size()) + "\r\n") +
               "\r\n");
      std::this_thread::sleep_for(50ms);
      if (!chunked) {
        raw.Send(form.body);
      } else {
        // In three chunks, then the last one.
        const size_t third = form.body.size() / 3 + 1;
        for (size_t at = 0; at < form.body.size(); at += third) {
          const std::string piece = form.body.substr(at, third);
          raw.Send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
        }
        raw.Send("0\r\n\r\n");
      }
      const std::string answer = raw.ReadUntil("\r\n\r\n");
      EXPECT_EQ(StatusOf(answer), "HTTP/1.1 " + std::to_string(form.status)) << answer;
    }
  }
  l.StopReading(helper);
}

}  // namespace
