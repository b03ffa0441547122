/*
 * Checks the path from touch input to simulator request. A batch of finger events is translated
 * into down and up steps against a map of last known finger positions, moves are filled in with
 * intermediate steps, and the finished steps are serialised as one JSON touch request. Coordinates
 * stay normalised and unclamped until that last stage, where they are clamped to 0..1 and scaled
 * to screen points. The finger map is the state carried from batch to batch, and translateTouches
 * updates it in place.
 */
#include "host_services/hid_multi_touch.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "base/json/json_reader.h"
#include "simulator_bridge/simulator_framework.h"

namespace tessaran::hid {

// Found by argument-dependent lookup, so it lives beside the type.
void PrintTo(const MultiTouchStep& step, std::ostream* out) {
  *out << (step.direction == FBSimulatorHIDDirection::down ? "down" : "up") << "(" << step.point.x << ", "
       << step.point.y << ")";
}

namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

MultiTouchStep down(double x, double y) { return {FBSimulatorHIDDirection::down, {x, y}}; }
MultiTouchStep up(double x, double y) { return {FBSimulatorHIDDirection::up, {x, y}}; }

TouchEvent touch(std::int64_t id, TouchEvent::Phase phase, double x, double y) {
  return TouchEvent{.id = id, .phase = phase, .x = x, .y = y};
}

// A pixel size is divided by the scale only when the scale is above 1, so 0 cannot divide by zero
// and 0.5 cannot enlarge the screen. For 240 × 480 at scale 2 the screen is 120 × 240 points, and
// (0.5, 0.25) lands on (60, 60).
TEST(HIDPointConversion, ClampsThenScalesToPoints) {
  struct Case {
    const char* name;
    Screen screen;
    Point point;
    ScreenPoint expected;
  } cases[] = {
      {"scale 3 divides the size", {1179, 2556, 3}, {0.5, 0.5}, {196.5, 426}},
      {"scale 1 keeps the size", {1179, 2556, 1}, {0.5, 0.5}, {589.5, 1278}},
      {"scale 0 keeps the size", {1179, 2556, 0}, {0.5, 0.5}, {589.5, 1278}},
      {"scale 0.5 keeps the size", {100, 200, 0.5f}, {1, 1}, {100, 200}},
      {"test phone", {240, 480, 2}, {0.5, 0.25}, {60, 60}},
      {"beyond the edges", {240, 480, 2}, {1.3, -0.2}, {120, 0}},
      {"exactly 0 and 1", {240, 480, 2}, {0, 1}, {0, 240}},
      {"infinite clamps", {240, 480, 2}, {kInfinity, -kInfinity}, {120, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(convertPoint(c.point, c.screen), c.expected) << c.name;
}

TEST(HIDMoveInterpolation, FillsAMoveWithEvenlySpacedDownSteps) {
  const double delta = defaultSwipeDelta();
  // The step counts below are worked out for a delta of 10 points, so another default stops the
  // test here.
  ASSERT_EQ(delta, 10.0);
  // A 100 × 100 point screen: a normalised distance of 0.1 is one delta.
  EXPECT_THAT(interpolateMove({0, 0}, {0.25, 0}, 100, 100),
              ElementsAre(down(0.25 / 3, 0), down(0.25 * 2 / 3, 0), down(0.25, 0)))
      << "2.5 deltas give three steps";
  // A move always yields at least one step, even over no distance. The start point is never
  // emitted as a step of its own.
  EXPECT_THAT(interpolateMove({0.3, 0.3}, {0.3, 0.3}, 100, 100), ElementsAre(down(0.3, 0.3))) << "no move";
  EXPECT_THAT(interpolateMove({0.3, 0.3}, {0.35, 0.3}, 100, 100), ElementsAre(down(0.35, 0.3))) << "under a delta";
  EXPECT_THAT(interpolateMove({0, 0.5}, {0.1, 0.5}, 100, 100), ElementsAre(down(0.1, 0.5))) << "exactly one delta";

  // 10 × 100 points is 1000 points, or 100 deltas, which the cap cuts down to kMaxMoveSteps wider
  // steps.
  auto long_ = interpolateMove({0, 0}, {10, 0}, 100, 100);  // 100 deltas
  ASSERT_THAT(long_, SizeIs(kMaxMoveSteps));
  // Counting starts at 1 because the start point is no step: with 16 steps the first lies at 10 ×
  // 1 / 16 = 0.625.
  for (int j = 1; j <= kMaxMoveSteps; ++j) EXPECT_DOUBLE_EQ(long_[j - 1].point.x, 10.0 * j / kMaxMoveSteps);
  EXPECT_EQ(long_.back(), down(10, 0)) << "the last step lands exactly on the target";

  // An odd fraction still ends exactly on the target, not a rounding away from it.
  auto odd = interpolateMove({0.1, 0.7}, {0.83, 0.19}, 1179, 2556);
  EXPECT_EQ(odd.back(), down(0.83, 0.19));
}

TEST(HIDMoveInterpolation, CountsThatAreNoIntegerAreLimitedFirst) {
  // The distance overflows to infinity; the count is limited to 16 before it
  // becomes an integer (the sanitizer would flag the conversion otherwise).
  auto huge = interpolateMove({-1e308, 0}, {1e308, 0}, 1179, 2556);
  ASSERT_THAT(huge, SizeIs(kMaxMoveSteps));
  EXPECT_EQ(huge.back(), down(1e308, 0));
  // Arithmetic on an infinite distance can produce NaN, for instance infinity times zero. No step
  // may carry one, while the values between start and target are otherwise left open.
  for (const auto& step : huge) EXPECT_FALSE(std::isnan(step.point.x));
  // 50 points over a delta of 0 is an infinite count, which is limited to the maximum.
  EXPECT_THAT(interpolateMove({0, 0}, {0.5, 0}, 100, 100, 0), SizeIs(kMaxMoveSteps)) << "zero delta";
  // 0 / 0 is NaN, not infinity, and has to end as the single step that a move over no distance
  // gets.
  EXPECT_THAT(interpolateMove({0.5, 0}, {0.5, 0}, 100, 100, 0), ElementsAre(down(0.5, 0))) << "zero by zero";
}

TEST(HIDTouchTranslation, TurnsABatchIntoStepsAndTracksFingers) {
  using Phase = TouchEvent::Phase;
  // The screen is 100 × 100 points in each case, so a move of 0.1 is one delta and gives a single
  // step. A stationary event gives no step, and its coordinates do not replace the stored point.
  struct Case {
    const char* name;
    FingerPoints before;
    std::vector<TouchEvent> events;
    std::vector<MultiTouchStep> steps;
    FingerPoints after;
  } cases[] = {
      {"began, moved, ended", {},
       {touch(1, Phase::began, 0.1, 0.1), touch(1, Phase::moved, 0.15, 0.1), touch(1, Phase::ended, 0.15, 0.1)},
       {down(0.1, 0.1), down(0.15, 0.1), up(0.15, 0.1)}, {}},
      {"a first event that moves starts tracking", {}, {touch(7, Phase::moved, 0.4, 0.6)}, {down(0.4, 0.6)},
       {{7, {0.4, 0.6}}}},
      {"ended for a finger never seen", {{2, {0.5, 0.5}}}, {touch(9, Phase::ended, 0.2, 0.3)}, {up(0.2, 0.3)},
       {{2, {0.5, 0.5}}}},
      {"cancelled ends a finger", {{2, {0.5, 0.5}}}, {touch(2, Phase::cancelled, 0.5, 0.5)}, {up(0.5, 0.5)}, {}},
      {"only stationary", {{2, {0.5, 0.5}}}, {touch(2, Phase::stationary, 0.9, 0.9)}, {}, {{2, {0.5, 0.5}}}},
      {"two fingers keep their own points, in event order", {{1, {0, 0}}, {2, {1, 1}}},
       {touch(2, Phase::moved, 0.95, 1), touch(1, Phase::moved, 0.05, 0)}, {down(0.95, 1), down(0.05, 0)},
       {{1, {0.05, 0}}, {2, {0.95, 1}}}},
      {"points are kept as received, unclamped", {}, {touch(3, Phase::began, 1.3, -0.2)}, {down(1.3, -0.2)},
       {{3, {1.3, -0.2}}}},
      {"a move interpolates from an unclamped point", {{3, {1.3, -0.2}}}, {touch(3, Phase::moved, 1.3, 0.05)},
       {down(1.3, -0.2 + 0.25 / 3), down(1.3, -0.2 + 0.25 * 2 / 3), down(1.3, 0.05)}, {{3, {1.3, 0.05}}}},
  };
  for (auto& c : cases) {
    // translateTouches changes the map it is given, so it works on a copy of the starting state.
    FingerPoints fingers = c.before;
    auto steps = translateTouches(c.events, fingers, 100, 100);
    // The loop below indexes both lists by the same i, so unequal lengths must stop the test
    // first.
    ASSERT_EQ(steps.size(), c.steps.size()) << c.name;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].direction, c.steps[i].direction) << c.name << " step " << i;
      // Interpolated values such as -0.2 + 0.25 / 3 may differ in their last bits, hence the
      // tolerant comparison.
      EXPECT_DOUBLE_EQ(steps[i].point.x, c.steps[i].point.x) << c.name << " step " << i;
      EXPECT_DOUBLE_EQ(steps[i].point.y, c.steps[i].point.y) << c.name << " step " << i;
    }
    EXPECT_EQ(fingers, c.after) << c.name;
  }
}

TEST(HIDCompositeEvent, OneTouchSequenceAtTheConvertedPoints) {
  const Screen testPhone{240, 480, 2};
  auto event = compositeEvent({down(1.3, -0.2), down(0.5, 0.25), up(0.5, 0.25)}, testPhone);
  // Three steps must share one request, so that the simulator receives the sequence as a whole.
  ASSERT_THAT(event->requests(), SizeIs(1));
  auto request = json::parse(event->requests().front());
  EXPECT_EQ(request["type"], "touch");
  const auto& steps = request["events"];
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["phase"], "down");
  EXPECT_EQ(steps[0]["x"], 120.0);  // (1.3, -0.2) goes to (W, 0)
  EXPECT_EQ(steps[0]["y"], 0.0);
  EXPECT_EQ(steps[1]["x"], 60.0);
  EXPECT_EQ(steps[1]["y"], 60.0);
  EXPECT_EQ(steps[2]["phase"], "up");
}

TEST(HIDTouchTranslation, FiniteCoordinatesOnly) {
  using Phase = TouchEvent::Phase;
  // Finite is not the same as in range: -5 and 1e308 pass, as clamping comes later.
  EXPECT_TRUE(isFinite({touch(1, Phase::began, 0, 1), touch(2, Phase::moved, -5, 1e308)}));
  // One bad event fails the whole batch, even a stationary one that would never become a step.
  EXPECT_FALSE(isFinite({touch(1, Phase::began, 0, 1), touch(2, Phase::stationary, std::nan(""), 0)}));
  EXPECT_FALSE(isFinite({touch(1, Phase::ended, 0, -kInfinity)}));
}

}  // namespace
}  // namespace tessaran::hid
