// window_screenshot.h: one still of a window, scaled by the window size rule.
//
// The size rule is applied to the window as it is at the grab, so a window
// that was resized or rotated since it was listed is followed. Blocks (X
// requests): call it on the blocking executor.
//
//   std::shared_ptr<PixelBuffer> image = grabWindowImage(*display, windowID, 1080);   // nullptr: failed
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

class X11Display;

// BGRA, opaque; nullptr when the window is gone or a buffer cannot be had.
std::shared_ptr<PixelBuffer> grabWindowImage(X11Display& display, std::uint32_t windowID,
                                             std::optional<std::int64_t> maxDimension);
// The same over a connection of its own to `displayName` ("" : DISPLAY).
std::shared_ptr<PixelBuffer> grabWindowImage(const std::string& displayName, std::uint32_t windowID,
                                             std::optional<std::int64_t> maxDimension);

}  // namespace tessaran
