// window_source.h: where the inventory reads the windows on screen.
//
// A window source lists every on-screen window (not only simulator windows),
// in the system's order, behind the screen-capture access gate: when screen
// capture is not allowed it gives an empty list, which is no failure. The
// host's default source, CaptureNotAllowedWindowSource, is that case until a
// display's window list is wired in. Implementations are safe to call from
// any executor and never block the caller's thread.
//
//   auto windows = co_await source->fetchWindows();
#pragma once

#include <asio/awaitable.hpp>
#include <vector>

#include "models/simulator_window_matcher.h"

namespace tessaran {

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // Throws when the windows cannot be read.
  virtual asio::awaitable<std::vector<WindowInfo>> fetchWindows() = 0;
};

class CaptureNotAllowedWindowSource final : public WindowSource {
 public:
  asio::awaitable<std::vector<WindowInfo>> fetchWindows() override { co_return std::vector<WindowInfo>{}; }
};

}  // namespace tessaran
