// i420_buffer.h: the planar 4:2:0 image the software encoders take, filled
// from a BGRA or NV12 PixelBuffer by libyuv.
//
// One buffer is kept per encoder and refilled for every frame, so a steady
// stream allocates nothing. 4:2:0 needs even sides: an odd side loses its last
// row or column.
//
//   I420Buffer input;
//   if (!input.assign(*frame.buffer)) return -1;   // smaller than 2 × 2
//   encode(input.dataY(), input.strideY(), ...);
#pragma once

#include <cstdint>
#include <vector>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

class I420Buffer {
 public:
  // false (contents unchanged) when a cropped side would be 0.
  bool assign(const PixelBuffer& source);
  // Resizes without filling; false when a side is below 2.
  bool resize(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int strideY() const { return width_; }
  int strideUV() const { return width_ / 2; }
  std::uint8_t* dataY() { return storage_.data(); }
  std::uint8_t* dataU() { return storage_.data() + static_cast<std::size_t>(width_) * height_; }
  std::uint8_t* dataV() { return dataU() + static_cast<std::size_t>(width_ / 2) * (height_ / 2); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> storage_;
};

}  // namespace tessaran
