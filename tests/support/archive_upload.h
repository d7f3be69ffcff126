#pragma once
// An off-line archive posted as a plain client posts it: the head, then the whole body
// (a multipart form whose part "file" holds a tar of one entry), written before a byte of
// the answer is read. The tar is made as it is sent, so that an archive of hundreds of
// megabytes takes neither memory nor disk on the sending side. Answers are read off the
// raw connection, one after the other.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/support.h"

namespace zelvoh::testing {

// A ustar header of one regular file.
inline std::string TarHeaderOf(const std::string& name, uint64_t size) {
  std::string block(512, '\0');
  auto put = [&](size_t at, const std::string& text) { block.replace(at, text.size(), text); };
  auto octal = [](uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
    return std::string(text);
  };
  put(0, name.substr(0, 99));
  put(100, octal(0644, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  put(124, octal(size, 11));
  put(136, octal(1700000000, 11));
  put(148, std::string(8, ' '));
  block[156] = '0';
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  block.replace(148, 7, std::string(checksum, 6) + '\0');
  return block;
}

struct ArchiveUpload {
  uint64_t bytes = 0;   // the tar's one entry
  bool chunked = false;  // sent without a declared length
  bool broken = false;   // a block that is no tar header follows the entry
};

// An answer read off a raw connection.
struct RawAnswer {
  std::string head;  // the status line and the fields; empty when none came
  std::string body;
  bool sendFailed = false;  // the connection was cut while the request was being written
  int Status() const { return head.size() >= 12 ? std::atoi(head.substr(9, 3).c_str()) : -1; }
  std::string Field(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// The next answer on the connection: its head, then the body it declares. What came
// beyond it stays in `pending`, for the answer after it.
inline RawAnswer ReadAnswer(int fd, std::string& pending) {
  RawAnswer answer;
  char buffer[4096];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    pending.append(buffer, size_t(n));
  }
  answer.head = pending.substr(0, end);
  pending.erase(0, end + 4);
  const std::string declared = answer.Field("Content-Length");
  const size_t length = declared.empty() ? 0 : size_t(std::stoull(declared));
  while (pending.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
  }
  answer.body = pending.substr(0, std::min(length, pending.size()));
  pending.erase(0, answer.body.size());
  return answer;
}

// An archive posted on `route` with the bearer token, step by step: its head, then its
// body up to a point, then the rest and its answer. A client that watches its connection
// while it sends (as curl does) stops sending once an answer came, and reads it.
class ArchivePost {
 public:
  ArchivePost(uint16_t port, const std::string& route, const std::string& token, const ArchiveUpload& upload,
              bool watches = false)
      : c_(port), upload_(upload), watches_(watches) {
    const std::string boundary = "archiveboundary";
    preamble_ = "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"offline.tar\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                TarHeaderOf("recorded.bin", upload.bytes);
    const uint64_t padding = (512 - upload.bytes % 512) % 512;
    ending_.assign(padding, '\0');
    if (upload.broken) ending_ += std::string(512, 'x');
    ending_ += std::string(1024, '\0') + "\r\n--" + boundary + "--\r\n";
    const uint64_t length = preamble_.size() + upload.bytes + ending_.size();
    timeval patience{600, 0};
    ::setsockopt(c_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string head = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n" +
                             (upload.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                             : "Content-Length: " + std::to_string(length) + "\r\n") +
                             "\r\n";
    if (::send(c_.Fd(), head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) failed_ = true;
  }

  // Sends the body's first `bytes` of the tar's entry (all of it when more).
  void SendEntryUpTo(uint64_t bytes) {
    if (!preambleSent_) {
      send(preamble_);
      preambleSent_ = true;
    }
    const std::string block(1 << 20, 'r');
    const uint64_t upTo = std::min(bytes, upload_.bytes);
    while (sent_ < upTo && !failed_ && !answered()) {
      const uint64_t n = std::min<uint64_t>(upTo - sent_, block.size());
      send(n == block.size() ? block : block.substr(0, size_t(n)));
      sent_ += n;
    }
  }

  // The answer, without sending more.
  RawAnswer Answer() {
    std::string pending;
    RawAnswer answer = ReadAnswer(c_.Fd(), pending);
    answer.sendFailed = failed_;
    return answer;
  }

  // The rest of the body, without reading the answer.
  void SendRest() {
    SendEntryUpTo(upload_.bytes);
    if (!answered()) {
      send(ending_);
      if (upload_.chunked && !failed_ && ::send(c_.Fd(), "0\r\n\r\n", 5, MSG_NOSIGNAL) != 5) failed_ = true;
    }
  }

  // The rest of the body, then the answer.
  RawAnswer Finish() {
    SendRest();
    return Answer();
  }

 private:
  void send(const std::string& data) {
    if (failed_ || data.empty()) return;
    std::string framed;
    const std::string* out = &data;
    if (upload_.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      framed = size + data + "\r\n";
      out = &framed;
    }
    if (::send(c_.Fd(), out->data(), out->size(), MSG_NOSIGNAL) != ssize_t(out->size())) failed_ = true;
  }
  // Whether an answer came while the body was still being sent, for a client that watches.
  bool answered() {
    if (!watches_) return false;
    char first;
    return ::recv(c_.Fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }

  http::testing::RawConnection c_;
  ArchiveUpload upload_;
  bool watches_;
  std::string preamble_, ending_;
  bool preambleSent_ = false;
  bool failed_ = false;
  uint64_t sent_ = 0;
};

// Posts the archive on `route` with the bearer token; its answer once the body is all sent.
inline RawAnswer PostArchive(uint16_t port, const std::string& route, const std::string& token,
                             const ArchiveUpload& upload) {
  return ArchivePost(port, route, token, upload).Finish();
}

}  // namespace zelvoh::testing
