#pragma once
// A ResponseWriter that keeps the answer in memory, for tests and internal calls.
#include <atomic>
#include <mutex>
#include <vector>

#include "http/response_writer.h"

namespace zelvoh::http {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  bool ClientGone() const override { return gone_; }
  void OnClientGone(std::function<void()> callback) override;
  int Status() const override { return status_; }
  uint64_t BytesWritten() const override { return body_.size(); }

  // The status as the client would see it (200 when the handler set none).
  int Code() const { return status_ ? status_ : 200; }
  const std::string& Body() const { return body_; }
  // The headers as they stood when the header block went out (or now, when it did not yet).
  const Headers& SentHeader() const { return sent_ ? sentHeader_ : header_; }
  int Flushes() const { return flushes_; }
  // Plays a client that goes away.
  void SetClientGone();

 private:
  Headers header_;
  Headers sentHeader_;
  bool sent_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  std::atomic<bool> gone_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> goneCallbacks_;
};

}  // namespace zelvoh::http
