#pragma once
// A loopback HTTP server running on its own thread until the end of the test.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/server.h"

namespace zelvoh::testing {

class LoopbackServer {
 public:
  // ioThreads: 0 for the server's default; rules: how bodies are read (unset: as the
  // live routers declared).
  explicit LoopbackServer(http::HandlerFunc handler, int ioThreads = 0, http::BodyRules rules = {})
      : server_(std::move(handler)) {
    if (ioThreads > 0) server_.SetIoThreads(ioThreads);
    if (rules) server_.SetBodyRules(std::move(rules));
    EXPECT_FALSE(server_.Listen("127.0.0.1", 0));
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~LoopbackServer() {
    server_.Stop();
    thread_.join();
  }
  uint16_t Port() const { return server_.Port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  http::Server server_;
  std::thread thread_;
};

}  // namespace zelvoh::testing
