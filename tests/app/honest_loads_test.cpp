// The helper binary's bounds meet no honest load that shares their door: large archives,
// declared or chunked, alone or many of one member at once, failed or stored, each followed
// by the member's own edit; a chain's players sending chunked reports on their member's
// token, or appliances acknowledging large diagnostics; one player reporting for long while
// its member signs in and edits. None of them is answered 408, 429, 503 or 507.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/support.h"
#include "support/archive_upload.h"
#include "support/renewed_stalls.h"
#include "support/sample_helper.h"
#include "support/temp_dir.h"

using zelvoh::http::testing::RawConnection;
using zelvoh::testing::ArchiveUpload;
using zelvoh::testing::PostArchive;
using zelvoh::testing::RenewedStalls;
using zelvoh::testing::RawAnswer;
using zelvoh::testing::SampleHelper;
using zelvoh::testing::TempDir;
using namespace std::chrono_literals;

namespace honest_loads {

struct Folders {
  TempDir tmp;
};

struct Layout : Folders, SampleHelper {
  explicit Layout(int players) : SampleHelper(tmp.path(), tmp.path() / "repository", '9') {
    if (players > 1) estateArgs = {"-players", std::to_string(players)};
  }
  std::string mid;
  std::string OffLineRoute() const { return "/stocks/offline/data/for/" + gidDid + "-" + mid; }
};

// A player's connection, kept from one request to the next.
struct KeptConnection {
  explicit KeptConnection(uint16_t port) : c(port) {
    timeval patience{60, 0};
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // The body goes out as soon as it is written, not once the head is acknowledged.
    const int on = 1;
    ::setsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // A chunked request: its head first, then its body as one chunk and the last one.
  int Post(uint16_t port, const std::string& path, const std::string& token, const std::string& body) {
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    const std::string chunks = size + body + "\r\n0\r\n\r\n";
    if (::send(c.Fd(), head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) return -1;
    std::this_thread::sleep_for(1ms);
    if (::send(c.Fd(), chunks.data(), chunks.size(), MSG_NOSIGNAL) != ssize_t(chunks.size())) return -1;
    return Read();
  }
  // The status of the next answer; -1 when none came.
  int Read() { return zelvoh::testing::ReadAnswer(c.Fd(), pending).Status(); }
  RawConnection c;
  std::string pending;
};

// What a load's requests were answered, by kind: each must be answered as expected.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::map<int, int>> statuses;
  std::vector<std::string> unexpected;
  void Record(const std::string& kind, int status, int expected, const std::string& detail = "") {
    std::lock_guard lock(mu);
    statuses[kind][status]++;
    if (status != expected && unexpected.size() < 20) {
      unexpected.push_back(kind + ": " + std::to_string(status) + " " + detail.substr(0, 200));
    }
  }
  void Record(const std::string& kind, const zelvoh::http::Response& answer, int expected) {
    Record(kind, answer.Status, expected, answer.Body);
  }
  void Record(const std::string& kind, const RawAnswer& answer, int expected) {
    Record(kind, answer.sendFailed ? -1 : answer.Status(), expected, answer.head + " " + answer.body);
  }
};

void Together(int threads, const std::function<void(int)>& work) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(work, t);
  for (auto& t : running) t.join();
}

const std::string kState = R"({"selectedButtonId":"b1","volume":40})";
const std::string kLike = R"({"line1":"Noon tone","line2":"Sample Ensemble"})";

struct Load {
  std::string name;
  int players = 1;
  std::function<void(Layout&, Tally&)> run;
  // The helper's upload shares sized on this many MiB a day (0: as shipped), so that a load
  // spends them without writing gigabytes.
  int uploadWearMiB = 0;
  // The helper's open-file limit, which sets its connection cap (0: as high as it goes).
  int files = 0;
};

// The head of a request with no token, its body declared or chunked.
std::string HeadWithoutToken(const Layout& l, const std::string& method, const std::string& path,
                             const std::string& framing) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
         "\r\nContent-Type: application/json\r\n" + framing + "\r\n\r\n";
}

// Archives of 20 MiB, then of 6 MiB from twenty helpers of the chain at once, while the
// connection cap is full of what stalls or trickles: each waits its turn for the file its
// body goes into, ahead of new connections, and is taken.
void ArchivesAtAFullCap(Layout& l, Tally& tally, const std::string& route) {
  tally.Record("archive of 20 MiB", PostArchive(l.port, route, l.token, {.bytes = 20ull << 20}), 200);
  Together(20, [&](int p) {
    const std::string device = "/stocks/offline/data/for/" + l.players[size_t(p) % (l.players.size() - 1)] + "-" + l.mid;
    tally.Record("archive of 6 MiB at once", PostArchive(l.port, device, l.token, {.bytes = 6ull << 20}), 200);
  });
  tally.Record("member's edit", l.UpdateOwnNotes("after the archives"), 201);
}

// An appliance's acknowledgement of a diagnostic of `bytes` bytes, as the route takes it.
std::string DiagnosticOf(size_t bytes) {
  return nlohmann::json{{"script", "### DIAGNOSTIC\nuname -a"}, {"stdout", std::string(bytes, 'o')}, {"stderr", ""}}
      .dump();
}

// A list the member creates with a body of about `bytes` bytes (a field the list does not
// keep fills it): over 1 MiB, its member's upload.
zelvoh::http::Response CreateLargeList(Layout& l, const std::string& name, size_t bytes) {
  const std::string lid = "0.sample." + name;
  const nlohmann::ordered_json list{
      {"lid", lid}, {"access", "/sample/o/" + lid + ".json"}, {"name", name}, {"padding", std::string(bytes, 'p')}};
  return l.Call("POST", "/stocks/list/" + lid, list.dump(), {{"Content-Type", "application/json"}});
}

// A declared body sent in two halves a second apart, as a slow link sends it: meanwhile
// its first half is held, with every other one of the load.
int PostInTwoHalves(uint16_t port, const std::string& path, const std::string& token, const std::string& body) {
  KeptConnection c(port);
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const std::string first = head + body.substr(0, body.size() / 2), second = body.substr(body.size() / 2);
  if (::send(c.c.Fd(), first.data(), first.size(), MSG_NOSIGNAL) != ssize_t(first.size())) return -1;
  std::this_thread::sleep_for(1s);
  if (::send(c.c.Fd(), second.data(), second.size(), MSG_NOSIGNAL) != ssize_t(second.size())) return -1;
  return c.Read();
}

std::ostream& operator<<(std::ostream& out, const Load& load) { return out << load.name; }

const Load kLoads[] = {
    {"AChunkedArchiveOf150MiB", 1,
     [](Layout& l, Tally& tally) {
       tally.Record("archive", PostArchive(l.port, l.OffLineRoute(), l.token, {.bytes = 150ull << 20, .chunked = true}),
                    200);
     }},
    {"TwoDeclaredAndSixChunkedArchivesOfOneMemberAtOnce", 1,
     [](Layout& l, Tally& tally) {
       Together(8, [&](int i) {
         const bool declared = i < 2;
         const ArchiveUpload upload{.bytes = (declared ? 30ull : 10ull) << 20, .chunked = !declared};
         tally.Record(declared ? "declared archive" : "chunked archive",
                      PostArchive(l.port, l.OffLineRoute(), l.token, upload), 200);
       });
     }},
    {"FourHundredPlayersEachSendingAChunkedReportAndLike", 400,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 400u);
       constexpr int threads = 40;
       Together(threads, [&](int t) {
         for (size_t p = size_t(t); p < l.players.size(); p += threads) {
           const std::string& gidDid = l.players[p];
           const std::string like = "/fleets/like/" + gidDid + "-" + l.mid + "/media/0/sample/n/noon-tone.mp3";
           KeptConnection player(l.port);
           tally.Record("state report", player.Post(l.port, "/fleets/player/state/" + gidDid, l.token, kState), 205);
           tally.Record("like", player.Post(l.port, like, l.token, kLike), 201);
         }
       });
       tally.Record("member's edit", l.UpdateOwnNotes("after the players"), 201);
     }},
    {"OnePlayersChunkedReportsForLongWhileItsMemberSignsInAndEdits", 1,
     [](Layout& l, Tally& tally) {
       const std::string signIn = l.SignInForm();
       ASSERT_FALSE(signIn.empty());
       // The player's requests at its own bound: its burst at once, then a little less
       // than its rate. Counted against its member, they would leave it nothing.
       constexpr int burst = 290;
       constexpr int steady = 70;
       std::atomic<bool> reporting{true};
       std::thread player([&] {
         KeptConnection kept(l.port);
         for (int i = 0; i < burst + steady; ++i) {
           if (i >= burst) std::this_thread::sleep_for(220ms);
           tally.Record("state report", kept.Post(l.port, "/fleets/player/state/" + l.gidDid, l.token, kState), 205);
         }
         reporting = false;
       });
       while (reporting) {
         const auto signedIn =
             l.Call("POST", "/authorities/connect", signIn, {{"Content-Type", "application/x-www-form-urlencoded"}});
         tally.Record("key sign-in", signedIn, 200);
         tally.Record("member's edit", l.UpdateOwnNotes("while the player reports"), 201);
         std::this_thread::sleep_for(1s);
       }
       player.join();
     }},
    {"FourHundredAppliancesAcknowledgingALargeDiagnosticThenTheMembersEdit", 400,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 400u);
       // Each over the 1 MiB held in memory: brought to the disk, declared or chunked.
       const std::string diagnostic = DiagnosticOf(1100 << 10);
       constexpr int threads = 40;
       Together(threads, [&](int t) {
         for (size_t p = size_t(t); p < l.players.size(); p += threads) {
           const std::string route = "/fleets/shell/acknowledge/execution/" + l.players[p] + "-" + l.mid + "/caller";
           if (p % 2 == 0) {
             tally.Record("declared acknowledgement",
                          l.Call("POST", route, diagnostic, {{"Content-Type", "application/json"}}), 200);
           } else {
             KeptConnection appliance(l.port);
             tally.Record("chunked acknowledgement", appliance.Post(l.port, route, l.token, diagnostic), 200);
           }
         }
       });
       tally.Record("member's edit", l.UpdateOwnNotes("after the diagnostics"), 201);
     }},
    {"TwentyPlayersArchivesOf20MiBFiveAtATimeThenTheMembersEdit", 20,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 20u);
       Together(5, [&](int t) {
         for (size_t p = size_t(t); p < l.players.size(); p += 5) {
           const std::string route = "/stocks/offline/data/for/" + l.players[p] + "-" + l.mid;
           tally.Record("player's archive", PostArchive(l.port, route, l.token, {.bytes = 20ull << 20}), 200);
         }
       });
       tally.Record("member's edit", l.UpdateOwnNotes("after the archives"), 201);
     }},
    {"AMembersArchivesOf5And20And150MiBThenItsOwnEdit", 1,
     [](Layout& l, Tally& tally) {
       for (uint64_t mib : {5, 20, 150}) {
         tally.Record("archive", PostArchive(l.port, l.OffLineRoute(), l.token, {.bytes = mib << 20}), 200);
       }
       tally.Record("member's edit", l.UpdateOwnNotes("after the archives"), 201);
     }},
    {"TwentyArchivesOf50MiBAtOnceThen300MiBBackToBack", 20,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 20u);
       // A chain's helpers back on line together, one archive each.
       Together(20, [&](int p) {
         const std::string route = "/stocks/offline/data/for/" + l.players[size_t(p)] + "-" + l.mid;
         tally.Record("archive at once", PostArchive(l.port, route, l.token, {.bytes = 50ull << 20}), 200);
       });
       for (int i = 0; i < 3; ++i) {
         tally.Record("300 MiB archive", PostArchive(l.port, l.OffLineRoute(), l.token, {.bytes = 300ull << 20}), 200);
       }
       tally.Record("member's edit", l.UpdateOwnNotes("after the archives"), 201);
     }},
    {"AFailedArchiveOf450MiBThenTheMembersEdit", 1,
     [](Layout& l, Tally& tally) {
       tally.Record("failed archive",
                    PostArchive(l.port, l.OffLineRoute(), l.token, {.bytes = 450ull << 20, .broken = true}), 417);
       tally.Record("member's edit", l.UpdateOwnNotes("after the failed archive"), 201);
       tally.Record("archive", PostArchive(l.port, l.OffLineRoute(), l.token, {.bytes = 5ull << 20}), 200);
     }},
    {"TheMembersUploadShareSpentThen400AppliancesDiagnosticsWholeAndInTwoHalves", 400,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 400u);
       // The member's own uploads (large lists) spend its upload share, 128 MiB at once here.
       for (int i = 0; i < 9; ++i) tally.Record("member's list", CreateLargeList(l, "large" + std::to_string(i), 15 << 20), 200);
       // Each appliance's acknowledgement is its device's: over the 1 MiB held in memory, or
       // below it and brought to disk because the others' bodies took the member's memory.
       const std::string large = DiagnosticOf(1100 << 10), halved = DiagnosticOf(900 << 10);
       auto route = [&](size_t p) { return "/fleets/shell/acknowledge/execution/" + l.players[p] + "-" + l.mid + "/caller"; };
       Together(40, [&](int t) {
         for (size_t p = size_t(t); p < l.players.size(); p += 40) {
           tally.Record("large acknowledgement", l.Call("POST", route(p), large, {{"Content-Type", "application/json"}}),
                        200);
         }
       });
       Together(200, [&](int t) {
         for (size_t p = size_t(t); p < l.players.size(); p += 200) {
           tally.Record("acknowledgement in two halves", PostInTwoHalves(l.port, route(p), l.token, halved), 200);
         }
       });
       tally.Record("member's edit", l.UpdateOwnNotes("after the diagnostics"), 201);
       // The member's share was spent indeed: its next upload waits.
       EXPECT_EQ(CreateLargeList(l, "waiting", 2 << 20).Status, 429);
     },
     512},
    {"AChainsFourHundredPlayersArchivesTwentyAtATimeThenTheMembersOwn", 400,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 400u);
       // Each helper's archive is its device's upload: together they write far more than
       // one share (128 MiB at once here), within the account's total for 400 devices.
       Together(20, [&](int t) {
         for (size_t p = size_t(t); p < l.players.size(); p += 20) {
           const std::string route = "/stocks/offline/data/for/" + l.players[p] + "-" + l.mid;
           tally.Record("player's archive", PostArchive(l.port, route, l.token, {.bytes = 2ull << 20}), 200);
         }
       });
       tally.Record("member's archive", PostArchive(l.port, l.OffLineRoute(), l.token, {.bytes = 5ull << 20}), 200);
       tally.Record("member's list", CreateLargeList(l, "after", 5 << 20), 200);
       tally.Record("member's edit", l.UpdateOwnNotes("after the archives"), 201);
     },
     512},
    {"ArchivesWhoseLinkPausesBelowTheCap", 1,
     [](Layout& l, Tally& tally) {
       // A stall of 10 s part-way, declared and chunked.
       for (const bool chunked : {false, true}) {
         zelvoh::testing::ArchivePost paused(l.port, l.OffLineRoute(), l.token, {.bytes = 4ull << 20, .chunked = chunked});
         paused.SendEntryUpTo(2ull << 20);
         std::this_thread::sleep_for(10s);
         tally.Record(chunked ? "chunked archive with a stall" : "declared archive with a stall", paused.Finish(), 200);
       }
       // 1 MiB, then pieces of 8 KiB every 2.5 s.
       constexpr uint64_t first = 1ull << 20, piece = 8 << 10;
       zelvoh::testing::ArchivePost pieces(l.port, l.OffLineRoute(), l.token, {.bytes = first + 12 * piece});
       pieces.SendEntryUpTo(first);
       for (uint64_t sent = first + piece; sent < first + 12 * piece; sent += piece) {
         std::this_thread::sleep_for(2500ms);
         pieces.SendEntryUpTo(sent);
       }
       tally.Record("archive in pieces every 2.5 s", pieces.Finish(), 200);
     }},
    {"ArchivesWhileTheCapIsFullOfTrickles", 20,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 20u);
       // 1,200 bodies with no token, a byte every 0.5 to 0.9 s, each sent again as soon as
       // it ended, for 960 connections' descriptors: of a declared 64 KiB, and in chunks.
       const std::string path = l.MemberPath();
       RenewedStalls declared(l.port, 600, HeadWithoutToken(l, "PUT", path, "Content-Length: 65536"), 200ms, "x");
       RenewedStalls chunked(l.port, 600, HeadWithoutToken(l, "PUT", path, "Transfer-Encoding: chunked"), 200ms,
                             "1\r\nx\r\n");
       ASSERT_TRUE(declared.AllSent());
       ASSERT_TRUE(chunked.AllSent());
       for (int i = 0; i < 1000 && (declared.Renewed() == 0 || chunked.Renewed() == 0); ++i) {
         std::this_thread::sleep_for(10ms);
       }
       ArchivesAtAFullCap(l, tally, l.OffLineRoute());
     },
     0, 1024},
    {"ArchivesWhileTheCapIsFullOfFrontLoaders", 20,
     [](Layout& l, Tally& tally) {
       ASSERT_EQ(l.players.size(), 20u);
       // 300 archives on the last helper's route that send 1.1 MiB at once, then a byte
       // every 0.5 to 0.9 s, each sent again as soon as it ended, for 192 connections'
       // descriptors.
       const size_t frontLoad = (1u << 20) + (100u << 10);
       char size[32];
       std::snprintf(size, sizeof size, "%zx\r\n", frontLoad + 4096);
       const std::string route = "/stocks/offline/data/for/" + l.players.back() + "-" + l.mid;
       const std::string start = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                                 "\r\nAuthorization: Bearer " + l.token +
                                 "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 size + std::string(frontLoad, 'f');
       RenewedStalls frontLoaders(l.port, 300, start, 200ms, "x", false);
       ASSERT_TRUE(frontLoaders.AllSent());
       for (int i = 0; i < 3000 && frontLoaders.Renewed() == 0; ++i) std::this_thread::sleep_for(10ms);
       ArchivesAtAFullCap(l, tally, l.OffLineRoute());
     },
     0, 256},
    {"BodilessHeadsDeclaring30MiBOnAPlayersRouteBillNobody", 1,
     [](Layout& l, Tally& tally) {
       // Each refused by the route's own limit at its head, before anybody is billed.
       for (int i = 0; i < 400; ++i) {
         RawConnection head(l.port);
         head.Send("POST /fleets/player/state/" + l.gidDid + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                   "\r\nAuthorization: Bearer " + l.token +
                   "\r\nContent-Type: application/json\r\nContent-Length: 31457280\r\n\r\n");
         std::string pending;
         tally.Record("declared 30 MiB", zelvoh::testing::ReadAnswer(head.Fd(), pending), 413);
       }
       tally.Record("member's edit", l.UpdateOwnNotes("after the heads"), 201);
       tally.Record("player's report", l.Call("POST", "/fleets/player/state/" + l.gidDid, kState), 205);
     }},
};

class HonestLoads : public ::testing::TestWithParam<Load> {};

TEST_P(HonestLoads, AreAnsweredWithoutRefusal) {
  const Load& load = GetParam();
  Layout l(load.players);
  if (load.uploadWearMiB > 0) l.env["ZELVOH_UPLOAD_WEAR_MIB_PER_DAY"] = std::to_string(load.uploadWearMiB);
  if (load.files > 0) {
    l.launcher = {"/usr/bin/prlimit", "--nofile=" + std::to_string(load.files) + ":" + std::to_string(load.files)};
  }
  l.MakeEstate();
  ASSERT_FALSE(HasFatalFailure());
  zelvoh::testing::RaiseOpenFileLimit();
  auto helper = l.StartReading();
  l.mid = l.OwnMember().value("mid", "");
  Tally tally;
  load.run(l, tally);
  for (const auto& [kind, statuses] : tally.statuses) {
    for (const auto& [status, count] : statuses) {
      EXPECT_TRUE(status != 408 && status != 429 && status != 503 && status != 507 && status != -1)
          << kind << ": " << count << " answered " << status;
    }
  }
  EXPECT_TRUE(tally.unexpected.empty()) << ::testing::PrintToString(tally.unexpected);
  l.StopReading(helper);
}

INSTANTIATE_TEST_SUITE_P(Table, HonestLoads, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<Load>& info) { return info.param.name; });

}  // namespace honest_loads
