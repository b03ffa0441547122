/*
 * Takes a window's current size, grabs it at that size into a pooled buffer and box-scales the
 * result into a separate buffer, giving null as soon as a step fails.
 */
#include "host_core/window_screenshot.h"

#include "host_core/host_window_capture_session.h"
#include "platform/imaging/pixel_operations.h"
#include "platform/x11/x11_display.h"

namespace tessaran {

std::shared_ptr<PixelBuffer> grabWindowImage(X11Display& display, std::uint32_t windowID,
                                             std::optional<std::int64_t> maxDimension) {
  auto frame = display.frame(windowID);
  if (!frame) return nullptr;
  auto pool = PixelBufferPool::create({frame->width, frame->height}, PixelFormat::bgra, 1);
  if (!pool) return nullptr;
  auto image = display.grab(windowID, *pool);
  if (!image) return nullptr;
  // Only the bounds are filled in, from the frame just read; with the scale of 1.0 the size rule
  // works on those numbers as they are.
  WindowInfo window{.bounds = {.width = static_cast<double>(frame->width), .height = static_cast<double>(frame->height)}};
  auto scaled = PixelBuffer::create(screenshotPixelSize(window, 1.0, maxDimension), PixelFormat::bgra);
  if (!scaled || !scaleBox(*image, *scaled)) return nullptr;
  return scaled;
}

std::shared_ptr<PixelBuffer> grabWindowImage(const std::string& displayName, std::uint32_t windowID,
                                             std::optional<std::int64_t> maxDimension) {
  // This connection belongs to the call alone and must outlive the grab, which borrows it by
  // reference.
  auto display = X11Display::connect(displayName);
  if (!display) return nullptr;
  return grabWindowImage(*display, windowID, maxDimension);
}

}  // namespace tessaran
