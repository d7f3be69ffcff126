// The member pages measured by run.sh and home.sh: a repository in a fresh folder
// holding the shipped templates, a group whose member N is signed in (its token written
// to a file) with the home page's 20 devices and 10 lists, and whose member X is
// deactivated, and the member-pages handler on 127.0.0.1 at the given port.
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
#include "home_records.h"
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

  bench::HomeRecords home = bench::NewHomeRecords();
  com::Member gone = home.members.front();
  gone.Mid = "X";
  gone.FirstName = "Xavier";
  gone.Email.value = "xavier@shop.example";
  gone.Phone.value = "+33102030406";
  gone.Deactivated = true;
  home.members.push_back(gone);
  home.group.MembersIds.push_back(gone.Mid);
  if (std::string err = bench::StoreHomeRecords(home); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::ofstream(argv[3]) << com::NewToken(com::GidMid{home.group.Gid, home.members.front().Mid});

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
