// screen_capture_window_source.h: the windows on screen, for the inventory's
// window matching (SimulatorWindowMatcher).
//
// Each window is listed as a WindowInfo: its X id, title (_NET_WM_NAME, else
// WM_NAME), owner (WM_CLASS's class: the stand-in simulator's windows carry
// "com.apple.iphonesimulator"), frame on the root window in pixels (scale 1)
// and whether it is viewable. Without screen-capture access the list is
// empty; a display that fails after access was granted fails the call.
//
//   ScreenCaptureWindowSource source(blocking);
//   std::vector<WindowInfo> windows = co_await source.fetchWindows();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <vector>

#include "host_core/screen_capture_access_gate.h"
#include "models/simulator_window_matcher.h"

namespace tessaran {

class ScreenCaptureWindowSource {
 public:
  explicit ScreenCaptureWindowSource(asio::any_io_executor blocking,
                                     ScreenCaptureDisplay display = ScreenCaptureDisplay::fromEnvironment());

  // Runs listWindows() on the blocking executor.
  asio::awaitable<std::vector<WindowInfo>> fetchWindows() const;
  // Blocks; throws std::runtime_error when the display cannot be read.
  std::vector<WindowInfo> listWindows() const;

 private:
  asio::any_io_executor blocking_;
  ScreenCaptureDisplay display_;
};

}  // namespace tessaran
