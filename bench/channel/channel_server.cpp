// The server measured by run.sh: a registry of player channels over an account of
// <devices> devices, served on 127.0.0.1 at the given port (0: a free one, printed).
//   GET  /subscribe/<gid-did-mid>/<classes>   a device's event stream
//   POST /send/<bytes>                         SendEventsTo("*") of a one-event batch: "x ply"
//                                              for 0, else a queue event of that size
//   channel_server <port> <devices> <repository folder> [io-threads]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel/player_dispatcher.h"
#include "channel_event.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/log.h"
#include "com/core/settings.h"
#include "http/router.h"
#include "http/server.h"

using namespace zelvoh;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <devices> <repository folder> [io-threads]\n", argv[0]);
    return 2;
  }
  int devices = std::atoi(argv[2]);
  com::SetRepositoryPaths(argv[3]);
  com::AccountsDataStorage accounts(com::AccountsDataStorageOptions{argv[3]});
  const std::string accTid = "0.bench", gid = "0.bench.g1";
  com::Account account;
  account.AccTid = accTid;
  com::Group group;
  group.Gid = gid;
  group.AccTid = accTid;
  group.EnsemblesIds.push_back("e1");
  com::Ensemble site;
  site.Eid = "e1";
  site.Gid = gid;
  site.MainDid = com::NoDid;
  auto [data, err] = com::NewAccountDataFrom(account, {group}, {site}, {}, {});
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  accounts.StoreAccountData(data);
  auto coder = com::NewRandomCoder().first;
  for (int i = 0; i < devices; ++i) {
    com::Device d;
    d.Gid = gid;
    d.Did = "d" + std::to_string(i);
    d.Eid = "e1";
    if (auto err = accounts.CommitDevice(d, coder)) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }

  // The process log writes from a thread of its own, made with its first line: the
  // program logs from its start, so that thread is there before any subscriber.
  com::Log("channel_server:", devices, "devices");

  channel::DispatcherStorageOptions options;
  options.accounts = &accounts;
  channel::DispatcherStorage registry(options);
  http::Router router;
  router.GET("/subscribe/:Gid-Did-Mid/:subs", [&](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    auto gdm = com::NewGidDidMidFromString(p.ByName("Gid-Did-Mid"));
    std::string text = gdm.Gid + "-" + gdm.Did;
    auto [channel, err] = registry.GetDispatcher(text);
    if (err) std::tie(channel, err) = registry.CreateDispatcher(text, false);
    if (err) {
      w.WriteHeader(403);
      w.Write(err.Text());
      return;
    }
    channel->connect(w, r, p.ByName("subs"), gdm.Gid, 0, gdm.Did, gdm.Mid, "token-" + gdm.Did);
  });
  router.POST("/send/:bytes", [&](http::ResponseWriter& w, http::Request&, const http::Params& p) {
    registry.SendEventsTo("*", {}, {bench::ChannelEvent(size_t(std::atol(p.ByName("bytes").c_str())))},
                          com::Nanoseconds{0});
    w.WriteHeader(201);
  });
  http::Server server(router.AsHandler());
  if (argc > 4) server.SetIoThreads(std::atoi(argv[4]));
  if (auto err = server.Listen("127.0.0.1", uint16_t(std::atoi(argv[1])))) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening on %u\n", server.Port());
  std::fflush(stdout);
  server.Serve();
  return 0;
}
