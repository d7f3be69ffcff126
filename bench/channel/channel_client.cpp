// The client side of run.sh: holds one event stream per device of channel_server, then
// measures the server's memory and threads with every subscriber idle, and how long one
// SendEventsTo("*") of a one-event batch takes to reach every client, and the server's
// memory after the first batch and after the last.
//   channel_client <port> <server pid> <subscribers> [rounds] [event bytes] [floor]
// With "floor" the server is floor_server: only the times count. Prints the figures and
// "median p99: <ms>"; exits 1 when a goal is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_event.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the number that follows the field name on its line, or -1 when the process has no
// readable status or no line begins with the name. The callers pass the colon too, so atol starts
// at the padding, skips it and stops before any unit: KiB for "VmRSS:", a plain count for
// "Threads:".
long statusField(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  }
  return -1;
}

// With blocking set, the socket comes back connected. Otherwise connect may still be under way
// (EINPROGRESS), and epoll reports the socket writable once it ends. Other failures end the
// process with code 2.
int connectTo(uint16_t port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(2);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

// One client stream. Its index in subs travels as the epoll data, which is how an event finds its
// way back here.
struct subscriber {
  int fd = -1;
  std::string pending;  // the request, until sent
  std::string seen;     // the tail of what came, for a needle cut between reads
  // Set once the blank line ending the response head has been read, so each client is counted in
  // heads once.
  bool head = false;
  // Cleared before every round, so a client adds at most one latency to it.
  bool got = false;
};

// Reads what is there; true when the needle appeared.
bool readSome(subscriber& s, const char* needle) {
  char buf[16384];
  bool found = false;
  for (;;) {
    // Reads until recv has nothing more or the stream is closed; the two are not told apart. The
    // socket must be non-blocking, or the last pass would hang here.
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    s.seen.append(buf, size_t(n));
    if (s.seen.find(needle) != std::string::npos) found = true;
    // Keeping 64 bytes is enough for a needle of up to 65 bytes cut between two reads, and stops
    // the buffer growing with the stream.
    if (s.seen.size() > 64) s.seen.erase(0, s.seen.size() - 64);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <server pid> <subscribers> [rounds]\n", argv[0]);
    return 2;
  }
  uint16_t port = uint16_t(std::atoi(argv[1]));
  int pid = std::atoi(argv[2]);
  int count = std::atoi(argv[3]);
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const size_t eventBytes = argc > 5 ? size_t(std::atol(argv[5])) : 0;
  const bool floor = argc > 6 && std::string(argv[6]) == "floor";
  // The needle depends on the event size, which is also the size asked for in the POST below; the
  // two have to agree for a batch to be recognised.
  const char* needle = bench::ChannelEventEnd(eventBytes);
  // Each subscriber holds a descriptor, so the soft limit is raised to the hard one before any is
  // opened.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // Taken before the first connection: the memory per subscriber and the thread goal are both
  // measured against these.
  long rssBefore = statusField(pid, "VmRSS:");
  long threadsBefore = statusField(pid, "Threads:");

  int ep = ::epoll_create1(0);
  std::vector<subscriber> subs(static_cast<size_t>(count));
  int heads = 0;
  // Drives the connections until the running total of heads reaches the given number or 60 seconds
  // pass. It does not report a timeout; the caller compares heads with count afterwards.
  auto waitHeads = [&](int until) {
    epoll_event events[512];
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (heads < until && Clock::now() < deadline) {
      int n = ::epoll_wait(ep, events, 512, 1000);
      for (int i = 0; i < n; ++i) {
        auto& s = subs[events[i].data.u32];
        if (!s.pending.empty() && (events[i].events & EPOLLOUT)) {
          ssize_t sent = ::send(s.fd, s.pending.data(), s.pending.size(), MSG_NOSIGNAL);
          // A partial send leaves the rest in pending for the next writable event.
          if (sent > 0) s.pending.erase(0, size_t(sent));
          if (s.pending.empty()) {
            // Once the request is out, only input is watched. A connected socket is nearly always
            // writable, and level-triggered epoll would otherwise return at once each time.
            epoll_event ev{EPOLLIN, {}};
            ev.data.u32 = events[i].data.u32;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
          }
        }
        if ((events[i].events & EPOLLIN) && !s.head && readSome(s, "\r\n\r\n")) {
          s.head = true;
          ++heads;
        }
      }
    }
  };
  // In steps, so that the listen queue never overflows.
  for (int i = 0; i < count; ++i) {
    auto& s = subs[size_t(i)];
    s.fd = connectTo(port, false);
    s.pending = "GET /subscribe/0.bench.g1-d" + std::to_string(i) + "-m" + std::to_string(i) +
                "/p HTTP/1.1\r\nHost: localhost\r\n\r\n";
    epoll_event ev{EPOLLOUT | EPOLLIN, {}};
    ev.data.u32 = uint32_t(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    // After client 499, for example, the loop waits until 500 heads are in before it opens the
    // next connection.
    if ((i + 1) % 500 == 0) waitHeads(i + 1);
  }
  waitHeads(count);
  if (heads < count) {
    std::printf("only %d of %d subscriptions opened\n", heads, count);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rssIdle = statusField(pid, "VmRSS:");
  long threadsIdle = statusField(pid, "Threads:");
  // VmRSS is in KiB, hence the 1024. A growth of 40,000 KiB over 10,000 subscribers gives 4,096
  // bytes each, exactly the goal's limit.
  double perSubscriber = double(rssIdle - rssBefore) * 1024.0 / count;
  std::printf("subscribers: %d\n", count);
  std::printf("server resident memory: %ld KiB before, %ld KiB with every subscriber idle: %.0f bytes (%.1f KiB) per subscriber\n",
              rssBefore, rssIdle, perSubscriber, perSubscriber / 1024.0);
  std::printf("server threads: %ld before, %ld with every subscriber idle\n", threadsBefore, threadsIdle);

  // Readers on several threads, each with its own share of the clients, as separate
  // players would read their streams at once.
  const int readers = std::max(1, std::min(8, int(std::thread::hardware_concurrency()) / 2));
  std::vector<int> polls;
  for (int t = 0; t < readers; ++t) polls.push_back(::epoll_create1(0));
  // Each socket moves from the opening epoll to exactly one reader's, so a subscriber is touched
  // by a single thread during a round and needs no lock.
  for (int i = 0; i < count; ++i) {
    auto& s = subs[size_t(i)];
    ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    epoll_event ev{EPOLLIN, {}};
    ev.data.u32 = uint32_t(i);
    ::epoll_ctl(polls[size_t(i % readers)], EPOLL_CTL_ADD, s.fd, &ev);
  }
  std::printf("reading threads: %d; event of %zu bytes\n", readers, eventBytes);
  long rssFirst = 0, rssLast = 0;

  // Blocking, unlike the subscribers, so that the recv at the end of a round waits for the reply.
  int control = connectTo(port, true);
  std::vector<double> p99s;
  long threadsBusy = threadsIdle;
  for (int round = 0; round < rounds; ++round) {
    for (auto& s : subs) s.got = false;
    // One vector per reader, so latencies are added without a lock and merged after the join.
    std::vector<std::vector<double>> shares(static_cast<size_t>(readers));
    std::atomic<bool> go{false};
    Clock::time_point t0;
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
      threads.emplace_back([&, t] {
        auto& latencies = shares[size_t(t)];
        // Matches the i % readers split above: 10 clients over 4 readers gives 3, 3, 2 and 2.
        int expected = count / readers + (t < count % readers ? 1 : 0);
        while (!go.load()) std::this_thread::yield();
        epoll_event events[512];
        // Must come after the wait on go, since t0 is not set before that.
        auto deadline = t0 + std::chrono::seconds(10);
        while (int(latencies.size()) < expected && Clock::now() < deadline) {
          int n = ::epoll_wait(polls[size_t(t)], events, 512, 100);
          // Taken once per wake-up, before reading, so the time this client spends draining
          // sockets is not added to the latencies of that wake-up.
          auto now = Clock::now();
          for (int i = 0; i < n; ++i) {
            auto& s = subs[events[i].data.u32];
            // readSome comes first so that the socket is drained even when this client has already
            // been counted.
            if (readSome(s, needle) && !s.got) {
              s.got = true;
              latencies.push_back(std::chrono::duration<double, std::milli>(now - t0).count());
            }
          }
        }
      });
    }
    // Gives the readers time to start and reach the wait on go, so that thread creation stays out
    // of the latencies.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string post = "POST /send/" + std::to_string(eventBytes) +
                       " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
    // Written before go is set: the atomic store and load make t0 visible to the readers.
    t0 = Clock::now();
    go = true;
    ::send(control, post.data(), post.size(), MSG_NOSIGNAL);
    for (auto& t : threads) t.join();
    threadsBusy = std::max(threadsBusy, statusField(pid, "Threads:"));
    // Takes the reply off the connection, which the next round uses again. Its content is not
    // checked.
    char reply[4096];
    ::recv(control, reply, sizeof reply, 0);
    if (round == 0) rssFirst = statusField(pid, "VmRSS:");
    rssLast = statusField(pid, "VmRSS:");
    std::vector<double> latencies;
    for (auto& share : shares) latencies.insert(latencies.end(), share.begin(), share.end());
    std::sort(latencies.begin(), latencies.end());
    if (int(latencies.size()) < count) {
      std::printf("round %d: only %zu of %d clients read the batch within 10 s\n", round + 1, latencies.size(), count);
      // An incomplete round counts as a huge latency and sorts last. With five rounds, two such
      // leave the median a measured value; three make it miss the goal.
      p99s.push_back(1e9);
      continue;
    }
    // With 1,000 clients, 0.99 picks index 990 of the sorted latencies; the min keeps the index
    // inside the vector.
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))]; };
    std::printf("round %d: batch read by all %d clients: p50 %.1f ms, p99 %.1f ms, last %.1f ms\n", round + 1, count,
                at(0.50), at(0.99), latencies.back());
    p99s.push_back(at(0.99));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::vector<double> sorted = p99s;
  std::sort(sorted.begin(), sorted.end());
  // For an even number of rounds this is the upper of the two middle values: index 2 of 4.
  double medianP99 = sorted[sorted.size() / 2];
  std::printf("median p99: %.1f\n", medianP99);
  if (floor) return 0;
  std::printf("server threads during the sends: at most %ld\n", threadsBusy);
  std::printf("server resident memory: %ld KiB after the first batch, %ld KiB after %d (%+.1f %%; %+ld KiB and "
              "%+ld KiB above idle)\n",
              rssFirst, rssLast, rounds, 100.0 * double(rssLast - rssFirst) / double(rssFirst), rssFirst - rssIdle,
              rssLast - rssIdle);
  bool memoryOk = perSubscriber <= 4 * 1024;
  // Equality is required, so even one thread more than before the subscribers misses the goal.
  bool threadsOk = threadsIdle == threadsBefore && threadsBusy == threadsBefore;
  bool latencyOk = medianP99 <= 100;
  // Batches held once: the last of ten costs next to nothing beside the first.
  bool batchesOk = rssLast <= rssFirst * 11 / 10;
  std::printf("goals: memory per idle subscriber <= 4 KiB: %s; threads independent of the subscribers: %s; "
              "p99 <= 100 ms (median round %.1f ms): %s; resident memory after %d batches <= 10 %% above one: %s\n",
              memoryOk ? "met" : "MISSED", threadsOk ? "met" : "MISSED", medianP99, latencyOk ? "met" : "MISSED",
              rounds, batchesOk ? "met" : "MISSED");
  return memoryOk && threadsOk && latencyOk && batchesOk ? 0 : 1;
}
