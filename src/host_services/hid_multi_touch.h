// hid_multi_touch.h: normalised command positions to HID screen coordinates,
// and a batch of finger events to one composite touch event.
//
// Commands carry positions as fractions (0...1) of the simulator's screen;
// HID events take points: the screen size the HID object reports divided by
// its scale. A multi-touch batch becomes a list of down/up steps; a finger's
// move is filled with evenly spaced points (at most 16) so that a fast move
// still arrives as a continuous drag. The caller keeps each finger's last
// position between batches (per simulator) and hands it in.
//
// Pure functions over values; call them from any thread. Callers decline
// commands with non-finite coordinates before they get here (isFinite).
//
//   hid::Screen screen{.width = 1179, .height = 2556, .scale = 3};
//   hid::convertPoint({0.5, 0.5}, screen);   // {196.5, 426}
//   auto steps = hid::translateTouches(events, fingers, screen.pointWidth(), screen.pointHeight());
//   auto event = hid::compositeEvent(steps, screen);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "models/input_payloads.h"

namespace tessaran::sim {
class FBSimulatorHIDEvent;
}

namespace tessaran::hid {

// The frameworks' default distance, in points, between the intermediate
// points of a swipe (DEFAULT_SWIPE_DELTA).
double defaultSwipeDelta();

// A normalised position.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A position in HID screen coordinates (points).
struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// A session's main screen: its size as the HID object reports it, and its scale.
struct Screen {
  double width = 0;
  double height = 0;
  float scale = 0;

  // The scale when above 1, else 1: a scale of 0 or 1 leaves the size as it is.
  double divisor() const { return scale > 1 ? static_cast<double>(scale) : 1.0; }
  double pointWidth() const { return width / divisor(); }
  double pointHeight() const { return height / divisor(); }
};

// The frameworks' touch directions; only down and up are used.
enum class FBSimulatorHIDDirection : unsigned { down = 1, up = 2 };

struct MultiTouchStep {
  FBSimulatorHIDDirection direction = FBSimulatorHIDDirection::down;
  Point point;
  bool operator==(const MultiTouchStep&) const = default;
};

// The last known position of each finger on one simulator, by touch id.
using FingerPoints = std::map<std::int64_t, Point>;

// The most intermediate points one move is filled with.
inline constexpr int kMaxMoveSteps = 16;

// Clamps each coordinate into 0...1, then scales it to the screen in points.
ScreenPoint convertPoint(Point point, const Screen& screen);

// Down steps from `from` (not repeated) to `to` (the last step, exactly),
// evenly spaced about `delta` points apart on a `width` × `height` screen:
// between 1 and 16 of them. A distance too large to count (or a zero delta)
// gives the most steps, never an undefined count.
std::vector<MultiTouchStep> interpolateMove(Point from, Point to, double width, double height,
                                            double delta = defaultSwipeDelta());

// The steps of a batch, in event order; updates `fingers`: began and moved set
// a finger's point (as received, unclamped), ended and cancelled remove it,
// stationary does nothing.
std::vector<MultiTouchStep> translateTouches(const std::vector<TouchEvent>& events, FingerPoints& fingers,
                                             double width, double height, double delta = defaultSwipeDelta());

// One event made of a touch down or up per step, in order, at the converted points.
std::shared_ptr<sim::FBSimulatorHIDEvent> compositeEvent(const std::vector<MultiTouchStep>& steps,
                                                         const Screen& screen);

// Whether every coordinate of the batch is a finite number.
bool isFinite(const std::vector<TouchEvent>& events);

}  // namespace tessaran::hid
