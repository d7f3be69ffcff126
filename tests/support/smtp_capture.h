/*
 * One background thread accepts connections and runs one session at a time, so a second client
 * waits in the listen backlog until the first is done. A session collects the envelope commands
 * and the message into a mail, and appends it to the list under a lock before it answers the end
 * of DATA; a client that has seen that reply therefore finds its mail in the list. A second lock
 * with a condition variable guards the hold, which stops a session between accept and greeting.
 * The destructor has to wake a held session before it joins the thread.
 */
#pragma once
// A small SMTP server on a loopback port that records what it receives (no TLS, so
// clients see no STARTTLS; PLAIN login accepted or refused as told).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvoh::testing {

// From and Rcpt keep the whole command line as received, such as "MAIL FROM:<a@b>", not the bare
// address. Auth stays empty when the client did not log in.
struct CapturedMail {
  std::string Auth;  // the base64 PLAIN response
  std::string From;
  std::vector<std::string> Rcpt;
  std::string Data;  // as a reader sees it: quoted-printable bodies decoded
  std::string Raw;   // as sent
};

// The message with the bodies of its quoted-printable parts decoded; headers, boundaries
// and other parts as sent.
inline std::string ReadableMail(const std::string& raw) {
  // Works line by line with two flags: headers is true from the start and again after each
  // boundary line, until a blank line; quoted is set by a part's own transfer-encoding header and
  // cleared at the next boundary.
  std::vector<std::string> boundaries;
  std::string out;
  bool headers = true, quoted = false;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find("\r\n", at);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(at, end - at);
    at = end + 2;
    bool boundary = false;
    for (const auto& b : boundaries) boundary = boundary || line == "--" + b || line == "--" + b + "--";
    if (boundary || headers) {
      out += line + "\r\n";
      std::string lower = line;
      for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (boundary) {
        headers = true;
        quoted = false;
      } else if (line.empty()) {
        headers = false;
      } else if (auto p = lower.find("boundary="); p != std::string::npos) {
        // The position found in the lowered copy fits the original line, since lowering changes
        // bytes one for one; the boundary is taken from the original because its case matters. 9
        // is the length of "boundary=".
        std::string b = line.substr(p + 9);
        b = b.substr(0, b.find(';'));
        if (b.size() >= 2 && b.front() == '"') b = b.substr(1, b.size() - 2);
        boundaries.push_back(b);
      } else if (lower.find("content-transfer-encoding: quoted-printable") != std::string::npos) {
        quoted = true;
      }
      continue;
    }
    if (!quoted) {
      out += line + "\r\n";
      continue;
    }
    // A trailing "=" is a soft break: it is dropped and no line end is written, so "caf=" followed
    // by "es" reads "cafes".
    const bool soft = !line.empty() && line.back() == '=';
    if (soft) line.pop_back();
    for (size_t i = 0; i < line.size(); ++i) {
      // Only "=" with two hex digits after it is decoded, "=41" giving "A"; any other "=" is
      // copied as it stands, so stoi never meets text it cannot convert.
      if (line[i] == '=' && i + 2 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
        out += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += line[i];
      }
    }
    if (!soft) out += "\r\n";
  }
  return out;
}

class SmtpCapture {
 public:
  explicit SmtpCapture(bool acceptLogin = true) : accept_(acceptLogin) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The port was left zero in the bind, so the system chose a free one; it is read back here,
    // before Address() can be asked for it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the members the loop uses are built.
    thread_ = std::thread([this] { loop(); });
  }
  ~SmtpCapture() {
    // The flag comes first, so that a session woken by Release() ends the loop afterwards.
    // Shutting the listening socket down wakes a thread blocked in accept. A session with a silent
    // client can delay the join until its receive timeout.
    stop_ = true;
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<CapturedMail> Mails() {
    std::lock_guard lock(mu_);
    return mails_;
  }
  int Connections() const { return connections_; }
  // From now on a session waits before its greeting until Release(): a client stays in
  // the middle of its exchange for as long as the test needs.
  void Hold() {
    std::lock_guard lock(holdMu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(holdMu_);
      hold_ = false;
    }
    holdCv_.notify_all();
  }
  // Waits until a session is held; false after the timeout.
  bool WaitHeld(std::chrono::seconds timeout) {
    std::unique_lock lock(holdMu_);
    return holdCv_.wait_for(lock, timeout, [this] { return held_ > 0; });
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted before the hold, so a held client already shows in Connections().
      ++connections_;
      // A read gives up after five seconds, which ends the session of a client that went silent.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      {
        std::unique_lock lock(holdMu_);
        if (hold_) {
          // Waiting gives holdMu_ back, so WaitHeld() can see the count and Release() can clear
          // the flag.
          ++held_;
          holdCv_.notify_all();
          holdCv_.wait(lock, [this] { return !hold_; });
          --held_;
        }
      }
      session(c);
      ::close(c);
    }
  }
  // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a signal that
  // would end the test process.
  static void say(int c, const std::string& line) { ::send(c, line.data(), line.size(), MSG_NOSIGNAL); }
  // Bytes read past the line stay in the buffer for the next call, since one receive may bring
  // several lines. False on a closed connection, an error or a timeout.
  bool readLine(int c, std::string& buffer, std::string& line) {
    for (;;) {
      if (auto end = buffer.find("\r\n"); end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, size_t(n));
    }
  }
  void session(int c) {
    std::string buffer, line;
    CapturedMail mail;
    say(c, "220 capture ESMTP\r\n");
    while (readLine(c, buffer, line)) {
      std::string verb = line.substr(0, line.find(' '));
      for (auto& ch : verb) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO" || verb == "HELO") {
        say(c, "250-capture\r\n250 AUTH PLAIN\r\n");
      } else if (verb == "AUTH") {
        // "AUTH PLAIN " is 11 characters long, so "AUTH PLAIN abcd" gives "abcd". A bare "AUTH
        // PLAIN" gets an empty challenge, and the next line is taken as the response.
        std::string rest = line.size() > 11 ? line.substr(11) : "";
        if (rest.empty()) {
          say(c, "334 \r\n");
          if (!readLine(c, buffer, rest)) return;
        }
        // Kept before the answer, but the mail is recorded only if the client goes on to DATA.
        mail.Auth = rest;
        say(c, accept_ ? "235 ok\r\n" : "535 5.7.8 authentication refused\r\n");
      } else if (verb == "MAIL") {
        mail.From = line;
        say(c, "250 ok\r\n");
      } else if (verb == "RCPT") {
        mail.Rcpt.push_back(line);
        say(c, "250 ok\r\n");
      } else if (verb == "DATA") {
        say(c, "354 go\r\n");
        std::string data;
        while (readLine(c, buffer, line) && line != ".") data += line + "\r\n";
        mail.Raw = data;
        mail.Data = ReadableMail(data);
        {
          std::lock_guard lock(mu_);
          mails_.push_back(mail);
        }
        say(c, "250 queued\r\n");
      } else if (verb == "QUIT") {
        say(c, "221 bye\r\n");
        return;
      } else {
        say(c, "250 ok\r\n");
      }
    }
  }

  bool accept_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<CapturedMail> mails_;
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool hold_ = false;
  int held_ = 0;
};

}  // namespace zelvoh::testing
