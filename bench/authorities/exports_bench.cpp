// Code and sticker exports of one large site: one member administering a site of n
// players, exported as the sticker sheet and as the associated-codes sheet. Each size is
// measured in a child process of its own (this program started again with "--site n"),
// which builds the registry, resets its peak resident size, exports, and prints the
// peak's growth over the resident size before the export.
// Goal: for each sheet, the growth for 4,000 players at most 5 times that for 1,000.
// Exits 1 when a goal is missed.
//
//   bash scripts/bench.sh bench_exports && build-bench/bench/authorities/bench_exports
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authorities/code_exports.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/csv.h"

namespace {

using namespace zelvoh;

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
long long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}

void storeSite(int players) {
  com::Account account;
  account.AccTid = "0.big";
  account.Brand = "Brand";
  com::Group group;
  group.Gid = "0.big.g";
  group.AccTid = account.AccTid;
  com::Member member;
  member.Gid = group.Gid;
  member.Mid = "0.big.m";
  member.Email = com::Email{"m@shop.example"};
  group.MembersIds.push_back(member.Mid);
  com::Ensemble site;
  site.Eid = "0.big.e";
  site.Gid = group.Gid;
  site.ExternalId = "ABCDE-1";
  site.Name = "Big shop";
  site.Locale = "fr_FR";
  std::vector<com::Device> devices;
  for (int k = 0; k < players; k++) {
    com::Device d;
    d.Gid = group.Gid;
    d.Eid = site.Eid;
    d.Did = fmt::format("0.big.d{}", k);
    d.Authorized = com::JsonList<com::Mid>({member.Mid});
    d.RemoteControllers = com::JsonList<com::Mid>({member.Mid});
    d.Hardware = "k7box";
    site.DevicesIds.push_back(d.Did);
    devices.push_back(std::move(d));
  }
  site.MainDid = site.DevicesIds.front();
  group.EnsemblesIds.push_back(site.Eid);
  auto [data, err] = com::NewAccountDataFrom(account, {group}, {site}, {member}, devices);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(2);
  }
  com::SharedAccountStorage().StoreAccountData(data);
}

// The child: prints "<sticker growth> <associated growth> <sticker bytes>".
int measure(int players) {
  storeSite(players);
  long long growth[2] = {0, 0};
  size_t bytes = 0;
  for (int sheet = 0; sheet < 2; ++sheet) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the resident size
    const long long before = statusBytes("VmRSS");
    const com::CSVRows rows = sheet == 0 ? authorities::StickerCSVCodePinFromTarget("*", "ABCDE")
                                         : authorities::AssociatedCSVCodePinFromTarget("*", "ABCDE");
    const std::string text = com::CSVText(rows);
    if (sheet == 0) bytes = text.size();
    growth[sheet] = statusBytes("VmHWM") - before;
  }
  std::printf("%lld %lld %zu\n", growth[0], growth[1], bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--site") return measure(std::atoi(argv[2]));
  const std::vector<int> sizes = {1000, 2000, 4000};
  std::vector<std::array<long long, 3>> figures;
  for (int n : sizes) {
    const std::string command = fmt::format("'/proc/{}/exe' --site {}", ::getpid(), n);
    FILE* child = ::popen(command.c_str(), "r");
    std::array<long long, 3> f{-1, -1, -1};
    if (child == nullptr || std::fscanf(child, "%lld %lld %lld", &f[0], &f[1], &f[2]) != 3) return 2;
    ::pclose(child);
    figures.push_back(f);
    std::printf("site of %d players: sticker sheet %lld bytes, peak growth %.1f MB; associated codes peak growth %.1f MB\n",
                n, f[2], f[0] / 1e6, f[1] / 1e6);
  }
  bool met = true;
  const char* names[2] = {"sticker", "associated codes"};
  for (int sheet = 0; sheet < 2; ++sheet) {
    const double ratio = static_cast<double>(figures.back()[sheet]) / std::max(1LL, figures.front()[sheet]);
    std::printf("%s: 4,000 players peak at %.2f times 1,000 players (goal: at most 5)\n", names[sheet], ratio);
    met = met && ratio <= 5.0;
  }
  return met ? 0 : 1;
}
