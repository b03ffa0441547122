// pixel_operations.h: copying, cropping, scaling and converting pixel buffers
// (libyuv underneath).
//
// Each operation writes into a buffer the caller provides (usually from a
// pool), so a steady stream allocates nothing. They answer false, writing
// nothing, when the formats or sizes do not fit together.
//
//   auto out = pool->makeBuffer();                          // 590 × 1280 BGRA
//   if (out && scaleBox(frame, *out)) deliver(std::move(out));
#pragma once

#include <cstdint>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

// Copies the region of `source` at (x, y) with `destination`'s size (same
// format). For NV12 the origin must be even.
bool copyRegion(const PixelBuffer& source, int x, int y, PixelBuffer& destination);

// Scales all of `source` to `destination`'s size with a box filter (same
// format). A BGRA shrink is an area average: each destination pixel is the
// mean of the source area it covers, within a level or two, so one-pixel
// detail shrinks without aliasing.
bool scaleBox(const PixelBuffer& source, PixelBuffer& destination);
// The same from raw BGRA rows (a grabbed image, a mapped surface).
bool scaleBox(const std::uint8_t* bgra, int bytesPerRow, int width, int height, PixelBuffer& destination);

// BGRA to NV12 video range (BT.601). NV12 sides are even: an odd BGRA side
// loses its last row or column.
bool convertToNV12(const PixelBuffer& bgra, PixelBuffer& nv12);

// NV12 video range (BT.601) to opaque BGRA of the same size.
bool convertToBGRA(const PixelBuffer& nv12, PixelBuffer& bgra);

// Multiplies colour by alpha (straight alpha to premultiplied), in place.
// False, changing nothing, when `bgra` is not BGRA or libyuv cannot be opened.
bool premultiplyAlpha(PixelBuffer& bgra);
// Sets every alpha to 0xFF, in place (images of windows carry no alpha).
void setOpaque(std::uint8_t* bgra, int bytesPerRow, int width, int height);

}  // namespace tessaran
