#pragma once
// The server's shared state, for the server*.cpp files only (it brings in Asio).
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/log.h"
#include "http/server.h"
#include "http/server_session_base.h"
#include "http/work_pool.h"

namespace zelvoh::http {

namespace serving {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

std::string opensslError();
void tuneTlsContext(SSL_CTX* ctx);

// The certificates a TLS listener chooses from by the name the client asks for.
struct sniTable {
  std::vector<Certificate> certificates;
};
int chooseCertificate(SSL* ssl, int*, void* arg);

}  // namespace serving

using serving::chooseCertificate;
using serving::opensslError;
using serving::SessionBase;
using serving::sniTable;
using serving::tuneTlsContext;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// Connections keep it while they live, so that a handle kept past the server stays harmless.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  HandlerFunc handler;
  Timeouts timeouts;
  // I/O threads run the connections and, for plain connections whose request is all
  // in, the handler itself: no hand-over between threads for a short route.
  int ioThreads = int(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  tcp::acceptor acceptor{io};
  std::atomic<uint16_t> port{0};
  std::unique_ptr<ssl::context> tlsContext;
  std::unique_ptr<sniTable> sni;
  std::vector<std::thread> threads;
  // Handlers that may wait on a client: those of TLS connections, and those of plain
  // requests whose body is larger than what is read in before the handler runs.
  WorkPool pool{"handler", 4, 4096};
  WorkPool bodyPool{"request body", 4, 16};
  std::mutex handlersMu;
  std::condition_variable handlersCv;
  int pending = 0;

  // Handler calls are counted so that Stop can wait for them; a failure is logged.
  void began() {
    std::lock_guard lock(handlersMu);
    ++pending;
  }
  void ended() {
    std::lock_guard lock(handlersMu);
    if (--pending == 0) handlersCv.notify_all();
  }
  static void guarded(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      Logf("http: a handler failed: {}", e.what());
    } catch (...) {
      LogLine("http: a handler failed");
    }
  }

  // Runs a handler call here and now.
  void runCounted(const std::function<void()>& task) {
    began();
    guarded(task);
    ended();
  }

  // False when no thread can take the task.
  bool runPooled(WorkPool& on, std::function<void()> task) {
    began();
    bool posted = on.Post([this, task = std::move(task)] {
      guarded(task);
      ended();
    });
    if (!posted) ended();
    return posted;
  }

  void waitHandlers() {
    std::unique_lock lock(handlersMu);
    handlersCv.wait(lock, [&] { return pending == 0; });
  }

  std::mutex mu;
  std::condition_variable stoppedCv;
  bool stopped = false;
  bool serving = false;
  bool served = false;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  // Sessions whose queued bytes an I/O thread is to write. A broker that queues a frame
  // for thousands of streams in a row posts one task per queue, not one per stream;
  // the queues spread the writing over the I/O threads.
  struct flushQueue {
    std::mutex mu;
    std::vector<std::shared_ptr<SessionBase>> sessions;
    bool posted = false;
  };
  static constexpr size_t kFlushQueues = 8;
  std::array<flushQueue, kFlushQueues> flushQueues;
  void flushLater(std::shared_ptr<SessionBase> session);

  void accept();
  void closeAll();
  template <class Stream>
  void start(Stream stream, std::string remote);
};

}  // namespace zelvoh::http
