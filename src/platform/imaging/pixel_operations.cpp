#include "platform/imaging/pixel_operations.h"

#include <libyuv.h>

#include <cstring>

namespace tessaran {

bool copyRegion(const PixelBuffer& source, int x, int y, PixelBuffer& destination) {
  if (source.format() != destination.format() || x < 0 || y < 0 || x + destination.width() > source.width() ||
      y + destination.height() > source.height())
    return false;
  if (source.format() == PixelFormat::bgra) {
    const std::uint8_t* origin = source.plane(0) + static_cast<std::size_t>(y) * source.bytesPerRow(0) + x * 4;
    return libyuv::ARGBCopy(origin, source.bytesPerRow(0), destination.plane(0), destination.bytesPerRow(0),
                            destination.width(), destination.height()) == 0;
  }
  if (x % 2 != 0 || y % 2 != 0) return false;
  const std::uint8_t* luma = source.plane(0) + static_cast<std::size_t>(y) * source.bytesPerRow(0) + x;
  const std::uint8_t* chroma = source.plane(1) + static_cast<std::size_t>(y / 2) * source.bytesPerRow(1) + x;
  return libyuv::NV12Copy(luma, source.bytesPerRow(0), chroma, source.bytesPerRow(1), destination.plane(0),
                          destination.bytesPerRow(0), destination.plane(1), destination.bytesPerRow(1),
                          destination.width(), destination.height()) == 0;
}

bool scaleBox(const std::uint8_t* bgra, int bytesPerRow, int width, int height, PixelBuffer& destination) {
  if (destination.format() != PixelFormat::bgra || width < 1 || height < 1) return false;
  if (width == destination.width() && height == destination.height())
    return libyuv::ARGBCopy(bgra, bytesPerRow, destination.plane(0), destination.bytesPerRow(0), width, height) == 0;
  return libyuv::ARGBScale(bgra, bytesPerRow, width, height, destination.plane(0), destination.bytesPerRow(0),
                           destination.width(), destination.height(), libyuv::kFilterBox) == 0;
}

bool scaleBox(const PixelBuffer& source, PixelBuffer& destination) {
  if (source.format() != destination.format()) return false;
  if (source.format() == PixelFormat::bgra)
    return scaleBox(source.plane(0), source.bytesPerRow(0), source.width(), source.height(), destination);
  return libyuv::NV12Scale(source.plane(0), source.bytesPerRow(0), source.plane(1), source.bytesPerRow(1),
                           source.width(), source.height(), destination.plane(0), destination.bytesPerRow(0),
                           destination.plane(1), destination.bytesPerRow(1), destination.width(),
                           destination.height(), libyuv::kFilterBox) == 0;
}

bool convertToNV12(const PixelBuffer& bgra, PixelBuffer& nv12) {
  if (bgra.format() != PixelFormat::bgra || nv12.format() != PixelFormat::nv12VideoRange ||
      bgra.width() < nv12.width() || bgra.height() < nv12.height() || bgra.width() > nv12.width() + 1 ||
      bgra.height() > nv12.height() + 1)
    return false;
  return libyuv::ARGBToNV12(bgra.plane(0), bgra.bytesPerRow(0), nv12.plane(0), nv12.bytesPerRow(0), nv12.plane(1),
                            nv12.bytesPerRow(1), nv12.width(), nv12.height()) == 0;
}

bool convertToBGRA(const PixelBuffer& nv12, PixelBuffer& bgra) {
  if (nv12.format() != PixelFormat::nv12VideoRange || bgra.format() != PixelFormat::bgra ||
      nv12.dimensions() != bgra.dimensions())
    return false;
  return libyuv::NV12ToARGB(nv12.plane(0), nv12.bytesPerRow(0), nv12.plane(1), nv12.bytesPerRow(1), bgra.plane(0),
                            bgra.bytesPerRow(0), bgra.width(), bgra.height()) == 0;
}

void premultiplyAlpha(PixelBuffer& bgra) {
  if (bgra.format() != PixelFormat::bgra) return;
  libyuv::ARGBAttenuate(bgra.plane(0), bgra.bytesPerRow(0), bgra.plane(0), bgra.bytesPerRow(0), bgra.width(),
                        bgra.height());
}

void setOpaque(std::uint8_t* bgra, int bytesPerRow, int width, int height) {
  for (int row = 0; row < height; ++row) {
    std::uint8_t* pixel = bgra + static_cast<std::size_t>(row) * bytesPerRow + 3;
    for (int column = 0; column < width; ++column, pixel += 4) *pixel = 0xFF;
  }
}

}  // namespace tessaran
