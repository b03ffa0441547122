/*
 * Turns a batch of finger events into the steps of one HID gesture. translateTouches walks the
 * events in order and keeps the caller's finger map up to date; a move by a finger found there
 * goes through interpolateMove, which fills the path with down steps. compositeEvent then maps the
 * steps to screen points and wraps them in one event. Positions stay normalised and unclamped
 * until convertPoint, so both the map and the interpolation work on the values as received.
 */
#include "host_services/hid_multi_touch.h"

#include <algorithm>
#include <cmath>

#include "simulator_bridge/simulator_framework.h"

namespace tessaran::hid {

namespace {

// A NaN fails both comparisons and comes back unchanged, so non-finite input has to be turned away
// earlier with isFinite.
double clampUnit(double value) {
  if (value <= 0) return 0;
  if (value > 1) return 1;
  return value;
}

// The number of steps for a distance, limited to 1...16 while it is still a
// double: an infinite or NaN quotient must never reach the integer conversion.
int stepCount(double distance, double delta) {
  // A distance of 95 with a delta of 10 gives 9.5, rounded up to 10 steps; 400 with the same delta
  // gives 40, cut to 16.
  const double steps = std::ceil(distance / delta);
  if (steps >= kMaxMoveSteps) return kMaxMoveSteps;
  if (steps >= 1) return static_cast<int>(steps);
  return 1;  // zero, negative or NaN
}

}  // namespace

double defaultSwipeDelta() { return sim::DEFAULT_SWIPE_DELTA; }

ScreenPoint convertPoint(Point point, const Screen& screen) {
  return ScreenPoint{screen.pointWidth() * clampUnit(point.x), screen.pointHeight() * clampUnit(point.y)};
}

std::vector<MultiTouchStep> interpolateMove(Point from, Point to, double width, double height, double delta) {
  // The fractions are scaled to the screen before the distance is taken, because `delta` is in
  // points: moving x from 0.25 to 0.5 on a width of 400 is 100 points.
  const double dx = (to.x - from.x) * width;
  const double dy = (to.y - from.y) * height;
  const int count = stepCount(std::sqrt(dx * dx + dy * dy), delta);
  std::vector<MultiTouchStep> steps;
  steps.reserve(static_cast<std::size_t>(count));
  for (int j = 1; j <= count; ++j) {
    // The last step copies `to` instead of computing it, so rounding can't leave the finger
    // slightly off its target.
    if (j == count) {
      steps.push_back({FBSimulatorHIDDirection::down, to});
      break;
    }
    const double t = static_cast<double>(j) / count;
    steps.push_back({FBSimulatorHIDDirection::down, {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}});
  }
  return steps;
}

std::vector<MultiTouchStep> translateTouches(const std::vector<TouchEvent>& events, FingerPoints& fingers,
                                             double width, double height, double delta) {
  std::vector<MultiTouchStep> steps;
  for (const auto& event : events) {
    const Point point{event.x, event.y};
    switch (event.phase) {
      case TouchEvent::Phase::began:
        steps.push_back({FBSimulatorHIDDirection::down, point});
        fingers[event.id] = point;
        break;
      case TouchEvent::Phase::moved: {
        if (auto last = fingers.find(event.id); last != fingers.end()) {
          auto move = interpolateMove(last->second, point, width, height, delta);
          steps.insert(steps.end(), move.begin(), move.end());
        } else {
          // Without a known starting point there is no path to fill, so the finger simply goes
          // down where it is now; the next move is interpolated from here.
          steps.push_back({FBSimulatorHIDDirection::down, point});
        }
        fingers[event.id] = point;
        break;
      }
      case TouchEvent::Phase::stationary:
        break;
      case TouchEvent::Phase::ended:
      case TouchEvent::Phase::cancelled:
        // The up step is sent even for a finger the map doesn't hold; erasing an absent id does
        // nothing.
        steps.push_back({FBSimulatorHIDDirection::up, point});
        fingers.erase(event.id);
        break;
    }
  }
  return steps;
}

std::shared_ptr<sim::FBSimulatorHIDEvent> compositeEvent(const std::vector<MultiTouchStep>& steps,
                                                         const Screen& screen) {
  std::vector<std::shared_ptr<sim::FBSimulatorHIDEvent>> events;
  events.reserve(steps.size());
  for (const auto& step : steps) {
    const auto at = convertPoint(step.point, screen);
    events.push_back(step.direction == FBSimulatorHIDDirection::down ? sim::FBSimulatorHIDEvent::touchDownAtX(at.x, at.y)
                                                                     : sim::FBSimulatorHIDEvent::touchUpAtX(at.x, at.y));
  }
  return sim::FBSimulatorHIDEvent::eventWithEvents(std::move(events));
}

bool isFinite(const std::vector<TouchEvent>& events) {
  return std::all_of(events.begin(), events.end(),
                     [](const TouchEvent& event) { return std::isfinite(event.x) && std::isfinite(event.y); });
}

}  // namespace tessaran::hid
