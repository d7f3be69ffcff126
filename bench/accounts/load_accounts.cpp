// Loading the account tree: 1,000 generated accounts of 20 records each (1 account,
// 2 groups, 3 ensembles, 8 members, 6 devices), loaded by the registry, against the
// floor of the same work: read each file, open it with OpenSSL's AES-256-GCM and parse
// its JSON, nothing else.
//
//   bash scripts/bench.sh && build-bench/bench/accounts/bench_accounts
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/core/coder.h"

namespace {

using namespace zelvoh::com;
namespace fs = std::filesystem;

// Generates one encrypted account tree in a temporary folder and times two ways of reading it. The
// first benchmark to run builds the tree through Repo(), ahead of its timed loop, and the other
// reuses it. The registry benchmark is given the root folder and the coder, while the floor
// benchmark walks the recorded file paths with the coder's key and vector. Both report records per
// second over the same 20,000 files, so the two rates compare directly.
constexpr int kAccounts = 1000;
// Must equal the number of Write calls one Generate makes (1 + 2 + 3 + 8 + 6 = 20), because the
// registry benchmark's rate is computed from it.
constexpr int kRecordsPerAccount = 20;

// Owns the folder on disk: the constructor creates and fills it, the destructor deletes it. The
// coder that sealed the files stays beside them, as they open only with its key and vector.
struct Repository {
  std::string root;
  Coder coder;
  std::vector<std::string> files;

  Repository() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char pattern[] = "/tmp/zelvoh-bench-accounts-XXXXXX";
    root = mkdtemp(pattern);
    coder = NewRandomCoder().first;
    for (int a = 0; a < kAccounts; a++) Generate(a);
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  template <typename T>
  void Write(const std::string& path, const T& record) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is listed.
    std::ofstream(path, std::ios::binary) << coder.EncryptJson(record).first;
    files.push_back(path);
  }

  void Generate(int a) {
    std::string accTid = fmt::format("0.acc{}", a);
    std::string folder = root + "/authorities/accounts/" + accTid;
    Account account;
    account.AccTid = accTid;
    account.Name = fmt::format("Shop {}", a);
    account.City = "Paris";
    Write(folder + "/account.json", account);
    for (int g = 0; g < 2; g++) {
      Group group;
      group.Gid = fmt::format("{}.g{}", accTid, g);
      group.AccTid = accTid;
      group.Name = "Group";
      // Group 0 takes members 0 to 3 and group 1 members 4 to 7, which matches the m / 4 that
      // gives each member its group below.
      for (int m = 0; m < 4; m++) group.MembersIds.push_back(fmt::format("0.m{}", g * 4 + m));
      Write(fmt::format("{}/groups/{}.json", folder, group.Gid), group);
    }
    for (int e = 0; e < 3; e++) {
      Ensemble ensemble;
      ensemble.Eid = fmt::format("0.e{}", e);
      ensemble.Gid = accTid + ".g0";
      ensemble.ExternalId = fmt::format("SITE-{}-{}", a, e);
      ensemble.Locale = "fr_FR";
      // Ensemble 1 lists devices 2 and 3, and those devices name ensemble 1 through d / 2. The two
      // formulas must change together.
      ensemble.DevicesIds = {fmt::format("0.d{}", e * 2), fmt::format("0.d{}", e * 2 + 1)};
      ensemble.AdminIds = {"0.m0"};
      Write(fmt::format("{}/ensembles/{}.json", folder, ensemble.Eid), ensemble);
    }
    for (int m = 0; m < 8; m++) {
      Member member;
      member.Mid = fmt::format("0.m{}", m);
      member.Gid = fmt::format("{}.g{}", accTid, m / 4);
      member.Email = Email{fmt::format("member{}@shop{}.example", m, a)};
      member.Phone = Phone{fmt::format("+33 1 {:04} {:04}", a, m)};
      member.Key = "0123456789";
      member.Permissions = {"canUpload"};
      member.Preferences = NoPreferences();
      Write(fmt::format("{}/members/{}.json", folder, member.Mid), member);
    }
    for (int d = 0; d < 6; d++) {
      Device device = NewDevice(fmt::format("0.e{}", d / 2), accTid + ".g0", fmt::format("0.d{}", d), "0.m0");
      Write(fmt::format("{}/devices/{}.json", folder, device.Did), device);
    }
  }
};

Repository& Repo() {
  // Built once on first use and destroyed at normal program exit, which removes the temporary
  // folder.
  static Repository repo;
  return repo;
}

void BM_RegistryLoadsAllAccounts(benchmark::State& state) {
  auto& repo = Repo();
  for (auto _ : state) {
    // A new registry for each iteration, so that no accounts loaded by the previous one are
    // reused.
    AccountsDataStorage storage({repo.root, &repo.coder, nullptr});
    if (auto err = storage.LoadAllTheAccounts(false)) state.SkipWithError(err.Text().c_str());
    if (storage.AccTidS().size() != kAccounts) state.SkipWithError("accounts missing");
  }
  // The count is per iteration; the flag multiplies it by the iterations and divides by the
  // elapsed time, which UseRealTime makes wall time.
  state.counters["records/s"] =
      benchmark::Counter(double(kAccounts) * kRecordsPerAccount, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RegistryLoadsAllAccounts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: each file read, opened with EVP AES-256-GCM (one context, reinitialised per
// file) and parsed into a JSON value.
void BM_OpensslDecryptAndJsonParse(benchmark::State& state) {
  auto& repo = Repo();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain;
  size_t parsed = 0;
  for (auto _ : state) {
    for (const auto& path : repo.files) {
      std::ifstream in(path, std::ios::binary);
      std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The last 16 bytes are the GCM tag and the rest is ciphertext: a 116-byte file gives n =
      // 100, with the tag starting at offset 100.
      size_t n = sealed.size() - 16;
      plain.resize(n);
      int len = 0, fin = 0;
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, repo.coder.Secret.data(), repo.coder.Vector.data());
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n));
      // The tag has to be set before the final call, which checks it; the text is parsed only once
      // that check passes.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n);
      if (EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) <= 0) {
        state.SkipWithError("authentication failed");
        break;
      }
      auto j = nlohmann::json::parse(plain);
      parsed += j.size();
    }
  }
  // Keeps the parsing results in use, so the compiler cannot drop the work being timed.
  benchmark::DoNotOptimize(parsed);
  EVP_CIPHER_CTX_free(ctx);
  state.counters["records/s"] =
      benchmark::Counter(double(repo.files.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpensslDecryptAndJsonParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
