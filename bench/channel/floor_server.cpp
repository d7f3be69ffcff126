// The loopback floor for run.sh: the least a server can do to get one frame to every
// subscriber. One thread, one epoll set: it answers each subscription with the head of
// an event stream and keeps the socket; a POST /send writes the same chunked frame as
// channel_server's to every socket in a row. channel_client reads from it exactly as it
// reads from channel_server.
//   floor_server <port> [event bytes]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel_event.h"

namespace {

struct peer {
  std::string in;
  std::string out;  // what the socket did not take yet
  bool subscribed = false;
};

void sendAll(int fd, peer& p, const std::string& bytes) {
  if (p.out.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == ssize_t(bytes.size())) return;
    p.out.assign(bytes, n > 0 ? size_t(n) : 0);
  } else {
    p.out += bytes;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [event bytes]\n", argv[0]);
    return 2;
  }
  size_t eventBytes = argc > 2 ? size_t(std::atol(argv[2])) : 0;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t length = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::printf("listening on %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string event = bench::ChannelEvent(eventBytes);
  int ep = ::epoll_create1(0);
  epoll_event ev{EPOLLIN, {}};
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, peer> peers;
  std::vector<int> subscribers;
  long round = 0;
  epoll_event events[512];
  for (;;) {
    bool sent = false;
    int n = ::epoll_wait(ep, events, 512, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{EPOLLIN, {}};
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          peers[c];
        }
        continue;
      }
      auto& p = peers[fd];
      if (events[i].events & EPOLLOUT) {
        ssize_t sent = ::send(fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) p.out.erase(0, size_t(sent));
      }
      if (events[i].events & EPOLLIN) {
        char buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          ::close(fd);
          peers.erase(fd);
          continue;
        }
        p.in.append(buf, size_t(got));
        size_t end = p.in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bool send = p.in.rfind("POST /send", 0) == 0;
        p.in.erase(0, end + 4);
        if (!send) {
          p.subscribed = true;
          subscribers.push_back(fd);
          sendAll(fd, p, head);
        } else {
          // The frame channel_server writes: "data: <id> <event>\n\n", chunked.
          std::string frame = "data: " + std::to_string(round++) + " " + event + "\n\n";
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
          std::string chunk = size + frame + "\r\n";
          for (int s : subscribers) sendAll(s, peers[s], chunk);
          sent = true;
          sendAll(fd, p, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        }
      }
      epoll_event mod{EPOLLIN | (p.out.empty() ? 0u : uint32_t(EPOLLOUT)), {}};
      mod.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
    }
    // Sockets that did not take their frame at once are watched for room.
    for (int s : sent ? subscribers : std::vector<int>{}) {
      auto& p = peers[s];
      if (p.out.empty()) continue;
      epoll_event mod{EPOLLIN | EPOLLOUT, {}};
      mod.data.fd = s;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, s, &mod);
    }
  }
}
