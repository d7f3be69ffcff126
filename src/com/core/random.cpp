/*
 * Serves two kinds of random numbers: quick draws from one Mersenne Twister that all threads share
 * under its mutex, and secure ones from OpenSSL, on which RandomKey builds its codes.
 */
#include "com/core/random.h"

#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>

#include <openssl/rand.h>

#include "com/core/ids.h"

namespace zelvoh::com {

int64_t SmallRand = 666;

namespace {

struct SharedGenerator {
  std::mutex mu;
  // The fixed seed makes draws repeat from run to run until SeedRandom is called.
  std::mt19937_64 engine{1};
};

SharedGenerator& Generator() {
  static SharedGenerator g;
  return g;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  auto& g = Generator();
  std::lock_guard lock(g.mu);
  g.engine.seed(seed);
}

void DefineRandomSet() {
  SeedRandom(NowUnixNanos());
  // Gives 666 to 1665, and comes after the seeding so that the value differs between starts.
  SmallRand = RandInt63n(1000) + 666;
}

uint64_t RandUint64() {
  auto& g = Generator();
  std::lock_guard lock(g.mu);
  return g.engine();
}

int64_t RandInt63n(int64_t n) {
  // The distribution needs its upper bound n - 1 to be no less than 0.
  if (n <= 0) return 0;
  auto& g = Generator();
  std::lock_guard lock(g.mu);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(g.engine);
}

double RandFloat64() {
  auto& g = Generator();
  std::lock_guard lock(g.mu);
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return dist(g.engine);
}

uint64_t SecureRandUint64() {
  uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return value;
}

std::string RandomKey(std::string_view prefix) {
  std::string code = Encode32Uint64(SecureRandUint64() + MinInd);  // wraps modulo 2^64
  if (prefix.empty()) return code;
  return std::string(prefix) + "." + code;
}

}  // namespace zelvoh::com
