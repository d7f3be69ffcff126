/*
 * Hands out one shared mutex, created once on the first call.
 */
#include "authorities/estate_creation.h"

namespace zelvoh::authorities {

std::mutex& EstateCreationLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace zelvoh::authorities
