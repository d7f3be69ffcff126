// The file service measured by run.sh: a repository in a fresh folder holding the given
// file as a catalogue medium, one member whose token is written to a file, and the
// file service's handler on 127.0.0.1 at the given port.
//   stocks_read_server <port> <file> <token-file> [io-threads]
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
#include "http/server.h"
#include "stocks/handler.h"

using namespace zelvoh;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <file> <token-file> [io-threads]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path repository = fs::temp_directory_path() / ("zelvoh-stocks-bench-" + std::to_string(::getpid()));
  fs::create_directories(repository / "stocks/catalogs/bench/o");
  fs::copy_file(argv[2], repository / "stocks/catalogs/bench/o/media.mp3", fs::copy_options::overwrite_existing);
  com::SetRepositoryPaths(repository.string());
  com::DurableCoder = com::NewRandomCoder().first;
  com::SharedDurableCoder = com::NewRandomCoder().first;
  com::CurrentCoder = com::NewRandomCoder().first;

  com::Account account;
  account.AccTid = "0.bench";
  com::Group group;
  group.Gid = "0.bench.g1";
  group.AccTid = account.AccTid;
  com::Member member;
  member.Gid = group.Gid;
  member.Mid = "M";
  group.MembersIds.push_back(member.Mid);
  auto [data, err] = com::NewAccountDataFrom(account, {group}, {}, {member}, {});
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  com::SharedAccountStorage().StoreAccountData(data);
  std::ofstream(argv[3]) << com::NewToken(com::GidMid{group.Gid, member.Mid});

  auto handler = stocks::NewHandler();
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
