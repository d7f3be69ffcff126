// Player hellos at scale, spoken over loopback to the player handler of one server:
// 1,000 devices in 250 ensembles (50 accounts of 5 ensembles of 4 devices), every group
// running one program of 20 selectors (72 minutes each) whose actor plays a list of
// 2,000 tracks, every device with a play history of 500 readings. In the same run:
//
//  (a) a hello that yields no events (an event-channel player whose selector did not
//      change: the runtime finds the ensemble, works out the time shift, re-arms the
//      deadline and answers a bare 201) beside the guarded route that answers a bare
//      201 after handing one event to a device's open channel ("/fleets/request/player/
//      <gid-did>/state", its channel opened by a viewer that stays subscribed); one
//      client, keep-alive, the two interleaved by rounds. Goal: the hello within 2x.
//  (b) hellos of players without an event channel and an empty queue: each one is
//      answered with its 256 queued tracks (picked for the device's history) and
//      "play"; 64 clients at once, each on its own keep-alive connection. Goal: p99
//      under 5 ms.
//
// It prints the figures and the machine's load, and exits 1 when a goal is missed.
//
//   bash scripts/bench.sh bench_programs &&
//     build-bench/bench/programs/bench_programs [rounds] [hellos per client] [clients]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "channel/facts.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/token.h"
#include "com/lists/lists_storage.h"
#include "com/lists/repository_paths.h"
#include "fleets/handler.h"
#include "http/server.h"
#include "http/url.h"
#include "programs/runtime.h"

namespace {

using namespace zelvoh;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kAccounts = 50;
constexpr int kEnsemblesPerAccount = 5;
constexpr int kDevicesPerEnsemble = 4;
constexpr int kTracks = 2000;
// Tied to the 72 minutes written out in programText: 20 x 72 = 1,440 minutes, exactly one day.
// Changing one without the other leaves part of the day uncovered or runs past midnight.
constexpr int kSelectors = 20;
constexpr int kReadings = 500;
constexpr const char* kUserAgent = "Mozilla/5.0 ZelvohPlayer/4.2";

// What a request needs to speak for one device: gid and did form the "<gid>-<did>" of the paths,
// and the token is that of the account's member M, so the 20 devices of an account share it.
struct Device {
  std::string gid, did, token;
};

// The first three fields are the load over 1, 5 and 15 minutes; when the file cannot be read the
// strings stay empty and the figures are blank.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The program: 20 selectors of 72 minutes covering the day, each playing the list.
std::string programText() {
  std::string text = "#lists:\nmusic = [*:/lists/o/0.bench.json]\n\n#actors:\na1 = audio\n\n#channel: main\n";
  for (int s = 0; s < kSelectors; s++) {
    // Bounds in seconds of the day, the last second included: selector 0 runs 00:00:00>01:11:59,
    // selector 1 starts at 01:12:00 and selector 19 ends at 23:59:59. The minus one keeps
    // neighbours from overlapping and the last from reaching 24:00:00.
    const int from = s * 72 * 60, to = (s + 1) * 72 * 60 - 1;
    // Doubled braces come out of fmt as single ones, the selector's own block.
    text += fmt::format("$s{} = * * * {:02}:{:02}:{:02}>{:02}:{:02}:{:02} {{\na1 -> play(object:music)\n}}\n", s,
                        from / 3600, from / 60 % 60, from % 60, to / 3600, to / 60 % 60, to % 60);
  }
  return text;
}

// The list's address is the one programText gives to "music", and its track addresses match the
// files main creates under stocks/catalogs; the three must change together.
com::List benchList() {
  com::List list;
  list.Lid = "0.bench";
  list.Access = "/lists/o/0.bench.json";
  list.Name = "Bench";
  for (int t = 0; t < kTracks; t++) {
    com::ListTrack track;
    track.Access = fmt::format("/cat/o/m{}.mp3", t);
    track.Line1 = fmt::format("Title of track {}", t);
    track.Line2 = "Some Artist";
    track.Loops = 1;
    track.Intensity = t % 5;
    track.Lid = list.Lid;
    list.Tracks[t] = track;
    // Filled under the same keys, 0 to 1,999, because writeHistory picks its readings from
    // AllTracks by number.
    list.AllTracks[t] = track;
  }
  return list;
}

// A play history of kReadings lines, one every three minutes back from now.
void writeHistory(const Device& d, const com::List& list, int seed) {
  const auto now = std::chrono::system_clock::now();
  // The path is worked out once, from now, so the 500 readings share one file although the oldest
  // lies 499 x 3 minutes, nearly 25 hours, back.
  auto [path, err] = com::HistoriesPathFor(d.gid, d.did, now);
  if (err) {
    fmt::print(stderr, "history path: {}\n", err.Text());
    std::exit(2);
  }
  std::string lines;
  // k counts down so that the file runs from the oldest reading to the newest, whose time is now.
  for (int k = kReadings - 1; k >= 0; k--) {
    // The seed shifts the start, so device 0 ends on track 0 and device 1 on track 131. Steps of 7
    // share no factor with 2,000, so the 500 readings of a device name 500 different tracks.
    const auto& track = list.AllTracks.at((seed * 131 + k * 7) % kTracks);
    channel::Fact fact;
    fact.LocalTime = now - std::chrono::minutes(3 * k);
    fact.Mid = "M";
    fact.Email = com::Email{"m@shop.example"};
    fact.Gid = d.gid;
    fact.Did = d.did;
    fact.ObjectId = track.UIDString();
    fact.Verb = "played";
    fact.Access = track.Access;
    fact.Line1 = track.Line1;
    fact.Line2 = track.Line2;
    lines += fact.AsTextLine(" | ", std::chrono::duration_cast<std::chrono::seconds>(
                                        fact.LocalTime.time_since_epoch()).count());
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << lines;
}

// Builds and stores the accounts one by one, and returns their devices in one flat list in the
// order made: entry i belongs to account i / 20 and, within it, to ensemble i % 20 / 4. An account
// that does not build ends the process with 2.
std::vector<Device> storeAccounts(const std::string& programId) {
  std::vector<Device> devices;
  for (int a = 0; a < kAccounts; a++) {
    const std::string accTid = fmt::format("0.bench{}", a);
    const std::string gid = accTid + ".g1";
    com::Account account;
    account.AccTid = accTid;
    account.Name = fmt::format("Shop {}", a);
    com::Group group;
    group.Gid = gid;
    group.AccTid = accTid;
    group.Name = "Group";
    group.ProgramId = programId;
    group.MembersIds.push_back("M");
    com::Member member;
    member.Gid = gid;
    member.Mid = "M";
    member.Email = com::Email{"m@shop.example"};
    member.Key = "0123456789";
    std::vector<com::Ensemble> ensembles;
    std::vector<com::Device> records;
    const std::string token = com::NewToken(com::GidMid{gid, "M"});
    for (int e = 0; e < kEnsemblesPerAccount; e++) {
      com::Ensemble ensemble;
      ensemble.Eid = fmt::format("{}.e{}", accTid, e);
      ensemble.Gid = gid;
      ensemble.ExternalId = "EXT-" + ensemble.Eid;
      std::vector<com::Did> dids;
      for (int d = 0; d < kDevicesPerEnsemble; d++) {
        com::Device device;
        // Numbered through the whole account so that ids do not repeat between its ensembles:
        // device 3 of ensemble 2 is d11.
        device.Did = fmt::format("{}.d{}", accTid, e * kDevicesPerEnsemble + d);
        device.Eid = ensemble.Eid;
        device.Gid = gid;
        device.Authorized = com::JsonList<com::Mid>{"M"};
        device.RemoteControllers = com::JsonList<com::Mid>{"M"};
        device.ActiveBilling = true;
        device.Scheduled = com::NoScheduledGid();
        dids.push_back(device.Did);
        records.push_back(device);
        devices.push_back({gid, device.Did, token});
      }
      ensemble.DevicesIds = com::JsonList<com::Did>(dids);
      ensemble.MainDid = dids.front();
      // "a1" is the actor that programText declares and whose actions play the list; the
      // ensemble's first device takes that part.
      ensemble.DidByActor["a1"] = dids.front();
      group.EnsemblesIds.push_back(ensemble.Eid);
      ensembles.push_back(ensemble);
    }
    // The braces copy the group, so the ids of its member and of its five ensembles had to be
    // added before this call.
    auto [data, err] = com::NewAccountDataFrom(account, {group}, ensembles, {member}, records);
    if (err) {
      fmt::print(stderr, "account: {}\n", err.Text());
      std::exit(2);
    }
    com::SharedAccountStorage().StoreAccountData(data);
  }
  return devices;
}

// One keep-alive HTTP/1.1 connection; answers are read whole (length or chunks).
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY the kernel may hold a small packet back until earlier data is
    // acknowledged, and that wait would count as the server's latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(2);
    }
  }
  ~Connection() { ::close(fd_); }
  // The destructor closes the socket, so a copy would close the same descriptor twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request; the status, with the body in `body`.
  int Exchange(const std::string& request, std::string& body) {
    // send may take part of the request, so it goes on from where it stopped. MSG_NOSIGNAL turns a
    // closed peer into an error, and so into -1, where SIGPIPE would end the process.
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      sent += size_t(n);
    }
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    const std::string head = buf_.substr(0, headEnd);
    // From here buf_ starts with the body. Bytes received beyond an answer stay in it for the next
    // Exchange, so each return with a status must first have removed exactly one answer.
    buf_.erase(0, headEnd + 4);
    // The status follows the nine characters of "HTTP/1.1 ".
    const int status = std::atoi(head.c_str() + 9);
    body.clear();
    // Header names may come in any case, so the searches run on a lowered copy.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return -1;
        // The size is in hexadecimal: for "1a" line is 2 and size 26, so 2 + 2 + 26 + 2 = 32 bytes
        // must be in, counting the line end after the digits and the one after the data.
        const size_t size = std::stoul(buf_.substr(0, line), nullptr, 16);
        while (buf_.size() < line + 2 + size + 2)
          if (!fill()) return -1;
        body.append(buf_, line + 2, size);
        buf_.erase(0, line + 2 + size + 2);
        // The chunk of size 0 ends the body; its closing line end is already removed, so the
        // connection is ready for the next request.
        if (size == 0) return status;
      }
    }
    // An answer without a length header counts as having an empty body, so the call returns at
    // once and does not wait for bytes.
    size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    while (buf_.size() < length)
      if (!fill()) return -1;
    body.assign(buf_, 0, length);
    buf_.erase(0, length);
    return status;
  }

  // For the viewer, whose subscription is a stream left open: main sends, drains and shuts it down
  // by hand instead of through Exchange.
  int Fd() const { return fd_; }

 private:
  // Appends whatever has arrived, up to 64 KiB; false when the peer closed or the read failed,
  // which Exchange passes on as -1.
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// The optional header brings its own line end and stands before Content-Length, so leaving it out
// makes no empty line, which would end the head early.
std::string post(const std::string& path, const std::string& token, bool respond) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: file://\r\nUser-Agent: {}\r\nAuthorization: {}\r\n{}"
      "Content-Length: 0\r\n\r\n",
      path, kUserAgent, token, respond ? "Respond: true\r\n" : "");
}

// The hello carries the time at which its path is built, so callers build paths shortly before
// sending them.
std::string helloPath(const Device& d, const char* rts, const char* qsize) {
  return fmt::format("/fleets/hello/{}-{}/speaking/{}/{}/{}", d.gid, d.did, rts,
                     programs::HelloDateTimeText(std::chrono::system_clock::now()), qsize);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes a copy because it sorts. The index is p percent of the count, held to the last element: of
// 20 values, 50 gives index 10, 0 the smallest and 100, which would be index 20, the largest at
// 19.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())))];
}

// Ends the whole process, from client threads too, with 2, so that a broken run is not taken for a
// missed goal, which exits with 1.
void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "unexpected answer: {}\n", what);
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int perClient = argc > 2 ? std::atoi(argv[2]) : 200;
  const int clientCount = argc > 3 ? std::atoi(argv[3]) : 64;
  setenv("TZ", "UTC0", 1);  // the hello's local time is the server's: no shift to correct

  // mkdtemp writes the folder's name over the six X's in place, so this must be a writable array
  // and not a pointer to a literal.
  char pattern[] = "/tmp/zelvoh-bench-hello-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  com::SetRepositoryPaths(root);
  com::DurableCoder = com::NewRandomCoder().first;
  com::SharedDurableCoder = com::NewRandomCoder().first;
  com::CurrentCoder = com::NewRandomCoder().first;

  fmt::print("setting up: {} devices in {} ensembles, {} tracks, {} readings each\n",
             kAccounts * kEnsemblesPerAccount * kDevicesPerEnsemble, kAccounts * kEnsemblesPerAccount, kTracks,
             kReadings);
  fs::create_directories(root + "/stocks/programs/bench");
  std::ofstream(root + "/stocks/programs/bench/main.grid") << programText();
  // The files are empty: opening a stream for writing is enough to create them, 2,000 in each of
  // the two folders.
  for (const char* variant : {"o", "n"}) {
    fs::create_directories(root + "/stocks/catalogs/cat/" + variant);
    for (int t = 0; t < kTracks; t++) std::ofstream(fmt::format("{}/stocks/catalogs/cat/{}/m{}.mp3", root, variant, t));
  }
  const com::List list = benchList();
  com::SharedListsStorage().StoreList(list);
  const std::vector<Device> devices = storeAccounts("/bench/main.grid");
  // The device's position is the seed, which gives neighbouring devices different histories.
  for (size_t i = 0; i < devices.size(); i++) writeHistory(devices[i], list, int(i));

  auto handler = fleets::NewHandler();
  http::Server server([handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); });
  // Port 0 lets the kernel pick a free one; Port() is read after Listen for that reason.
  if (auto err = server.Listen("127.0.0.1", 0)) {
    fmt::print(stderr, "listen: {}\n", err.Text());
    return 2;
  }
  std::thread serving([&] { server.Serve(); });
  const uint16_t port = server.Port();

  // The peer's device keeps a viewer on its channel: the state request finds it.
  const Device& peer = devices.front();
  Connection viewer(port);
  {
    // The token stands in a query string here, not in a header, so it has to be escaped.
    const std::string subscribe =
        fmt::format("GET /fleets/subscribe/{}-{}-M/v?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", peer.gid,
                    peer.did, http::QueryEscape(peer.token));
    check(::send(viewer.Fd(), subscribe.data(), subscribe.size(), MSG_NOSIGNAL) == ssize_t(subscribe.size()),
          "subscribe");
  }
  std::atomic<bool> done{false};
  // Reads and drops what the channel sends, so that the thousands of events of part (a) do not
  // fill the viewer's socket buffer. recv blocks, so setting done does not end the loop by itself;
  // the shutdown at the end wakes it.
  std::thread draining([&] {
    char chunk[4096];
    while (!done && ::recv(viewer.Fd(), chunk, sizeof chunk, 0) > 0) {
    }
  });
  // Nothing here waits for the subscription's answer, so the pause gives the server time to open
  // the channel before the first state request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string peerRequest =
      post(fmt::format("/fleets/request/player/{}-{}/state", peer.gid, peer.did), peer.token, false);

  // Warm-up: every device's first hello makes its events, loads its synthesis and
  // records its selector; the next ones of event-channel players yield nothing.
  {
    Connection c(port);
    std::string body;
    for (const auto& d : devices) {
      const int status = c.Exchange(post(helloPath(d, "0", "5"), d.token, true), body);
      check(status == 201 && body.find(" atq [") != std::string::npos,
            fmt::format("first hello {} {}", status, body.substr(0, 200)));
    }
    // The second pass proves the condition part (a) rests on: the same hello now gets an empty
    // 201. Were events still coming back, the timings would compare different work.
    for (const auto& d : devices) {
      const int status = c.Exchange(post(helloPath(d, "0", "5"), d.token, true), body);
      check(status == 201 && body.empty(), fmt::format("quiet hello {} {}", status, body.substr(0, 200)));
    }
    const int status = c.Exchange(peerRequest, body);
    check(status == 201 && body.empty(), fmt::format("state request {} {}", status, body));
  }

  fmt::print("load before: {}\n", loadAverage());

  // (a) One client, the two routes interleaved by rounds.
  std::vector<double> quiet, guarded;
  {
    Connection c(port);
    std::string body;
    const int perRound = int(devices.size());
    std::vector<std::string> hellos;
    for (int round = 0; round < rounds; round++) {
      hellos.clear();  // fresh local times, built outside the timing
      for (const auto& d : devices) hellos.push_back(post(helloPath(d, "0", "5"), d.token, false));
      auto start = Clock::now();
      // Both loops send the same number of requests over the same connection within one round, so
      // a change in the machine's load touches both figures. The hellos go to each device in turn,
      // the state request to one peer.
      for (int i = 0; i < perRound; i++) check(c.Exchange(peerRequest, body) == 201, "state request");
      guarded.push_back(micros(Clock::now() - start) / perRound);
      start = Clock::now();
      for (const auto& request : hellos) check(c.Exchange(request, body) == 201 && body.empty(), "quiet hello");
      quiet.push_back(micros(Clock::now() - start) / perRound);
    }
  }
  // Each value is already the mean of 1,000 requests; the median over the rounds keeps one
  // disturbed round from deciding the ratio.
  const double quietMedian = percentile(quiet, 50), guardedMedian = percentile(guarded, 50);
  const double ratio = quietMedian / guardedMedian;
  fmt::print("(a) {} rounds of {} requests, one keep-alive client, median of the rounds' means:\n", rounds,
             devices.size());
  fmt::print("    guarded state request (bare 201): {:.1f} us   (rounds {:.1f} .. {:.1f})\n", guardedMedian,
             percentile(guarded, 0), percentile(guarded, 100));
  fmt::print("    hello yielding no events (bare 201): {:.1f} us   (rounds {:.1f} .. {:.1f})\n", quietMedian,
             percentile(quiet, 0), percentile(quiet, 100));
  fmt::print("    ratio hello / guarded route: {:.2f} (goal <= 2)\n", ratio);

  // The runtime alone, in this thread: what a queueing hello costs without HTTP.
  {
    const int count = 200;
    auto start = Clock::now();
    size_t made = 0;
    for (int i = 0; i < count; i++) {
      // Steps of 7 share no factor with 1,000, so the 200 calls reach 200 different devices.
      const Device& d = devices[size_t(i * 7) % devices.size()];
      programs::hello h;
      h.gid = d.gid;
      h.did = d.did;
      h.rts = "-1";
      h.dateTime = programs::HelloDateTimeText(std::chrono::system_clock::now());
      h.userAgent = kUserAgent;
      h.ip = "127.0.0.1";
      com::Sec sec;
      sec.ReqGid = d.gid;
      sec.ReqDid = d.did;
      sec.ReqMid = "M";
      auto [events, err] = handler->Runtime()->onHello(h, std::chrono::system_clock::now(), sec);
      // Must come before the next line, which takes the first entry of events without looking
      // whether there is one.
      check(!err && !events.empty(), "runtime hello " + err.Text());
      made += events.begin()->second.size();
    }
    fmt::print("    the runtime's queueing hello alone, one thread: {:.1f} us\n", micros(Clock::now() - start) / count);
  }

  // (b) 64 clients at once, each hello answered with its 256 tracks.
  std::vector<std::vector<double>> latencies(clientCount);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<long> bytes{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < clientCount; k++) {
    clients.emplace_back([&, k] {
      Connection c(port);
      std::string body;
      std::vector<std::string> requests;
      for (int i = 0; i < perClient; i++) {
        // Client 0 takes devices 0, 64, 128, client 1 takes 1, 65, 129: with 64 clients, requests
        // of the same turn go to 64 different devices.
        const Device& d = devices[size_t(k + i * clientCount) % devices.size()];
        requests.push_back(post(helloPath(d, "-1", "0"), d.token, true));
      }
      auto& mine = latencies[size_t(k)];
      // Room for the figures is taken beforehand, so that the vector does not grow between
      // measured requests.
      mine.reserve(size_t(perClient));
      // Counted once the connection is open and the requests are built. Main waits for the full
      // number before it sets go, so connecting and formatting stay out of the figures and the
      // clients start together.
      ready++;
      while (!go) std::this_thread::yield();
      for (const auto& request : requests) {
        const auto start = Clock::now();
        const int status = c.Exchange(request, body);
        // Taken before the answer is checked, so searching the body is not part of the latency,
        // though it does lower the hellos per second.
        mine.push_back(micros(Clock::now() - start));
        check(status == 201 && body.find(" atq [") != std::string::npos, "queueing hello");
        bytes += long(body.size());
      }
    });
  }
  while (ready < clientCount) std::this_thread::yield();
  const auto started = Clock::now();
  go = true;
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  const double p99 = percentile(all, 99) / 1000.0;
  fmt::print("(b) {} clients x {} hellos queueing 256 tracks ({:.0f} KiB answered on average):\n", clientCount,
             perClient, double(bytes) / double(all.size()) / 1024.0);
  fmt::print("    p50 {:.2f} ms  p90 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms  ({:.0f} hellos/s)\n",
             percentile(all, 50) / 1000.0, percentile(all, 90) / 1000.0, p99, percentile(all, 100) / 1000.0,
             double(all.size()) / seconds);
  fmt::print("    goal: p99 < 5 ms\n");
  fmt::print("load after: {}\n", loadAverage());

  // The order matters: the flag and the shutdown free the draining thread, Stop lets Serve return
  // so that its thread can be joined, and the folder goes last, once nothing is being served from
  // it.
  done = true;
  ::shutdown(viewer.Fd(), SHUT_RDWR);
  draining.join();
  server.Stop();
  serving.join();
  handler.reset();
  std::error_code ec;
  // The form with an error code does not throw, so a folder that cannot be removed does not change
  // the result.
  fs::remove_all(root, ec);
  // The second goal is set for 64 clients at once, so a run with fewer counts as missed however
  // fast it was.
  const bool met = ratio <= 2.0 && p99 < 5.0 && clientCount >= 64;
  fmt::print("{}\n", met ? "goals met" : "GOAL MISSED");
  return met ? 0 : 1;
}
