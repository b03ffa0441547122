// host_pixel_buffer_cropper.h: cutting frames down to the simulated screen's
// aspect ratio, and turning images into frames.
//
// A stream may carry the width-to-height ratio of the simulated screen; a
// window or a screenshot often shows more (a frame, a bezel, a title bar).
// contentCropRect() decides whether and where to cut: the centred region with
// that ratio, oriented like the frame. HostPixelBufferCropper applies it.
// makePixelBuffer() turns an image (a window grab, a decoded screenshot: BGRA
// buffers) into a new BGRA frame, optionally scaled down first, and
// downscaledImage() is the scaling rule it shares with the thumbnails.
//
//   HostPixelBufferCropper cropper;                       // one per frame source
//   PixelBufferRef shown = cropper.crop(frame, 0.4613).value_or(frame);
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

struct ContentCropRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ContentCropRect&) const = default;
};

// The centred region of a width × height frame with the given ratio; nothing
// when the frame is to be used whole. The cut side is even and at least 2.
std::optional<ContentCropRect> contentCropRect(std::int64_t width, std::int64_t height,
                                               std::optional<double> contentAspectRatio);

enum class HostPixelBufferConversionErrorCase { pixelBufferCreationFailed };

struct HostPixelBufferConversionError : std::exception {
  HostPixelBufferConversionErrorCase errorCase = HostPixelBufferConversionErrorCase::pixelBufferCreationFailed;
  const char* what() const noexcept override { return "The pixel buffer could not be created."; }
  bool operator==(const HostPixelBufferConversionError& other) const { return errorCase == other.errorCase; }
};

// Not thread-safe: each frame source keeps its own and uses it from one thread
// at a time. Output buffers come from a pool per crop size, so a steady stream
// allocates nothing; at most `maxOutstanding` of its outputs live at once.
class HostPixelBufferCropper {
 public:
  explicit HostPixelBufferCropper(std::size_t maxOutstanding = 8) : maxOutstanding_(maxOutstanding) {}

  // The very same buffer when no crop is needed; a new buffer of the crop's
  // size otherwise; nothing when that buffer cannot be had (the caller then
  // uses the frame uncropped). An NV12 frame's cut starts on an even pixel.
  std::optional<PixelBufferRef> crop(const PixelBufferRef& buffer, std::optional<double> contentAspectRatio);

 private:
  std::size_t maxOutstanding_;
  std::shared_ptr<PixelBufferPool> pool_;
};

// A new BGRA frame showing `image` (BGRA), scaled down first so that its
// longer side is at most `maxDimension` when that is given. Fails with
// HostPixelBufferConversionError when the frame cannot be created.
std::shared_ptr<PixelBuffer> makePixelBuffer(const PixelBufferRef& image, std::optional<std::int64_t> maxDimension);

// `image` itself when its longer side is at most `maxPixelSize` (or that is
// absent or not positive), else a box-filtered copy whose longer side is the
// maximum (sides truncated, at least 1). When the copy cannot be made, `image`.
PixelBufferRef downscaledImage(const PixelBufferRef& image, std::optional<double> maxPixelSize);

}  // namespace tessaran
