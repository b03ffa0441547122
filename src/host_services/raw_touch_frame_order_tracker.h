// raw_touch_frame_order_tracker.h: which multi-touch frames of a session to
// use when they may arrive late, twice or out of order.
//
// Touch frames travel on a data channel that does not retransmit, so a
// frame may be lost, repeated or overtaken. The tracker accepts a frame that
// is newer than the last one accepted; a slightly late frame (at most 4
// behind) only when it carries nothing but moves of touches known to be down
// (or no events at all), without moving the tracker back; and a frame 0 that
// begins new touches after all touches ended and later than anything seen
// (the sender restarted its counter). Everything else is stale and dropped.
//
// A plain value kept in one streaming session's state; the session's owner
// calls shouldAccept and keeps the updated value within one serialised step.
//
//   RawTouchFrameOrderTracker tracker;
//   if (!tracker.shouldAccept(frame.events, frame.frameSeq)) return;  // stale: drop it
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "models/input_payloads.h"

namespace tessaran {

struct RawTouchFrameOrderTracker {
  static constexpr std::uint64_t kLateFrameTolerance = 4;

  // The last frame accepted in order or on a restart; absent until the first.
  std::optional<std::uint64_t> lastFrameSeq;
  // The latest event timestamp (ms) of those frames; never decreases.
  std::optional<double> lastTimestampMs;
  // Touches that began and have not ended or been cancelled, as far as accepted frames tell.
  std::set<std::int64_t> activeTouchIDs;

  // True: use the frame. Updates the tracker for an accepted frame; a
  // rejected one leaves it unchanged.
  bool shouldAccept(std::span<const TouchEvent> events, std::uint64_t frameSeq);

  bool operator==(const RawTouchFrameOrderTracker&) const = default;

 private:
  void acceptInOrder(std::span<const TouchEvent> events, std::uint64_t frameSeq, std::optional<double> maxTimestamp);
  void updateTouches(std::span<const TouchEvent> events);
};

}  // namespace tessaran
