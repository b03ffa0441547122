#include "webrtc/frame_pacer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock/clock.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// Offers `seconds` of a capture at `captureFps` (each frame late by up to
// `jitter`, alternately) and counts the frames kept for `targetFps`.
int keptOver(int seconds, double captureFps, double targetFps, std::chrono::nanoseconds jitter = 0ns) {
  ManualClock clock;
  FramePacer pacer;
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / captureFps));
  const auto start = clock.now();
  int kept = 0;
  for (int frame = 0; frame < static_cast<int>(captureFps * seconds); ++frame) {
    const auto late = frame % 2 == 1 ? jitter : 0ns;
    const auto at = (clock.now() - start + late).count();
    if (pacer.admit(at, targetFps)) ++kept;
    clock.advance(interval);
  }
  return kept;
}

TEST(FramePacer, KeepsTheTargetShareOfTheCapture) {
  const struct {
    double capture, target;
    int keptPerTenSeconds;
  } cases[] = {
      {30, 24, 240}, {30, 25, 250}, {30, 20, 200}, {30, 15, 150}, {30, 10, 100}, {30, 29, 290},
      {30, 30, 300}, {30, 60, 300}, {60, 24, 240}, {60, 30, 300}, {60, 45, 450}, {60, 60, 600},
      {120, 24, 240}, {24, 30, 240}, {30, 1, 10},
  };
  for (const auto& c : cases) {
    for (auto jitter : {0ns, std::chrono::nanoseconds(2ms)}) {
      const int kept = keptOver(10, c.capture, c.target, jitter);
      EXPECT_NEAR(kept, c.keptPerTenSeconds, 1)
          << c.target << " fps over " << c.capture << " fps, jitter " << jitter.count() << " ns";
    }
  }
}

TEST(FramePacer, APauseGivesOneFrameAndNoBurstAndTimeGoingBackRestarts) {
  FramePacer pacer;
  const std::int64_t interval = 1'000'000'000 / 30;
  EXPECT_TRUE(pacer.admit(0, 24));
  // 5 s without frames, then a 30 fps capture again at a 24 fps target: the
  // first comes through at once, and the pause is worth at most one frame
  // more over the next second.
  std::int64_t at = 5'000'000'000;
  EXPECT_TRUE(pacer.admit(at, 24));
  int kept = 0;
  for (int frame = 0; frame < 30; ++frame) kept += pacer.admit(at += interval, 24) ? 1 : 0;
  EXPECT_GE(kept, 23);
  EXPECT_LE(kept, 25);
  // A timestamp from before the last one (a restarted capture) is kept and counts afresh.
  EXPECT_TRUE(pacer.admit(1'000, 24));
  EXPECT_FALSE(pacer.admit(1'000 + interval / 2, 24));
  pacer.reset();
  EXPECT_TRUE(pacer.admit(1'000 + interval / 2 + 1, 24));
}

}  // namespace
}  // namespace tessaran
