// The helper binary bills a member what its requests took in and kept, once their gate
// accepted them: a declared length, a refused body, a client gone before its body and a
// temporary copy removed within the request cost no bytes; a player's large reports are
// its own device's; one account's bodies under way hold no more of the disk than its share
// of the room.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/settings.h"
#include "com/core/token.h"
#include "http/client.h"
#include "http/support.h"
#include "support/archive_upload.h"
#include "support/run_program.h"
#include "support/sample_helper.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/test_account.h"
#include "support/zelvoh_binary.h"

using zelvoh::http::testing::RawConnection;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::SmallDisk;
using zelvoh::testing::TempDir;
using namespace std::chrono_literals;

namespace billed_intake {

constexpr char kCoderFill = 'b';

struct Folders {
  TempDir tmp;
};

struct Layout : Folders, SampleHelper {
  explicit Layout(const std::filesystem::path& repository = {})
      : SampleHelper(tmp.path(), repository.empty() ? tmp.path() / "repository" : repository, kCoderFill) {}

  // The helper started, its log read while it serves; this process may open as many
  // sockets as it sends requests.
  std::unique_ptr<zelvoh::testing::HelperProcess> Serve() {
    zelvoh::testing::RaiseOpenFileLimit();
    return StartReading();
  }

  std::string Mid() { return OwnMember().value("mid", ""); }
  std::string OffLineRoute(const std::string& gidDid, const std::string& mid) const {
    return "/stocks/offline/data/for/" + gidDid + "-" + mid;
  }

  // The head of a request with the member's token.
  std::string Head(const std::string& method, const std::string& path, const std::string& type,
                   const std::string& length) const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: " + type + "\r\nContent-Length: " + length +
           "\r\n\r\n";
  }

  // An off-line archive posted as the helper posts it, from a file.
  zelvoh::http::Response UploadArchive(const std::string& route, const std::string& bearer,
                                       const std::filesystem::path& tar) const {
    zelvoh::http::ClientRequest request;
    request.Method = "POST";
    request.Url = address + route;
    request.Timeout = std::chrono::minutes(10);
    request.Header.Set("Authorization", "Bearer " + bearer);
    zelvoh::http::MultipartPart part;
    part.Name = "file";
    part.FileName = "offline.tar";
    part.FilePath = tar.string();
    request.Multipart.push_back(part);
    auto [response, err] = zelvoh::http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

};

std::string StatusOf(const std::string& answer) { return answer.substr(0, std::min<size_t>(12, answer.size())); }

// A tar of one file of `bytes` bytes, made in `folder`.
std::filesystem::path ArchiveOf(const std::filesystem::path& folder, uint64_t bytes) {
  std::filesystem::create_directories(folder / "data");
  {
    std::ofstream data(folder / "data" / "recorded.bin", std::ios::binary);
    const std::string block(1 << 20, 'r');
    for (uint64_t left = bytes; left > 0; left -= std::min<uint64_t>(left, block.size())) {
      data.write(block.data(), std::streamsize(std::min<uint64_t>(left, block.size())));
    }
  }
  const std::filesystem::path tar = folder / "offline.tar";
  auto made = zelvoh::testing::RunProgram({"/bin/tar", "-cf", tar.string(), "-C", (folder / "data").string(), "recorded.bin"});
  EXPECT_EQ(made.status, 0) << made.err;
  std::filesystem::remove_all(folder / "data");
  return tar;
}

// The disk's free space once it stands still (20 s at most): what is under way has been
// written, and a request answered has let go of its spooled body.
uint64_t SettledFree(const SmallDisk& disk) {
  uint64_t free = disk.Free();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    const uint64_t now = disk.Free();
    if (now == free) break;
    free = now;
  }
  return free;
}

// Waits until the disk holds `bytes` more than it did at `from`: two minutes at most, for
// a machine under load spools slowly. True once it does.
bool SpooledOn(const SmallDisk& disk, uint64_t from, uint64_t bytes) {
  for (int i = 0; i < 12000 && from - std::min(from, disk.Free()) < bytes; ++i) std::this_thread::sleep_for(10ms);
  return from - std::min(from, disk.Free()) >= bytes;
}

// Another account beside the sample's, stored in the repository before the helper starts
// as the sample tool stores its own: its member M may use its device D. The tokens are
// sealed with the shared key set the helper's environment gives.
struct OtherAccount : zelvoh::testing::TestAccount {
  void StoreIn(const Layout& l) {
    using namespace zelvoh::com;
    const Coder durable = DurableCoder, shared = SharedDurableCoder;
    const std::string repository = RepositoryPath;
    auto [installed, loadErr] = LoadCoder((l.conf / ".coder.durable").string());
    ASSERT_FALSE(loadErr) << loadErr.Text();
    auto [sharedCoder, sharedErr] = CoderFrom(std::string(88, kCoderFill));
    ASSERT_FALSE(sharedErr) << sharedErr.Text();
    DurableCoder = installed;
    SharedDurableCoder = sharedCoder;
    SetRepositoryPaths(l.repo.string());
    UseHelperFileSystem();
    InitAccount("0.other");
    Account account;
    account.AccTid = accTid;
    account.Name = "Other shop";
    Group group;
    group.Gid = G;
    group.AccTid = accTid;
    group.Name = "Other group";
    for (const auto& m : members) group.MembersIds.push_back(m.Mid);
    for (const auto& e : ensembles) group.EnsemblesIds.push_back(e.Eid);
    auto [data, dataErr] = NewAccountDataFrom(account, {group}, ensembles, members, devices);
    EXPECT_FALSE(dataErr) << dataErr.Text();
    AccountsDataStorage registry;
    registry.StoreAccountData(data);
    EXPECT_FALSE(registry.SerializeAllAccountData(accTid, true, DurableCoder));
    T = TokenFor("M");
    SetFS(nullptr);
    SetRepositoryPaths(repository);
    DurableCoder = durable;
    SharedDurableCoder = shared;
  }
};

// The member's own record, read and edited with `bearer`.
zelvoh::http::Response EditOwnNotes(const Layout& l, const std::string& bearer, const std::string& notes) {
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    zelvoh::http::ClientRequest request;
    request.Method = method;
    request.Url = l.address + path;
    request.Body = body;
    request.Header.Set("Authorization", "Bearer " + bearer);
    auto [response, err] = zelvoh::http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  };
  auto read = call("GET", "/authorities/member/me", "");
  EXPECT_EQ(read.Status, 200) << read.Body;
  nlohmann::ordered_json member = nlohmann::ordered_json::parse(read.Body, nullptr, false);
  member["notes"] = notes;
  return call("PUT", "/authorities/member/" + member.value("gid", "") + "-" + member.value("mid", ""), member.dump());
}

// Each refused request, on a helper of its own (a fresh budget), leaves the member its
// self-edit: what was declared, refused or never sent is not billed.
TEST(BilledIntake, ARefusedOrUnsentBodyLeavesTheMembersEdits) {
  Folders folders;
  // Room for a large body that a gate then refuses, not for one of a gigabyte.
  SmallDisk disk{folders.tmp / "disk", 256ull << 20};
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  Layout l(folders.tmp.path() / "disk" / "repository");
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string name;
    std::function<void(Layout&, const std::string& mid)> refused;
  };
  const Case cases[] = {
      {"a bodiless head declaring 9e18 bytes",
       [](Layout& l, const std::string&) {
         RawConnection raw(l.port);
         raw.Send(l.Head("POST", "/version", "application/octet-stream", "9000000000000000000"));
         EXPECT_FALSE(raw.ReadUntil("\r\n\r\n").empty());
       }},
      {"an archive of a gigabyte refused at its head",
       [](Layout& l, const std::string& mid) {
         RawConnection raw(l.port);
         raw.Send(l.Head("POST", l.OffLineRoute(l.gidDid, mid), "multipart/form-data; boundary=b",
                         std::to_string(1ull << 30)));
         EXPECT_EQ(StatusOf(raw.ReadUntil("\r\n\r\n")), "HTTP/1.1 507");
       }},
      {"an upload of 48 MiB to a device that does not exist",
       [](Layout& l, const std::string& mid) {
         const std::string gid = l.gidDid.substr(0, l.gidDid.rfind('-'));
         const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"o.tar\"\r\n\r\n" +
                                  std::string(48u << 20, 'u') + "\r\n--b--\r\n";
         RawConnection raw(l.port);
         raw.Send(l.Head("POST", l.OffLineRoute(gid + "-nodevice", mid), "multipart/form-data; boundary=b",
                         std::to_string(body.size())) +
                  body);
         EXPECT_EQ(StatusOf(raw.ReadUntil("\r\n\r\n")), "HTTP/1.1 403");
       }},
      {"three edits declaring 30 MB, closed without a byte",
       [](Layout& l, const std::string& mid) {
         const std::string gid = l.gidDid.substr(0, l.gidDid.rfind('-'));
         for (int i = 0; i < 3; ++i) {
           RawConnection raw(l.port);
           raw.Send(l.Head("PUT", "/authorities/member/" + gid + "-" + mid, "application/json", "30000000"));
           raw.Close();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = l.Serve();
    const std::string mid = l.Mid();
    c.refused(l, mid);
    auto edit = l.UpdateOwnNotes("after " + c.name);
    EXPECT_EQ(edit.Status, 201) << edit.Body << " Retry-After: " << edit.Header.Get("Retry-After");
    l.StopReading(helper);
  }
}

// Four players of one member send state reports of 60 KB, each within its own requests:
// the reports write nothing, and a device's bytes are its own, so a fifth player says
// hello and the member signs in with its key.
TEST(BilledIntake, FourPlayersLargeReportsRefuseNeitherAFifthPlayerNorTheSignIn) {
  Layout l;
  l.estateArgs = {"-players", "5"};
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(l.players.size(), 5u);
  const std::string signIn = l.SignInForm();
  ASSERT_FALSE(signIn.empty());
  auto helper = l.Serve();
  const std::string report =
      nlohmann::ordered_json{{"selectedButtonId", "b1"}, {"subTitle", "Morning"}, {"queueSize", 3},
                             {"volume", 40},          {"relativePath", "/sample/n/noon-tone.mp3"},
                             {"line1", "Noon tone"},  {"line2", "Sample Ensemble"},
                             {"position", 2.5},       {"duration", 20},
                             {"paused", false},       {"filler", std::string(60000, 'f')}}
          .dump();
  // Each player's whole burst of requests, the four at once.
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> players;
  for (size_t p = 0; p < 4; ++p) {
    players.emplace_back([&, p] {
      for (int i = 0; i < 300; ++i) {
        zelvoh::http::ClientRequest request;
        request.Method = "POST";
        request.Url = l.address + "/fleets/player/state/" + l.players[p];
        request.Body = report;
        request.Timeout = std::chrono::seconds(60);
        request.Header.Set("Authorization", "Bearer " + l.token);
        auto [answer, err] = zelvoh::http::Perform(std::move(request));
        std::lock_guard lock(mu);
        statuses[err ? -1 : answer.Status]++;
      }
    });
  }
  for (auto& t : players) t.join();
  EXPECT_EQ(statuses[205], 1200) << "429: " << statuses[429] << ", failed: " << statuses[-1];

  auto hello = l.Call("POST", "/fleets/hello/" + l.players[4] + "/speaking/0/" + SampleHelper::HelloTime() + "/0");
  EXPECT_EQ(hello.Status / 100, 2) << hello.Status << " " << hello.Body;
  zelvoh::http::ClientRequest connect;
  connect.Method = "POST";
  connect.Url = l.address + "/authorities/connect";
  connect.Body = signIn;
  connect.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto [signedIn, err] = zelvoh::http::Perform(std::move(connect));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(signedIn.Status, 200) << signedIn.Body;
  l.StopReading(helper);
}

// A 200 MiB archive is spooled, copied into the repository and unpacked there: it is its
// device's upload, paid from the device's upload share, and the member edits its record
// right after it.
TEST(BilledIntake, A200MiBArchiveLeavesItsMembersEdits) {
  Layout l;
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  const std::filesystem::path tar = ArchiveOf(l.tmp / "archive", 200ull << 20);
  auto helper = l.Serve();
  auto stored = l.UploadArchive(l.OffLineRoute(l.gidDid, l.Mid()), l.token, tar);
  ASSERT_EQ(stored.Status, 200) << stored.Body;
  auto edit = l.UpdateOwnNotes("after the archive");
  EXPECT_EQ(edit.Status, 201) << edit.Body << " Retry-After: " << edit.Header.Get("Retry-After");
  l.StopReading(helper);
}

// What the helper process has written through its system calls so far (files, pipes and
// sockets alike).
uint64_t WrittenBy(pid_t pid) { return zelvoh::testing::ProcessIo(pid, "wchar:"); }

// Archives sent by a caller the route refuses (another account's member, or the member
// itself naming a device that does not exist), declared or chunked, are answered at their
// head, before a byte of their bodies is stored: ten of 200 MiB leave the helper's writes
// at a few MiB, and the members' edits go on. A client that writes a smaller archive whole
// before reading reads its refusal.
TEST(BilledIntake, ArchivesTheRouteRefusesAreAnsweredBeforeTheirBodiesAreStored) {
  Layout l;
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  OtherAccount other;
  other.StoreIn(l);
  auto helper = l.Serve();
  const std::string mid = l.Mid();
  const std::string gid = l.gidDid.substr(0, l.gidDid.rfind('-'));
  struct Case {
    std::string name, route, token, refusal;
  };
  const Case cases[] = {
      {"another account's member", l.OffLineRoute(l.gidDid, mid), other.T, "is not allowed to use the device"},
      {"a device that does not exist", l.OffLineRoute(gid + "-nodevice", mid), l.token, "unexisting device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = WrittenBy(helper->Pid());
    for (int i = 0; i < 10; ++i) {
      // A client that writes its whole body first may find the connection closed once the
      // refusal's drain is over: it reads the answer, or its send failed.
      const zelvoh::testing::RawAnswer answer =
          zelvoh::testing::PostArchive(l.port, c.route, c.token, {.bytes = 200ull << 20, .chunked = i % 2 == 1});
      EXPECT_TRUE(answer.Status() == 403 || (answer.sendFailed && answer.head.empty())) << answer.head;
    }
    EXPECT_LT(WrittenBy(helper->Pid()) - before, 16ull << 20);
    const zelvoh::testing::RawAnswer small =
        zelvoh::testing::PostArchive(l.port, c.route, c.token, {.bytes = 20ull << 20});
    EXPECT_EQ(small.Status(), 403) << small.head;
    EXPECT_NE(small.body.find(c.refusal), std::string::npos) << small.body;
    auto edit = l.UpdateOwnNotes("after " + c.name);
    EXPECT_EQ(edit.Status, 201) << edit.Body << " Retry-After: " << edit.Header.Get("Retry-After");
    EXPECT_EQ(EditOwnNotes(l, other.T, "after " + c.name).Status, 201);
  }
  l.StopReading(helper);
}

// Two uploads of one account past its share of a small disk, each counted with its
// archive's copy and unpacking (three times its size): of two declared at once, the first
// is taken and the second told to come back at its head, in the helper's own words; of two
// chunked ones sent side by side, one is taken and the other refused once they pass the
// share, never both. None that was taken ends 507.
TEST(BilledIntake, OfTwoUploadsPastTheAccountsShareOneIsTakenAndTheOtherToldToComeBack) {
  Folders folders;
  SmallDisk disk{folders.tmp / "disk", 1600ull << 20};
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  Layout l(folders.tmp.path() / "disk" / "repository");
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  auto helper = l.Serve();
  const std::string route = l.OffLineRoute(l.gidDid, l.Mid());
  constexpr uint64_t kArchive = 300ull << 20;
  auto spooled = [&](uint64_t from, uint64_t bytes) { return SpooledOn(disk, from, bytes); };

  {
    SCOPED_TRACE("declared");
    const uint64_t before = SettledFree(disk);
    zelvoh::testing::ArchivePost first(l.port, route, l.token, {.bytes = kArchive}, true);
    first.SendEntryUpTo(4ull << 20);
    ASSERT_TRUE(spooled(before, 2ull << 20));
    // The second's head alone: it is answered before its body is asked for.
    zelvoh::testing::ArchivePost second(l.port, route, l.token, {.bytes = kArchive}, true);
    const zelvoh::testing::RawAnswer refused = second.Finish();
    EXPECT_EQ(refused.Status(), 429) << refused.head;
    EXPECT_FALSE(refused.Field("Retry-After").empty()) << refused.head;
    EXPECT_NE(refused.body.find("Too many writes, retry later"), std::string::npos) << refused.body;
    const zelvoh::testing::RawAnswer taken = first.Finish();
    EXPECT_EQ(taken.Status(), 200) << taken.head << taken.body;
  }
  {
    SCOPED_TRACE("chunked");
    const uint64_t before = SettledFree(disk);
    zelvoh::testing::ArchivePost one(l.port, route, l.token, {.bytes = kArchive, .chunked = true}, true);
    zelvoh::testing::ArchivePost two(l.port, route, l.token, {.bytes = kArchive, .chunked = true}, true);
    one.SendEntryUpTo(8ull << 20);
    two.SendEntryUpTo(8ull << 20);
    // Both under way before they go on in turns; how long the spooling takes is the
    // machine's affair.
    EXPECT_TRUE(spooled(before, 12ull << 20));
    // Side by side, a few MiB each in turn, so that neither comes whole before the two
    // together pass the share, whatever the pace of the machine.
    for (uint64_t sent = 12ull << 20; sent < kArchive; sent += 4ull << 20) {
      one.SendEntryUpTo(sent);
      two.SendEntryUpTo(sent);
    }
    zelvoh::testing::RawAnswer answers[2];
    answers[0] = one.Finish();
    answers[1] = two.Finish();
    std::multiset<int> statuses;
    for (const auto& answer : answers) {
      statuses.insert(answer.Status());
      if (answer.Status() == 429) {
        EXPECT_FALSE(answer.Field("Retry-After").empty()) << answer.head;
      }
    }
    EXPECT_EQ(statuses, (std::multiset<int>{200, 429})) << answers[0].head << "\n" << answers[1].head;
  }
  l.StopReading(helper);
}

// An archive let in alone keeps the room its copy and unpacking take until its request
// ended, not only while its body arrives: the account's next archive, whose head comes
// once the first body is on the disk whole, is told to come back (429) rather than taking
// that room, and the first is stored. Each fits alone (600 MiB with its work, of 724 MiB
// free), not both; sent again with room, the second is taken too.
TEST(BilledIntake, AnArchiveLetInAloneKeepsItsRoomWhileItIsUnpacked) {
  Folders folders;
  SmallDisk disk{folders.tmp / "disk", 1024ull << 20};
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  Layout l(folders.tmp.path() / "disk" / "repository");
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  auto helper = l.Serve();
  const std::string route = l.OffLineRoute(l.gidDid, l.Mid());
  constexpr uint64_t kArchive = 200ull << 20;
  disk.FillLeaving(724ull << 20);
  const uint64_t before = SettledFree(disk);
  zelvoh::testing::ArchivePost first(l.port, route, l.token, {.bytes = kArchive});
  first.SendRest();
  // The first body on the disk whole.
  EXPECT_TRUE(SpooledOn(disk, before, kArchive));
  zelvoh::testing::ArchivePost second(l.port, route, l.token, {.bytes = kArchive}, true);
  const zelvoh::testing::RawAnswer next = second.Finish();
  const zelvoh::testing::RawAnswer taken = first.Answer();
  EXPECT_EQ(taken.Status(), 200) << taken.head << taken.body;
  if (next.Status() != 200) {
    EXPECT_EQ(next.Status(), 429) << next.head << next.body;
    EXPECT_FALSE(next.Field("Retry-After").empty()) << next.head;
    // With room beside what the first stored, it is taken.
    disk.RemoveFiller();
    const zelvoh::testing::RawAnswer again = zelvoh::testing::PostArchive(l.port, route, l.token, {.bytes = kArchive});
    EXPECT_EQ(again.Status(), 200) << again.head << again.body;
  }
  l.StopReading(helper);
}

// One member's chunked uploads, each a 10 MiB chunk and then a stall, hold no more of a
// 200 MiB disk than its account's share of the room: those beyond it are told to come
// back (429 with Retry-After, no full disk), and another account's 20 MiB archive is
// stored, its member's edits going on.
TEST(BilledIntake, OneMembersStalledChunkedUploadsLeaveAnotherAccountsArchiveItsRoom) {
  Folders folders;
  SmallDisk disk{folders.tmp / "disk", 200ull << 20};
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  Layout l(folders.tmp.path() / "disk" / "repository");
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  OtherAccount other;
  other.StoreIn(l);
  const std::filesystem::path tar = ArchiveOf(folders.tmp / "archive", 20u << 20);
  auto helper = l.Serve();
  const std::string route = l.OffLineRoute(l.gidDid, l.Mid());
  const uint64_t before = disk.Free();

  const std::string chunk = "a00000\r\n" + std::string(10u << 20, 'c') + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(l.port));
    stalled.back()->Send("POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                         "\r\nAuthorization: Bearer " + l.token +
                         "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One refused beyond the bound may close, or stop reading, before its chunk is all sent.
    timeval patience{10, 0};
    ::setsockopt(stalled.back()->Fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    (void)::send(stalled.back()->Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
  }
  // Every chunk is in, spooled or refused, once the disk's free space stands still.
  const uint64_t free = SettledFree(disk);
  // What the stalled uploads hold: half of the room above the floor, and a step of 1 MiB.
  EXPECT_LE(before - std::min(before, free), (before - disk.Floor()) / 2 + (1u << 20)) << free;
  std::map<std::string, int> refusals;
  for (auto& c : stalled) {
    const std::string answer = c->ReadFor(100ms);
    if (!answer.empty()) refusals[StatusOf(answer)]++;
    if (StatusOf(answer) == "HTTP/1.1 429") {
      EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
    }
  }
  EXPECT_GT(refusals["HTTP/1.1 429"], 0);
  EXPECT_EQ(refusals["HTTP/1.1 507"], 0);

  auto archive = l.UploadArchive(l.OffLineRoute(other.GD(), "M"), other.T, tar);
  EXPECT_EQ(archive.Status, 200) << archive.Body;
  auto edit = EditOwnNotes(l, other.T, "after the archive");
  EXPECT_EQ(edit.Status, 201) << edit.Body;
  stalled.clear();
  l.StopReading(helper);
}

// On a nearly full disk, one account's chunked upload that sent most of the room at once
// and then trickles a byte every 12 s is ended (408) once its recent pace falls behind, well
// before its read time-out, so that another account's archive is taken within a minute.
TEST(BilledIntake, ALoneUploadThatTricklesGivesItsRoomBack) {
  Folders folders;
  SmallDisk disk{folders.tmp / "disk", 300ull << 20};
  if (!disk.Mounted()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.WhyNot();
  Layout l(folders.tmp.path() / "disk" / "repository");
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  OtherAccount other;
  other.StoreIn(l);
  const std::filesystem::path tar = ArchiveOf(folders.tmp / "archive", 5u << 20);
  auto helper = l.Serve();
  // All of the room but 8 MiB, which another account's archive of 5 MiB (its copy and its
  // unpacking besides) does not fit in.
  const uint64_t hogged = disk.Free() - disk.Floor() - (8u << 20);
  zelvoh::testing::ArchivePost hog(l.port, l.OffLineRoute(l.gidDid, l.Mid()), l.token,
                                   {.bytes = hogged + (1u << 20), .chunked = true}, true);
  hog.SendEntryUpTo(hogged);
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (uint64_t more = 1; trickling; ++more) {
      for (int i = 0; i < 120 && trickling; ++i) std::this_thread::sleep_for(100ms);
      if (trickling) hog.SendEntryUpTo(hogged + more);
    }
  });
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    status = l.UploadArchive(l.OffLineRoute(other.GD(), "M"), other.T, tar).Status;
    if (status != 200) std::this_thread::sleep_for(3s);
  }
  EXPECT_EQ(status, 200);
  trickling = false;
  trickle.join();
  EXPECT_EQ(hog.Answer().Status(), 408);
  l.StopReading(helper);
}

}  // namespace billed_intake
