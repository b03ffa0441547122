/*
 * Checks which decoded frame a display refresh takes from the queue, which ones it drops and which
 * it leaves waiting. Each test creates its own queue with a 50 ms age limit and runs the calls one
 * after another through runSync, so the queue sees them in the order written. Capture time orders
 * the frames, while decode time decides their age and whether they are ready.
 */
#include "webrtc/vsync_frame_queue.h"

#include <gtest/gtest.h>

#include "support/run_sync.h"

namespace tessaran {
namespace {

using testing::runSync;
using testing::testContext;

// Timestamps count nanoseconds, so this is one millisecond.
constexpr std::int64_t ms = 1'000'000;

DecodedFrame frame(std::int64_t capture, std::int64_t decode) { return {nullptr, capture, decode}; }

std::vector<std::int64_t> captures(const std::vector<DecodedFrame>& frames) {
  std::vector<std::int64_t> result;
  for (const auto& f : frames) result.push_back(f.captureTimestamp);
  return result;
}

TEST(VsyncFrameQueueTest, HoldsFramesInCaptureOrderAndDeliversTheNewestReady) {
  auto queue = VsyncFrameQueue::create(testContext().get_executor(), 50 * ms);
  for (auto capture : {30, 10, 20}) runSync(queue->enqueue(frame(capture, 100 * ms)));
  EXPECT_EQ(captures(runSync(queue->queuedFrames())), (std::vector<std::int64_t>{10, 20, 30}));
  auto delivered = runSync(queue->dequeue(110 * ms));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->captureTimestamp, 30);
  EXPECT_TRUE(runSync(queue->queuedFrames()).empty());
}

TEST(VsyncFrameQueueTest, AgeLimitFutureFramesAndRepeatedVsync) {
  auto queue = VsyncFrameQueue::create(testContext().get_executor(), 50 * ms);
  runSync(queue->enqueue(frame(1, 1000 * ms - 60 * ms)));
  EXPECT_FALSE(runSync(queue->dequeue(1000 * ms)));  // 60 ms old: dropped
  EXPECT_TRUE(runSync(queue->queuedFrames()).empty());

  // At the vsync of 1010 ms this frame is 40 ms old, within the limit of 50.
  runSync(queue->enqueue(frame(2, 1010 * ms - 40 * ms)));
  runSync(queue->enqueue(frame(3, 1030 * ms)));  // decoded after the next vsync
  auto first = runSync(queue->dequeue(1010 * ms));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->captureTimestamp, 2);
  // Frame 3 is decoded at 1030 ms, after this vsync, so it stays queued instead of being dropped.
  EXPECT_FALSE(runSync(queue->dequeue(1020 * ms)));
  auto later = runSync(queue->dequeue(1030 * ms));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->captureTimestamp, 3);

  runSync(queue->enqueue(frame(4, 1031 * ms)));
  EXPECT_FALSE(runSync(queue->dequeue(1030 * ms)));  // same refresh again
}

TEST(VsyncFrameQueueTest, NeverGoesBackInTimeUntilReset) {
  auto queue = VsyncFrameQueue::create(testContext().get_executor(), 50 * ms);
  runSync(queue->enqueue(frame(30, 0)));
  ASSERT_TRUE(runSync(queue->dequeue(1)));
  runSync(queue->enqueue(frame(25, 2)));
  // 25 was captured before the delivered 30, so it is held back, but it stays queued until a newer
  // frame overtakes it.
  EXPECT_FALSE(runSync(queue->dequeue(3)));
  EXPECT_EQ(runSync(queue->queuedFrames()).size(), 1u);
  runSync(queue->recordUnderrun());
  runSync(queue->enqueue(frame(40, 4)));
  EXPECT_EQ(runSync(queue->dequeue(5))->captureTimestamp, 40);
  EXPECT_TRUE(runSync(queue->queuedFrames()).empty());  // 25 was overtaken

  // Reset forgets the last delivered capture time, so 5 may follow 40. The underrun count survives
  // it.
  runSync(queue->reset());
  runSync(queue->enqueue(frame(5, 6)));
  EXPECT_EQ(runSync(queue->dequeue(7))->captureTimestamp, 5);
  EXPECT_EQ(runSync(queue->underrunCount()), 1);
}

}  // namespace
}  // namespace tessaran
