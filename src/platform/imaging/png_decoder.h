// png_decoder.h: PNG files (simctl screenshots) into premultiplied BGRA buffers.
//
// The image's size is read from its header and checked against
// PixelBuffer::kMaxSide before any pixel memory is taken, so a hostile header
// cannot make the host allocate gigabytes.
//
//   PngDecoding decoded = decodePng(bytes);
//   if (decoded.failure) ...; else use(decoded.image);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

struct PngDecoding {
  enum class Failure {
    undecodable,       // empty, truncated, not a PNG, or a side over the limit
    allocationFailed,  // the pixels' memory could not be had
  };
  std::shared_ptr<PixelBuffer> image;  // present exactly when `failure` is absent
  std::optional<Failure> failure;
};

PngDecoding decodePng(std::span<const std::uint8_t> data);

}  // namespace tessaran
