/*
 * Checks how a tracker of touch frames decides, from a frame's sequence number and its touch
 * events, whether the frame is accepted. Each check feeds frames to a tracker and reads back its
 * public state: last sequence number, last timestamp and set of active touches. That state carries
 * over from one call to the next, so the order of the calls within a test matters. A frame ahead
 * of the last one updates the state, a slightly late one can be accepted without changing it, and
 * frame 0 can start the sequence again.
 */
#include "host_services/raw_touch_frame_order_tracker.h"

#include <gmock/gmock.h>

namespace tessaran {
namespace {

using Phase = TouchEvent::Phase;
using Events = std::vector<TouchEvent>;

TouchEvent touch(std::int64_t id, Phase phase, double timestampMs) {
  return TouchEvent{.id = id, .phase = phase, .timestampMs = timestampMs};
}

// A tracker that has accepted frame 12 with touch 1 down at 100 ms.
RawTouchFrameOrderTracker afterFrame12() {
  RawTouchFrameOrderTracker tracker;
  EXPECT_TRUE(tracker.shouldAccept(Events{touch(1, Phase::began, 90)}, 10));
  EXPECT_TRUE(tracker.shouldAccept(Events{touch(1, Phase::moved, 100)}, 12));
  return tracker;
}

TEST(RawTouchFrameOrderTracker, AcceptsFramesInOrder) {
  RawTouchFrameOrderTracker tracker;
  EXPECT_TRUE(tracker.shouldAccept(Events{touch(1, Phase::began, 5)}, 1000));  // any first number
  // The gap from 1000 to 1002 is no obstacle. A frame without events still advances the sequence
  // number, but leaves the timestamp at 5 and touch 1 active.
  EXPECT_TRUE(tracker.shouldAccept(Events{}, 1002));
  EXPECT_EQ(tracker.lastFrameSeq, 1002u);
  EXPECT_EQ(tracker.lastTimestampMs, 5.0);
  EXPECT_EQ(tracker.activeTouchIDs, (std::set<std::int64_t>{1}));
}

struct LateCase {
  const char* name;
  Events events;
  std::uint64_t frameSeq;
  bool accepted;
};

TEST(RawTouchFrameOrderTracker, LateFramesOnlyMoveActiveTouches) {
  // Every row is judged against last frame 12 with only touch 1 down. Frame 9 is still near enough
  // to be accepted, while 7 and 5 are too old and 12 itself is a repeat.
  for (const auto& c : std::vector<LateCase>{
           {"MovesOfActiveTouch", {touch(1, Phase::moved, 95), touch(1, Phase::stationary, 96)}, 10, true},
           {"NoEventsSlightlyLate", {}, 9, true},
           {"NoEventsRepeated", {}, 12, false},
           {"NoEventsFiveBack", {}, 5, false},
           {"Began", {touch(2, Phase::began, 95)}, 10, false},
           {"MoveOfInactiveTouch", {touch(2, Phase::moved, 95)}, 10, false},
           {"EndOfActiveTouch", {touch(1, Phase::ended, 95)}, 11, false},
           {"FiveBack", {touch(1, Phase::moved, 95)}, 7, false},
           {"Repeated", {touch(1, Phase::moved, 100)}, 12, false},
       }) {
    auto tracker = afterFrame12();
    auto before = tracker;
    EXPECT_EQ(tracker.shouldAccept(c.events, c.frameSeq), c.accepted) << c.name;
    // A late frame never moves the tracker back, accepted or not.
    EXPECT_EQ(tracker, before) << c.name;
  }
}

TEST(RawTouchFrameOrderTracker, FollowsASenderThatRestartsAtZero) {
  auto tracker = afterFrame12();
  // Its 200 ms is later than the 110 ms at which touch 1 ends below, as a restart needs.
  const Events restart{touch(7, Phase::began, 200)};
  // Touch 1 is still down: not a restart.
  EXPECT_FALSE(tracker.shouldAccept(restart, 0));
  // Its end, in order, makes the restart possible.
  EXPECT_TRUE(tracker.shouldAccept(Events{touch(1, Phase::ended, 110)}, 13));
  EXPECT_TRUE(tracker.activeTouchIDs.empty());
  EXPECT_FALSE(tracker.shouldAccept(Events{touch(7, Phase::began, 110)}, 0));  // not later than seen
  EXPECT_FALSE(tracker.shouldAccept(Events{touch(7, Phase::moved, 200)}, 0));  // begins nothing
  EXPECT_FALSE(tracker.shouldAccept(Events{}, 0));
  EXPECT_FALSE(tracker.shouldAccept(restart, 1));  // only frame 0 restarts
  EXPECT_TRUE(tracker.shouldAccept(restart, 0));
  EXPECT_EQ(tracker.lastFrameSeq, 0u);
  EXPECT_EQ(tracker.lastTimestampMs, 200.0);
  EXPECT_EQ(tracker.activeTouchIDs, (std::set<std::int64_t>{7}));
  // Frame 1 follows the restarted frame 0, so it is in order although its 150 ms lies before the
  // 200 ms already seen.
  EXPECT_TRUE(tracker.shouldAccept(Events{touch(7, Phase::moved, 150)}, 1));
  EXPECT_EQ(tracker.lastTimestampMs, 200.0);  // never decreases
}

TEST(RawTouchFrameOrderTracker, CancelledTouchesAreNoLongerActive) {
  RawTouchFrameOrderTracker tracker;
  EXPECT_TRUE(tracker.shouldAccept(Events{touch(1, Phase::began, 1), touch(2, Phase::began, 1)}, 1));
  EXPECT_TRUE(tracker.shouldAccept(Events{touch(1, Phase::cancelled, 2), touch(2, Phase::ended, 2)}, 2));
  EXPECT_TRUE(tracker.activeTouchIDs.empty());
  // Frame 1 is one behind frame 2, near enough for a move of an active touch; it is refused
  // because touch 1 was cancelled.
  EXPECT_FALSE(tracker.shouldAccept(Events{touch(1, Phase::moved, 3)}, 1));
}

}  // namespace
}  // namespace tessaran
