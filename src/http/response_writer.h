#pragma once
// How a handler answers. The status and headers go out with the first body bytes
// (or at Flush, or when the handler returns); Flush sends what was written at once,
// so a stream (server-sent events, a proxied answer) reaches the client piece by piece.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/cookie.h"
#include "http/headers.h"

namespace zelvoh::http {

class Request;

// Bytes that many answers may queue at once: each queue holds them, none copies them
// (one copy of a large event for every stream it goes to).
using SharedBytes = std::shared_ptr<const std::string>;
// A piece of a write: shared bytes when `shared` is set, else the caller's own.
struct WritePiece {
  std::string_view own;
  SharedBytes shared;
};

// The rest of an answer, kept by its owner after the handler returned (an event stream
// with its subscribers, a forwarded answer): nothing waits on a thread meanwhile.
// Every call is safe from any thread.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The status and header fields; they go out with the first Send (or Close).
  virtual void SetHead(int status, Headers header) = 0;
  // Queues bytes for the peer and returns at once; an I/O thread writes them (chunked).
  // False once the stream has ended; a peer that lets more than the bound pile up is
  // cut off (and false returned): its connection closes and the close callbacks run,
  // later, on an I/O thread.
  virtual bool Send(std::string_view data) = 0;
  // Send of the pieces joined, as one write; shared pieces are queued without a copy.
  virtual bool SendPieces(std::span<const WritePiece> pieces);
  // Bytes queued and not yet taken by the peer.
  virtual size_t Queued() const = 0;
  // How long the oldest bytes not yet taken by the peer have waited; zero when none
  // wait. A subscriber that stopped reading shows here before its queue is full.
  virtual std::chrono::nanoseconds OldestWait() const = 0;
  // Runs `callback` once the queue is empty (at once when it is).
  virtual void OnDrained(std::function<void()> callback) = 0;
  // Runs `callback` once when the stream ends otherwise than by Close: the peer went,
  // it was cut off, or the server stopped. At once when that happened already.
  virtual void OnClose(std::function<void()> callback) = 0;
  // Ends the answer. With `whole` false the connection closes, so that a cut answer
  // is not taken for a whole one. Dropping the last copy of the handle closes it whole.
  virtual void Close(bool whole = true) = 0;
  virtual bool Ended() const = 0;
  // The thread that writes the stream, as a key that streams written by the same thread
  // share; null where no I/O thread writes it.
  virtual const void* Writer() const { return nullptr; }
  // Runs `task` on that thread, after what it was given before (at once, here, without
  // one); false when it takes no more work (the server stopped) and the task was dropped.
  virtual bool RunOnWriter(std::function<void()> task);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields; changes after the header block went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status once; later calls are ignored. Writing without it means 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails once the client is gone.
  virtual Error Write(std::string_view data) = 0;
  // Sends the header block and every byte written so far.
  virtual Error Flush() = 0;
  // True once the peer has closed the connection or a write to it failed.
  virtual bool ClientGone() const = 0;
  // Runs `callback` once when the peer goes away (at once when it is already gone).
  // It may run on another thread; keep it short (wake the handler up).
  virtual void OnClientGone(std::function<void()> callback) = 0;
  // The status set so far, 0 before WriteHeader or the first Write.
  virtual int Status() const = 0;
  virtual uint64_t BytesWritten() const = 0;
  // Sends `length` bytes of an open file from `offset`. Writers over a socket send
  // it without copying through user space where they can.
  virtual Error WriteFile(int fd, uint64_t offset, uint64_t length);
  // Ends the exchange by closing the connection, so that a half-sent answer is not
  // taken for a whole one.
  virtual void Abort() {}
  // Hands the rest of the answer to a handle that outlives the handler; the request
  // stays valid as long as the handle. The status and headers set so far are kept.
  // `maxQueued` bounds the bytes waiting for a slow peer. Null where the writer cannot
  // (in-memory writers): the handler answers as usual then.
  virtual std::shared_ptr<ResponseStream> Detach(size_t maxQueued);
  // Keeps the exchange open after the handler returns, for work that ends the answer
  // elsewhere (on a pool thread, or when something it waits for completes): the request
  // and this writer stay valid until the last copy of the handle is dropped, and the
  // answer ends then as it would when a handler returns. Null where the writer cannot
  // (in-memory writers): the handler answers before it returns then.
  virtual std::shared_ptr<void> Park();
};

// "Not Found" for 404, "" for unknown codes.
std::string_view StatusText(int status);

// A plain-text error answer: the text and a line feed.
void HttpError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Answers a redirect to `url` (made absolute against the request path when relative).
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);
// Adds one "Set-Cookie" header; a cookie whose name is invalid adds nothing and returns false.
bool SetCookie(ResponseWriter& w, const Cookie& cookie);

}  // namespace zelvoh::http
