// jpeg_codec.h: BGRA frames to JPEG and back (libturbojpeg), and a JPEG's size.
//
// Encoding uses 4:2:0 chroma subsampling. Each thread keeps its own
// turbojpeg handle (made on first use, freed when the thread ends), so any
// number of threads may encode at once without a lock.
//
//   std::optional<std::vector<std::uint8_t>> jpeg = encodeJPEG(frame, 88);   // nothing: not encoded
//   std::optional<PixelDimensions> size = jpegDimensions(*jpeg);
//   std::shared_ptr<PixelBuffer> shown = decodeJPEG(*jpeg, {284, 618});   // 496 × 1080 decodes whole
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

// `quality` 1…100 (clamped). Nothing when the buffer is not BGRA or the
// encoder fails.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const PixelBuffer& bgra, int quality);

// The width and height in a JPEG's header; nothing when it cannot be read.
std::optional<PixelDimensions> jpegDimensions(std::span<const std::uint8_t> jpeg);

// A JPEG as BGRA (opaque), shrunk while it decodes by the largest of a half,
// a quarter and an eighth that still fills `box` (the decoder's fast
// reductions; none when the image fits the box or no box is given); null
// when it cannot be decoded.
std::shared_ptr<PixelBuffer> decodeJPEG(std::span<const std::uint8_t> jpeg, std::optional<PixelDimensions> box = {});

}  // namespace tessaran
