// canvas.h: a BGRA pixel canvas with the few drawing operations the device's
// home screen needs, and a 5×7 bitmap font (upper-case, digits, punctuation).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessaran::device {

struct Color {
  std::uint8_t r, g, b;
};

class Canvas {
 public:
  void resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

  void fill(Color color);
  void fillRect(int x, int y, int width, int height, Color color);
  void fillRoundedRect(int x, int y, int width, int height, int radius, Color color);
  void ring(int centerX, int centerY, int radius, int thickness, Color color);
  void line(int x0, int y0, int x1, int y1, int thickness, Color color);
  // Draws text with each font pixel `size` canvas pixels wide; returns the width drawn.
  int text(int x, int y, std::string_view text, int size, Color color);
  static int textWidth(std::string_view text, int size) { return static_cast<int>(text.size()) * 6 * size; }

 private:
  void put(int x, int y, Color color) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    auto* pixel = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
    pixel[0] = color.b;
    pixel[1] = color.g;
    pixel[2] = color.r;
    pixel[3] = 0xFF;
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace tessaran::device
