#pragma once
// Creations of accounts and estates from staff files (batch lines, account templates)
// look up what exists and then make what is missing. One process-wide lock, held from
// those look-ups to the last write, keeps two creations from both finding a record
// missing and both making it.
#include <mutex>

namespace zelvoh::authorities {

std::mutex& EstateCreationLock();

}  // namespace zelvoh::authorities
