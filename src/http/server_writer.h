#pragma once
// The writer of one exchange on a connection, the handle of an answer that outlives its
// handler, and the request body as the connection delivers it.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "http/content_type.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/server_session_base.h"

namespace zelvoh::http::serving {

// The body as the connection delivers it, after the part read in before the handler ran.
class connectionBody : public BodySource {
 public:
  explicit connectionBody(std::shared_ptr<SessionBase> session, std::string first = "")
      : session_(std::move(session)), first_(std::move(first)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (size_t n = takeFirst(buffer, size)) return {n, {}};
    return session_->ReadBody(buffer, size);
  }
  bool ReadAsync(char* buffer, size_t size, std::function<void(Result<size_t>)> done) override {
    if (size_t n = takeFirst(buffer, size)) {
      done(Result<size_t>{n, {}});
      return true;
    }
    session_->ReadBodyAsync(buffer, size, std::move(done));
    return true;
  }

 private:
  size_t takeFirst(char* buffer, size_t size) {
    size_t n = std::min(size, first_.size() - firstAt_);
    if (n == 0) return 0;
    std::memcpy(buffer, first_.data() + firstAt_, n);
    firstAt_ += n;
    if (firstAt_ == first_.size()) {
      first_ = std::string();
      firstAt_ = 0;
    }
    return n;
  }

  std::shared_ptr<SessionBase> session_;
  std::string first_;
  size_t firstAt_ = 0;
};

class connectionWriter;

// The handle of a detached answer; it keeps the exchange (request and writer) alive.
class streamHandle : public ResponseStream, public std::enable_shared_from_this<streamHandle> {
 public:
  streamHandle(std::shared_ptr<void> exchange, connectionWriter* writer, std::shared_ptr<SessionBase> session,
               size_t maxQueued)
      : exchange_(std::move(exchange)), writer_(writer), session_(std::move(session)), maxQueued_(maxQueued) {}
  ~streamHandle() override { Close(true); }

  void SetHead(int status, Headers header) override;
  bool Send(std::string_view data) override;
  bool SendPieces(std::span<const WritePiece> pieces) override;
  size_t Queued() const override { return session_->Queued(); }
  std::chrono::nanoseconds OldestWait() const override { return session_->OldestWait(); }
  void OnDrained(std::function<void()> callback) override { session_->OnDrained(std::move(callback)); }
  void OnClose(std::function<void()> callback) override;
  void Close(bool whole) override;
  bool Ended() const override { return ended_.load(); }
  const void* Writer() const override { return session_->Loop(); }
  bool RunOnWriter(std::function<void()> task) override { return session_->RunOnLoop(std::move(task)); }

  // The peer went (or the server closed the connection).
  void PeerGone();

 private:
  // Ends the answer (under mu_); the close callbacks stay for PeerGone.
  void endLocked(bool whole);
  void cutOffLocked();

  std::shared_ptr<void> exchange_;
  connectionWriter* writer_;
  std::shared_ptr<SessionBase> session_;
  size_t maxQueued_;
  std::mutex mu_;
  std::atomic<bool> ended_{false};
  std::vector<std::function<void()>> onClose_;
  bool closedByPeer_ = false;
  bool cutOff_ = false;
};

// The writer of one exchange: used by the handler, then (when detached) by its handle.
class connectionWriter : public ResponseWriter {
 public:
  connectionWriter(std::shared_ptr<SessionBase> session, Request& request, bool keepAlive)
      : session_(std::move(session)), request_(request), keepAlive_(keepAlive), head_(request.Method == "HEAD") {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }
  Error Write(std::string_view data) override {
    if (failed_) return failed_;
    if (session_->Gone()) return fail(Error("http: client disconnected"));
    WriteHeader(200);
    if (!bodyAllowed(status_)) return Error("http: request method or response status code does not allow body");
    written_ += data.size();
    if (head_) return {};
    pending_.append(data);
    if (pending_.size() >= kFlushThreshold) return send(kWriteHighWater);
    return {};
  }
  Error Flush() override {
    if (failed_) return failed_;
    WriteHeader(200);
    return send(kWriteHighWater);
  }
  bool ClientGone() const override { return session_->Gone() || session_->Probe(); }
  void OnClientGone(std::function<void()> callback) override {
    session_->WatchWaiting();
    session_->OnGone(std::move(callback));
  }
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return written_; }

  Error WriteFile(int fd, uint64_t offset, uint64_t length) override {
    WriteHeader(200);
    if (head_ || !bodyAllowed(status_)) {
      written_ += length;
      return {};
    }
    // The kernel copies straight from the file when the answer is not chunked; the
    // range goes out after the handler returns, without a thread waiting on it.
    if (session_->CanSendFile() && (headerSent_ || header_.Has("Content-Length"))) {
      std::string out = headerSent_ ? "" : head(false);
      if (!chunked_) {
        out += pending_;
        pending_.clear();
        int own = ::dup(fd);
        if (own < 0) return fail(Errorf("dup: {}", std::strerror(errno)));
        written_ += length;
        if (!session_->Push(std::move(out), own, offset, length)) return fail(Error("http: connection closed"));
        return {};
      }
      if (!out.empty() && !session_->Push(std::move(out))) return fail(Error("http: connection closed"));
    }
    return ResponseWriter::WriteFile(fd, offset, length);
  }

  void Abort() override {
    aborted_ = true;
    failed_ = Error("http: exchange aborted");
  }

  std::shared_ptr<ResponseStream> Detach(size_t maxQueued) override {
    if (stream_.lock() || detached_) return nullptr;
    detached_ = true;
    auto handle = std::make_shared<streamHandle>(exchange(), this, session_, maxQueued);
    stream_ = handle;
    session_->Watch();
    // The handle hears of the peer going; it holds itself only through a weak link.
    session_->OnGone([weak = std::weak_ptr<streamHandle>(handle)] {
      if (auto h = weak.lock()) h->PeerGone();
    });
    return handle;
  }

  std::shared_ptr<void> Park() override {
    if (detached_) return nullptr;
    // Parked already (by work that runs on a pool, say): one more holder of the same
    // handle, so that the work can hand the answer on to other work.
    if (parked_) return parkedHandle_.lock();
    auto kept = exchange();
    if (!kept) return nullptr;
    parked_ = true;
    // A parked request may wait long: watch for its client going meanwhile.
    session_->Watch();
    // The exchange is let go once the answer is complete: the deleter outlives that
    // while parkedHandle_ watches it, and the exchange holds this writer.
    std::shared_ptr<void> handle(static_cast<void*>(this), [this, kept](void*) mutable {
      Complete();
      kept.reset();
    });
    parkedHandle_ = handle;
    return handle;
  }

  bool Detached() const { return detached_; }
  bool Parked() const { return parked_; }
  // The exchange is set while the handler runs and dropped after, from the I/O side,
  // while a handle may be ending the answer on another thread.
  void SetExchange(std::shared_ptr<void> exchange) {
    std::lock_guard lock(exchangeMu_);
    exchange_ = std::move(exchange);
  }

  // Whether the whole body was read in before the handler ran.
  void SetBodyInHand(bool inHand) { bodyInHand_ = inHand; }

  // After the handler (or the parked work): a small unread body still on the connection
  // is drained so that the connection can serve the next request; a large or unknown one
  // is not waited for (the connection closes after the answer), nor one still coming on
  // an I/O thread. A body in hand needs nothing: the connection is clear of it. Then the
  // rest of the answer goes out. A detached answer is ended by its handle instead.
  void Complete() {
    if (detached_) return;
    auto& req = request_;
    if (!bodyInHand_ && !onIoThread && !req.BodyConsumed() && req.ContentLength >= 0 &&
        uint64_t(req.ContentLength) <= kDrainLimit) {
      req.SetBodyLimit(req.BodyLimit() + kDrainLimit);
      char sink[16384];
      uint64_t drained = 0;
      while (drained <= kDrainLimit) {
        auto [n, err] = req.ReadBody(sink, sizeof sink);
        if (err || n == 0) break;
        drained += n;
      }
    }
    Finish();
  }

  // For the handle: adds header fields and sets the status, before anything went out.
  void SetHead(int status, Headers header) {
    if (headerSent_) return;
    header_.AddAll(std::move(header));
    WriteHeader(status);
  }
  // For the handle: queues a piece (with the header block first) without waiting;
  // an I/O thread writes it: this one when it is the connection's (`here`), at once.
  Error SendNow(std::string_view data, bool here = false) {
    if (failed_) return failed_;
    WriteHeader(200);
    if (!bodyAllowed(status_)) return {};
    written_ += data.size();
    if (head_) return {};
    pending_.append(data);
    return send(SIZE_MAX, !here);
  }
  // The same for the pieces of one write (`total` bytes); shared pieces are queued as
  // they are, the rest joined around them.
  Error SendPiecesNow(std::span<const WritePiece> pieces, size_t total) {
    if (failed_) return failed_;
    WriteHeader(200);
    if (!bodyAllowed(status_)) return {};
    written_ += total;
    if (head_) return {};
    std::string own = headerSent_ ? "" : head(false);
    own += chunked_ ? chunk(pending_) : pending_;
    pending_.clear();
    if (chunked_ && total > 0) own += fmt::format("{:x}\r\n", total);
    std::vector<outItem> items;
    for (const auto& piece : pieces) {
      if (!piece.shared) {
        own.append(piece.own);
        continue;
      }
      if (!own.empty()) items.push_back(outItem{std::exchange(own, {})});
      items.emplace_back().shared = piece.shared;
    }
    if (chunked_ && total > 0) own += "\r\n";
    if (!own.empty()) items.push_back(outItem{std::move(own)});
    if (!session_->PushLater(std::move(items))) return fail(Error("http: connection closed"));
    return {};
  }

  // After the handler returned (or its handle closed): the rest of the answer, and
  // whether the connection goes on.
  void Finish() {
    SetExchange(nullptr);
    if (aborted_) {
      session_->Finish("", false);
      return;
    }
    WriteHeader(200);
    if (int refusal = session_->BodyRefusal(); refusal && !headerSent_) {
      // The body never came whole: whatever the handler made of it, the client learns why.
      header_ = Headers();
      header_.Set("Content-Type", "text/plain; charset=utf-8");
      status_ = refusal;
      pending_ = fmt::format("{} {}", refusal, StatusText(refusal));
      keepAlive_ = false;
    }
    // Part of the body still on the connection closes it, and a head not yet sent says so:
    // a client that took the connection for kept would send its next request into a close.
    const bool bodyLeft = !bodyInHand_ && !request_.BodyConsumed();
    if (bodyLeft) keepAlive_ = false;
    std::string out;
    if (!headerSent_) {
      out = head(true);
      out += pending_;
    } else if (chunked_) {
      out = chunk(pending_);
      out += "0\r\n\r\n";
    } else {
      out = std::move(pending_);
    }
    pending_.clear();
    bool keep = keepAlive_ && !closeDelimited_ && !failed_ && !session_->Gone() &&
                !(headerSent_ ? closeAsked_ : EqualFold(header_.Get("Connection"), "close"));
    session_->Finish(std::move(out), keep);
  }

  // After the handler threw: a 500 unless a status was set, and the connection ends.
  void HandlerFailed() {
    WriteHeader(500);
    keepAlive_ = false;
  }

 private:
  Error fail(Error err) {
    failed_ = err;
    return err;
  }

  static std::string chunk(std::string_view data) {
    if (data.empty()) return "";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out.append(data);
    out += "\r\n";
    return out;
  }

  // The header block; `final` when the whole body is known (pending_).
  std::string head(bool final) {
    headerSent_ = true;
    if (!header_.Has("Content-Type") && bodyAllowed(status_) && !pending_.empty() &&
        !header_.Has("Transfer-Encoding")) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
    bool hasLength = header_.Has("Content-Length");
    if (!bodyAllowed(status_)) {
      header_.Del("Transfer-Encoding");
      if (status_ != 304) header_.Del("Content-Length");
    } else if (!hasLength) {
      if (final && (!head_ || written_ > 0)) {
        header_.Set("Content-Length", std::to_string(head_ ? written_ : pending_.size()));
      } else if (final && head_) {
        // a HEAD answer with nothing written says nothing of the length
      } else if (request_.ProtoMinor >= 1) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        closeDelimited_ = true;
      }
    }
    bool keep = keepAlive_ && !closeDelimited_;
    std::string out;
    out.reserve(256 + pending_.size());
    out += request_.ProtoMinor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out.push_back(' ');
    out += StatusText(status_);
    out += "\r\n";
    if (!header_.Has("Date")) {
      out += "Date: ";
      out += dateNow();
      out += "\r\n";
    }
    // Field values never carry line breaks onto the wire.
    for (const auto& [name, value] : header_.Fields()) AppendHeadField(out, name, value);
    if (!keep && request_.ProtoMinor >= 1 && !header_.Has("Connection")) out += "Connection: close\r\n";
    if (keep && request_.ProtoMinor == 0 && !header_.Has("Connection")) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    closeAsked_ = EqualFold(header_.Get("Connection"), "close");
    // A detached answer may stay open for days: its fields, sent, are not kept.
    if (detached_) header_ = Headers();
    return out;
  }

  // Queues the header block (once) and the pending bytes in one piece; waits while
  // more than `highWater` bytes are queued. `later` leaves the writing to an I/O thread.
  Error send(size_t highWater, bool later = false) {
    std::string out = headerSent_ ? "" : head(false);
    out += chunked_ ? chunk(pending_) : pending_;
    pending_.clear();
    if (out.empty()) return {};
    bool pushed = later ? session_->PushLater(std::move(out)) : session_->Push(std::move(out));
    if (!pushed) return fail(Error("http: connection closed"));
    if (highWater != SIZE_MAX && session_->Queued() > highWater) {
      if (onIoThread) {
        // Waiting here could wait for ever: what drains the queue needs an I/O thread.
        // The bytes stay queued, within a bound.
        if (session_->Queued() <= kIoThreadQueueLimit) return {};
        Abort();
        session_->Close();
        return fail(Error("http: client too slow"));
      }
      if (auto err = session_->WaitQueued(highWater)) return fail(err);
    }
    return {};
  }

  std::shared_ptr<void> exchange() {
    std::lock_guard lock(exchangeMu_);
    return exchange_;
  }

  std::shared_ptr<SessionBase> session_;
  Request& request_;
  bool keepAlive_;
  bool head_;
  Headers header_;
  int status_ = 0;
  uint64_t written_ = 0;
  std::string pending_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool closeAsked_ = false;  // the head sent said "Connection: close"
  bool aborted_ = false;
  bool detached_ = false;
  bool parked_ = false;
  std::weak_ptr<void> parkedHandle_;
  bool bodyInHand_ = false;
  Error failed_;
  std::mutex exchangeMu_;
  std::shared_ptr<void> exchange_;  // until the handler returns: what a handle must keep
  std::weak_ptr<streamHandle> stream_;
};

}  // namespace zelvoh::http::serving
