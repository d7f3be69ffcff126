// The member pages measured by run.sh: a repository in a fresh folder holding the
// shipped templates, a group whose member N is signed in (its token written to a file)
// and whose member X is deactivated, and the member-pages handler on 127.0.0.1 at the
// given port.
//   pages_server <port> <templates-folder> <token-file> [io-threads]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/settings.h"
#include "com/core/token.h"
#include "bench_repository.h"
#include "http/server.h"
#include "pages/handler.h"

using namespace zelvoh;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <templates-folder> <token-file> [io-threads]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path repository = bench::PagesBenchRepository("zelvoh-pages-bench", argv[2]);

  com::Account account;
  account.AccTid = "0.bench";
  account.Brand = "Bench";
  com::Group group;
  group.Gid = "0.bench.g1";
  group.AccTid = account.AccTid;
  com::Member viewer;
  viewer.Gid = group.Gid;
  viewer.Mid = "N";
  com::Member gone = viewer;
  gone.Mid = "X";
  gone.FirstName = "Xavier";
  gone.Deactivated = true;
  group.MembersIds.push_back(viewer.Mid);
  group.MembersIds.push_back(gone.Mid);
  auto [data, err] = com::NewAccountDataFrom(account, {group}, {}, {viewer, gone}, {});
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  com::SharedAccountStorage().StoreAccountData(data);
  std::ofstream(argv[3]) << com::NewToken(com::GidMid{group.Gid, viewer.Mid});

  auto handler = pages::NewHandler();
  http::Server server([handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); });
  if (argc > 4) server.SetIoThreads(std::atoi(argv[4]));
  if (auto listenErr = server.Listen("127.0.0.1", uint16_t(std::atoi(argv[1])))) {
    std::fprintf(stderr, "%s\n", listenErr.Text().c_str());
    return 1;
  }
  std::printf("listening on %u\n", server.Port());
  std::fflush(stdout);
  server.Serve();
  fs::remove_all(repository);
  return 0;
}
