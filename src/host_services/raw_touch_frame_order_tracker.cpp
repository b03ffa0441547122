/*
 * Judges each touch frame by trying three cases in order: newer than the last, slightly late, or a
 * restarted counter. Accepted frames pass through updateTouches, and the set of held touches it
 * maintains decides later late and restart cases. In-order and restart frames also go through
 * acceptInOrder, which sets the sequence number and latest time.
 */
#include "host_services/raw_touch_frame_order_tracker.h"

#include <algorithm>

namespace tessaran {
namespace {

using Phase = TouchEvent::Phase;

bool isMoveOrStationary(const TouchEvent& event) {
  return event.phase == Phase::moved || event.phase == Phase::stationary;
}

}  // namespace

bool RawTouchFrameOrderTracker::shouldAccept(std::span<const TouchEvent> events, std::uint64_t frameSeq) {
  // Stays absent for a frame without events, so the restart test checks for events before it reads
  // this value.
  std::optional<double> maxTimestamp;
  for (const auto& event : events) {
    if (!maxTimestamp || event.timestampMs > *maxTimestamp) maxTimestamp = event.timestampMs;
  }

  if (!lastFrameSeq || frameSeq > *lastFrameSeq) {
    acceptInOrder(events, frameSeq, maxTimestamp);
    return true;
  }

  // Slightly late: harmless when it only moves touches that are still down.
  if (frameSeq < *lastFrameSeq && *lastFrameSeq - frameSeq <= kLateFrameTolerance) {
    // With 10 as the last frame, 6 to 9 reach this test, while 5 and a repeated 10 do not.
    bool onlyActiveMoves = !activeTouchIDs.empty() && std::all_of(events.begin(), events.end(), [&](const auto& event) {
      return isMoveOrStationary(event) && activeTouchIDs.contains(event.id);
    });
    if (events.empty() || onlyActiveMoves) {
      updateTouches(events);
      return true;
    }
  }

  // A sender that restarted its counter: a new gesture from frame 0, after
  // every touch ended, later than anything seen so far.
  bool restart = !events.empty() && frameSeq == 0 && activeTouchIDs.empty() &&
                 (!lastTimestampMs || *maxTimestamp > *lastTimestampMs) &&
                 std::any_of(events.begin(), events.end(), [](const auto& event) { return event.phase == Phase::began; });
  if (!restart) return false;
  acceptInOrder(events, frameSeq, maxTimestamp);
  return true;
}

void RawTouchFrameOrderTracker::acceptInOrder(std::span<const TouchEvent> events, std::uint64_t frameSeq,
                                              std::optional<double> maxTimestamp) {
  lastFrameSeq = frameSeq;
  // Keeps the later time: 500 stays 500 after a frame whose latest event is 480, or one with no
  // events.
  lastTimestampMs = std::max(lastTimestampMs.value_or(0), maxTimestamp.value_or(0));
  updateTouches(events);
}

void RawTouchFrameOrderTracker::updateTouches(std::span<const TouchEvent> events) {
  // Event order matters: a touch that begins and ends within one frame is left inactive.
  for (const auto& event : events) {
    if (event.phase == Phase::began) {
      activeTouchIDs.insert(event.id);
    } else if (event.phase == Phase::ended || event.phase == Phase::cancelled) {
      activeTouchIDs.erase(event.id);
    }
  }
}

}  // namespace tessaran
