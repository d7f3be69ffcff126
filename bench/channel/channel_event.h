#pragma once
// The event the channel benchmarks send to every subscriber: "x ply", or a queue event
// of about the given size; and the bytes that end its frame, which the client looks for.
#include <cstddef>
#include <string>

namespace bench {

inline std::string ChannelEvent(size_t bytes) {
  if (bytes == 0) return "x ply";
  return "x atq(" + std::string(bytes, 'z') + ";end)";
}

inline const char* ChannelEventEnd(size_t bytes) { return bytes == 0 ? " x ply\n\n" : ";end)\n\n"; }

}  // namespace bench
