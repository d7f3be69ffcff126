#pragma once
// The process-wide pseudo-random generator, for draws that need no secrecy (shuffles,
// picks). Keys and key sets use the secure source of the cipher instead.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvoh::com {

// Seeds the process generator with the current time in nanoseconds and draws
// SmallRand. The program entry calls it once at start.
void DefineRandomSet();
// Re-seeds the process generator.
void SeedRandom(uint64_t seed);

// A number drawn at start, 666 or more.
extern int64_t SmallRand;

// Draws from the process generator; each draw is serialised with the others.
uint64_t RandUint64();
// Uniform in [0, n); 0 when n <= 0.
int64_t RandInt63n(int64_t n);
// Uniform in [0, 1).
double RandFloat64();

// A small, fast generator for one batch of draws that need no secrecy (a shuffle, one
// picking): SplitMix64, seeded by one draw of the process generator, so that concurrent
// batches of thousands of draws neither take the shared lock once per draw nor pay for a
// large engine's state.
class BatchRandom {
 public:
  BatchRandom() : state_(RandUint64()) {}
  explicit BatchRandom(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) for n > 0 (multiply and reject, without bias).
  uint64_t Below(uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(Next()) * n;
    if (static_cast<uint64_t>(m) < n) {
      const uint64_t threshold = -n % n;
      while (static_cast<uint64_t>(m) < threshold) m = static_cast<unsigned __int128>(Next()) * n;
    }
    return static_cast<uint64_t>(m >> 64);
  }

 private:
  uint64_t state_;
};

// Fisher–Yates stopped after k steps: the first k values of [first, first + size) become
// a uniform draw of k of them in random order; the others stay behind in no particular
// order. k >= size shuffles the whole range.
template <typename T>
void ShufflePrefix(T* first, size_t size, size_t k, BatchRandom& random) {
  if (k >= size) k = size - (size > 0);
  for (size_t i = 0; i < k; i++) std::swap(first[i], first[i + random.Below(size - i)]);
}

// A uniform Fisher–Yates shuffle in place; returns the values.
template <typename T>
std::vector<T>& ShuffleValues(std::vector<T>& values) {
  BatchRandom random;
  ShufflePrefix(values.data(), values.size(), values.size(), random);
  return values;
}

// A number from the cryptographically secure source (keys, codes that grant access).
// Throws when the system cannot supply secure random bytes.
uint64_t SecureRandUint64();

// Added to every random draw of RandomKey.
inline constexpr uint64_t MinInd = 999999;

// A random code from the secure source, in base 31: "prefix.code", or the bare code when
// the prefix is empty. Member keys, activation codes, short-link keys and the names of
// temporary files are drawn from it.
std::string RandomKey(std::string_view prefix);

}  // namespace zelvoh::com
