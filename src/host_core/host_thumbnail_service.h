// host_thumbnail_service.h: still images of simulators' screens, as JPEG.
//
// A refresh takes its targets one at a time, in order: the simulator's
// framebuffer first and, when that fails and the target has a window, the
// window second. It returns UDID → JPEG for the targets it captured and
// never fails: every failure is logged (category "thumbnails") and counted
// in the finish line, which is a warning when anything failed.
//
// The service holds only its two capture operations (the live ones come
// from HostThumbnailCaptures; tests put in their own), the reading of a
// simulator's screen stamp, and the clock it times a refresh with. The encoding functions are what every thumbnail goes
// through: downscaledImage() to the maximum pixel size, then JPEG at
// quality 88, 4:2:0.
//
//   HostThumbnailService service{.captureSimulator = ..., .captureWindow = ...};
//   auto images = co_await service.captureThumbnails(targets, 1080.0, {});
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "models/simulator_info.h"
#include "models/simulator_target_summary.h"
#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

using JPEGData = std::vector<std::uint8_t>;

// What a simulator's screen shows, told without reading its pixels: the same
// stamp, the same picture. Made of the framebuffer's identity (a device that
// boots again has another) and its change counter, which moves with every
// frame the device finishes (a new size or orientation among them).
struct ScreenStamp {
  std::uint64_t framebuffer = 0;
  std::uint32_t seed = 0;
  bool operator==(const ScreenStamp&) const = default;
};

struct HostThumbnailService {
  using CaptureSimulator = std::function<asio::awaitable<JPEGData>(std::string udid, std::optional<double> maxPixelSize)>;
  using CaptureWindow =
      std::function<asio::awaitable<JPEGData>(std::uint32_t windowID, std::optional<double> maxPixelSize)>;

  // The simulator's screen stamp now; nothing when it cannot be told (then
  // only a capture says what the screen shows).
  using ReadScreenStamp = std::function<asio::awaitable<std::optional<ScreenStamp>>(std::string udid)>;

  CaptureSimulator captureSimulator;
  CaptureWindow captureWindow;
  // Absent: no screen is ever known unchanged.
  ReadScreenStamp screenStamp;
  ContinuousNow now = ContinuousClock::now;

  // The screen map is accepted and not consulted.
  asio::awaitable<std::map<std::string, JPEGData>> captureThumbnails(
      std::vector<SimulatorTargetSummary> targets, std::optional<double> maxPixelSize,
      std::map<std::string, SimulatorScreenInfo> screenInfoByUDID) const;

  // One target: framebuffer, then window. Nothing when both failed (logged).
  asio::awaitable<std::optional<JPEGData>> captureThumbnail(SimulatorTargetSummary target,
                                                            std::optional<double> maxPixelSize) const;

  // A captured frame (BGRA, or NV12 which is converted first) to JPEG.
  // Throws HostThumbnailError: captureFailed when the frame cannot be made
  // into an image, encodingFailed when the encoder gives no data. Any thread.
  static JPEGData encodeJPEG(const PixelBufferRef& pixelBuffer, std::optional<double> maxPixelSize);
  // A BGRA image to JPEG; throws HostThumbnailError(encodingFailed). Any thread.
  static JPEGData encodeImageJPEG(const PixelBufferRef& image, std::optional<double> maxPixelSize);

  static constexpr int kJPEGQuality = 88;
};

// How a capture failure reads in the log: HostThumbnailError in its
// qualified case form, any other error by its message.
std::string thumbnailErrorDescription(const std::exception_ptr& error);

}  // namespace tessaran
