/*
 * Fills a planar 4:2:0 image from a BGRA or NV12 buffer through libyuv, with Y, U and V back to
 * back in one allocation.
 */
#include "webrtc/i420_buffer.h"

#include "platform/imaging/imaging_libraries.h"

namespace tessaran {

bool I420Buffer::resize(int width, int height) {
  if (width < 2 || height < 2) return false;
  // Clears the lowest bit: 641 becomes 640.
  width_ = width & ~1;
  height_ = height & ~1;
  // At 640 × 480, 307200 bytes of Y and 76800 each of U and V.
  storage_.resize(static_cast<std::size_t>(width_) * height_ * 3 / 2);
  return true;
}

bool I420Buffer::assign(const PixelBuffer& source) {
  if (!resize(source.width(), source.height())) return false;
  // The new size is already in place if this or the conversion fails.
  const YuvLibrary* yuv = yuvLibrary();
  if (!yuv) return false;
  if (source.format() == PixelFormat::bgra) {
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    return yuv->ARGBToI420(source.plane(0), source.bytesPerRow(0), dataY(), strideY(), dataU(), strideUV(), dataV(),
                           strideUV(), width_, height_) == 0;
  }
  return yuv->NV12ToI420(source.plane(0), source.bytesPerRow(0), source.plane(1), source.bytesPerRow(1), dataY(),
                         strideY(), dataU(), strideUV(), dataV(), strideUV(), width_, height_) == 0;
}

}  // namespace tessaran
