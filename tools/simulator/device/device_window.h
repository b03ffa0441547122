// device_window.h: the device's X11 window, repainted from its screen.
//
// Shown only when DISPLAY names a display. The window is the device's size in
// points (the screen scaled down by its scale); its title carries the device
// name and runtime and its WM_CLASS class is "com.apple.iphonesimulator", the
// owner the host's window matching looks for. Its frame on the root window is
// kept in window.json in the device folder, so simctl can map window
// coordinates to points. Clicks with the first button become taps.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/canvas.h"

namespace tessaran::device {

class DeviceWindow {
 public:
  static constexpr const char* kWindowClass = "com.apple.iphonesimulator";

  // nullptr when the display cannot be reached.
  static std::unique_ptr<DeviceWindow> open(const std::filesystem::path& folder, const std::string& title);
  virtual ~DeviceWindow() = default;

  virtual int descriptor() const = 0;
  // Handles pending X events; returns the taps (in points) that clicks made.
  virtual std::vector<std::pair<double, double>> handleEvents(double widthPoints, double heightPoints) = 0;
  // Shows the canvas at the given size in points.
  virtual void show(const Canvas& canvas, double widthPoints, double heightPoints) = 0;
};

}  // namespace tessaran::device
