#pragma once
// Which waiting connection gives way at the connection cap. What stalls or trickles gives
// way to what progresses: each waiting connection is idle since some instant, and one idle
// for a second may give way (one kept alive between two requests at once), the one idle
// since longest first. A head is idle from when it began: one that arrives at all arrives
// whole within its first second. A body is idle from the instant up to which its recent
// bytes pay for its time at a least rate (its pace, below): so a body that trickles, or that
// sent much at once and then trickles, gives way as one that stalled does once its window
// and its grace are over, the one furthest behind first, while one that keeps the rate in
// bursts stays through its pauses. A request that came whole is not waiting, and never
// gives way. The waiting room keeps the rule (server_waiting.cpp); the same rule on a longer
// window ends a body spooled to disk below the cap too (server_session.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelvoh::http {

using WaitClock = std::chrono::steady_clock;

// How a connection waits.
enum class WaitKind {
  KeptAlive,  // between two requests, nothing of the next head come yet
  Head,       // for the rest of a head
  Body,       // for more of a body the server reads in itself
};

// A head, or a body behind its pace, idle this long may give way.
inline constexpr auto kIdleBeforeGivingWay = std::chrono::seconds(1);
// Over its first seconds a body is not held to a rate (its client may start slowly).
inline constexpr auto kBodyGrace = std::chrono::seconds(2);
// At the cap, bytes pay for a body's time no further than this ahead of their coming: what
// a body sent at once buys it this window, not hours.
inline constexpr auto kPaceWindow = std::chrono::seconds(2);
// What a body fell behind longer ago than this is forgotten: it is judged on its recent
// pace, not on a slow start.
inline constexpr auto kPaceArrears = std::chrono::seconds(2);
// Below the cap a body spooled to disk is judged on a window of its own, long enough for an
// honest link's pause (a Wi-Fi roam, TCP backing off) or pieces that come seconds apart, short
// enough that one that trickles lets go of the disk's room within a minute or so.
inline constexpr auto kSpooledPaceWindow = std::chrono::seconds(30);
// At the cap, a body its gate admitted waits this long at most for a descriptor for its
// spool, ahead of new connections, while what stalls or trickles gives way for it; then it
// is told to come back.
inline constexpr auto kDescriptorPatience = std::chrono::seconds(30);
// It competes with new connections for what gives way until it has waited this long; from
// then on they are accepted in turns with such bodies, one for each served.
inline constexpr auto kDescriptorPriorityAfter = std::chrono::seconds(1);
// The requests of one owner (the device or member a body is brought for) that wait so at
// once: a chain's player's archives sent together wait, while a client that renews what it
// loses holds no more than these in the queue, the rest told to come back at once.
inline constexpr size_t kDescriptorWaitsPerOwner = 32;
// Past its grace, a body whose bytes come slower than this trickles. Far below what a slow
// honest client sends (2 KB a second), far above what costs a client nothing (a byte now
// and then).
inline constexpr uint64_t kLeastBodyRate = 512;  // bytes a second

// The instant up to which a body's bytes pay for its time at the least rate: its grace to
// begin with, then each piece's share, within the window ahead and the arrears behind. It
// is behind once that instant is a second past.
struct BodyPace {
  WaitClock::time_point paidUntil{};
  // How far ahead a piece pays, and how far behind a body's arrears go back.
  WaitClock::duration window = kPaceWindow;
  WaitClock::duration arrears = kPaceArrears;
  // A body whose head came at `head`, judged on `window` (its arrears as long).
  static BodyPace From(WaitClock::time_point head, WaitClock::duration window = kPaceWindow) {
    return BodyPace{head + kBodyGrace - kIdleBeforeGivingWay, window, window};
  }
  // `bytes` came at `at`.
  void Brought(uint64_t bytes, WaitClock::time_point at);
  bool Behind(WaitClock::time_point now) const { return paidUntil + kIdleBeforeGivingWay <= now; }
};

struct WaitState {
  WaitKind kind = WaitKind::KeptAlive;
  // When the wait began: since the answer went out (kept alive), since the head began
  // (accepted, or its first bytes on a kept-alive connection), since the last bytes of a body.
  WaitClock::time_point since{};
  // A body's pace as the wait began.
  BodyPace pace{};
};

// The instant the connection is idle since.
WaitClock::time_point IdleSince(const WaitState& wait);
// Whether a connection of that kind, idle since `idleSince`, may give way at `now`.
bool MayGiveWay(WaitKind kind, WaitClock::time_point idleSince, WaitClock::time_point now);

// The connections of every server listed as waiting in that way now (tests wait on them).
size_t WaitsListed(WaitKind kind);

}  // namespace zelvoh::http
