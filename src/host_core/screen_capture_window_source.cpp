/*
 * Lists a display's windows as WindowInfo values, on the blocking executor when called through
 * fetchWindows(). listWindows() asks the gate first, then reads through the display's connection;
 * a refusal gives an empty list, while a connection problem throws.
 */
#include "host_core/screen_capture_window_source.h"

#include <stdexcept>

#include "base/async/run_on.h"
#include "platform/x11/x11_display.h"

namespace tessaran {

ScreenCaptureWindowSource::ScreenCaptureWindowSource(asio::any_io_executor blocking, ScreenCaptureDisplay display)
    : blocking_(std::move(blocking)), display_(std::move(display)) {}

asio::awaitable<std::vector<WindowInfo>> ScreenCaptureWindowSource::fetchWindows() {
  // The task carries its own copy of the source, so it does not depend on this object's lifetime;
  // the copy shares the same gate and kept connection.
  auto body = [source = *this] { return source.listWindows(); };
  co_return co_await runOn(blocking_, std::move(body));
}

std::vector<WindowInfo> ScreenCaptureWindowSource::listWindows() const {
  if (!display_.gate->ensureAccess()) return {};
  std::string error;
  std::vector<WindowInfo> windows;
  bool failed = false;
  const bool reached = display_.withConnection(
      [&](X11Display& connection) {
        for (const auto& window : connection.listWindows()) {
          windows.push_back({.windowID = window.id,
                             .title = window.title,
                             .ownerBundleID = window.windowClass,
                             .bounds = {.x = static_cast<double>(window.frame.x),
                                        .y = static_cast<double>(window.frame.y),
                                        .width = static_cast<double>(window.frame.width),
                                        .height = static_cast<double>(window.frame.height)},
                             .isOnScreen = window.viewable});
        }
        // Noted inside the callback, where the connection is at hand. A list cut short by a lost
        // connection is then thrown away below, not returned as complete.
        failed = connection.failed();
      },
      &error);
  if (!reached) throw std::runtime_error(error);
  if (failed) throw std::runtime_error("the X display \"" + display_.name + "\" closed the connection");
  return windows;
}

}  // namespace tessaran
