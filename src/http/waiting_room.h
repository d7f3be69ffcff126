#pragma once
// Which waiting connection gives way at the connection cap. What stalls or trickles gives
// way to what progresses: each waiting connection is idle since some instant, and one idle
// for a second may give way (one kept alive between two requests at once), the one idle
// since longest first. A head is idle from when it began: one that arrives at all arrives
// whole within its first second. A body is idle from its last bytes, or from the instant
// up to which its bytes since its head pay at a least rate: so a body that trickles gives
// way as one that stalled does, once its grace is over. A request that came whole is not
// waiting, and never gives way. The waiting room keeps the rule (server_waiting.cpp).
#include <chrono>
#include <cstdint>

namespace zelvoh::http {

using WaitClock = std::chrono::steady_clock;

// How a connection waits.
enum class WaitKind {
  KeptAlive,  // between two requests, nothing of the next head come yet
  Head,       // for the rest of a head
  Body,       // for more of a body the server reads in itself
};

// A head, or a body, idle this long may give way.
inline constexpr auto kIdleBeforeGivingWay = std::chrono::seconds(1);
// Over its first seconds a body is not held to a rate (its client may start slowly); a
// body stalled meanwhile may give way all the same.
inline constexpr auto kBodyGrace = std::chrono::seconds(2);
// Past its grace, a body whose bytes since its head came slower than this trickles. Far
// below what a slow honest client sends (2 KB a second), far above what costs a client
// nothing (a byte now and then).
inline constexpr uint64_t kLeastBodyRate = 512;  // bytes a second

struct WaitState {
  WaitKind kind = WaitKind::KeptAlive;
  // When the wait began: since the answer went out (kept alive), since the head began
  // (accepted, or its first bytes on a kept-alive connection), since the last bytes of a body.
  WaitClock::time_point since{};
  // A body: when its head came, and the bytes it brought since.
  WaitClock::time_point bodyFrom{};
  uint64_t bodyBytes = 0;
};

// The instant the connection is idle since.
WaitClock::time_point IdleSince(const WaitState& wait);
// Whether a connection of that kind, idle since `idleSince`, may give way at `now`.
bool MayGiveWay(WaitKind kind, WaitClock::time_point idleSince, WaitClock::time_point now);

}  // namespace zelvoh::http
