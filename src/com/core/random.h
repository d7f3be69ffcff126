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

// A uniform Fisher–Yates shuffle in place; returns the values. One draw of the process
// generator seeds the shuffle's own engine, so that concurrent shuffles of thousands of
// values do not take the shared lock once per value.
template <typename T>
std::vector<T>& ShuffleValues(std::vector<T>& values) {
  std::mt19937_64 engine(RandUint64());
  for (size_t i = values.size(); i > 1; i--) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    std::swap(values[i - 1], values[pick(engine)]);
  }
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
