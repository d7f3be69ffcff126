#pragma once
// The file service: the HTTP handler of everything under "/stocks" and "/repository".
// Members, players and local helpers read repository files through it, learn which
// files a player needs with their hashes, and hand back what a helper kept off-line.
// Its route table is filled once and never changes; every body works on the
// process-wide stores and on the repository's files.
#include <memory>

#include "com/web/access_gates.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/work_pool.h"
#include "stocks/repository_writes.h"

namespace zelvoh::stocks {

class Handler {
 public:
  Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Hands the request to the router; each route sets its own headers.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  const http::Router& Router() const { return router; }

 private:
  void registerRoutes();
  // Runs a body that reads a large upload, hashes files or unpacks an archive on the
  // disk-work pool, never on the I/O thread that read the request.
  com::GuardedBody onDiskPool(com::GuardedBody body);
  com::GuardedBody onPool(http::WorkPool& pool, com::GuardedBody body);

  http::Router router;
  // Destroyed after the disk pool, whose write route hands it the uploads into a list.
  ListProcessing listProcessing_{2, 64};
  http::WorkPool diskWork_{"file-service disk work", 4, 64};
  // Package builds copy gigabytes, image builds wait minutes for their script: each
  // kind has threads of its own, so neither holds up the other file routes.
  http::WorkPool packageWork_{"device packages", 2, 16};
  http::WorkPool imageWork_{"installer images", 2, 8};
};

std::shared_ptr<Handler> NewHandler();

}  // namespace zelvoh::stocks
