/*
 * Decodes PNG bytes into a premultiplied BGRA buffer with libpng's simplified API: the header is
 * read and its size checked, then the pixels are decoded straight into a newly created buffer.
 */
#include "platform/imaging/png_decoder.h"

#include <cstring>

#include "platform/imaging/imaging_libraries.h"
#include "platform/imaging/pixel_operations.h"

namespace tessaran {

PngDecoding decodePng(std::span<const std::uint8_t> data) {
  PngDecoding result;
  // Each early return reports this unless it sets another failure; only a finished image clears
  // it.
  result.failure = PngDecoding::Failure::undecodable;
  const PngLibrary* png = pngLibrary();
  if (data.empty() || !png) return result;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png->image_begin_read_from_memory(&image, data.data(), data.size()) == 0) return result;
  PixelDimensions dimensions{image.width, image.height};
  if (!PixelBuffer::validDimensions(dimensions, PixelFormat::bgra)) {
    png->image_free(&image);
    return result;
  }
  // The header read filled in the file's own format; overwriting it makes libpng convert to BGRA.
  image.format = PNG_FORMAT_BGRA;
  auto buffer = PixelBuffer::create(dimensions, PixelFormat::bgra);
  if (!buffer) {
    png->image_free(&image);
    result.failure = PngDecoding::Failure::allocationFailed;
    return result;
  }
  if (png->image_finish_read(&image, nullptr, buffer->plane(0), buffer->bytesPerRow(0), nullptr) == 0) {
    png->image_free(&image);
    return result;
  }
  // No image_free here: a completed read has already released libpng's state.
  if (!premultiplyAlpha(*buffer)) return result;
  result.image = std::move(buffer);
  result.failure.reset();
  return result;
}

}  // namespace tessaran
