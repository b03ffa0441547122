/*
 * Decides where a frame must be cut to match a content ratio, copies that region out, and scales
 * images down. contentCropRect() is pure arithmetic, and crop() applies its answer through a pool
 * that it keeps between calls. downscaledSize() is the one size rule behind both downscaledImage()
 * and makePixelBuffer(). They differ on failure: the first falls back to its input, the second
 * throws.
 */
#include "host_core/host_pixel_buffer_cropper.h"

#include <algorithm>
#include <cmath>

#include "platform/imaging/pixel_operations.h"

namespace tessaran {

std::optional<ContentCropRect> contentCropRect(std::int64_t width, std::int64_t height,
                                               std::optional<double> contentAspectRatio) {
  if (!contentAspectRatio || !std::isfinite(*contentAspectRatio) || *contentAspectRatio <= 0) return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  double ratio = *contentAspectRatio;
  double target = ratio;
  // The ratio follows the frame's orientation: 0.5 for a 2000 by 1000 frame becomes 2, while a
  // square frame takes the ratio as given.
  if ((width > height && ratio < 1) || (width < height && ratio > 1)) target = 1 / ratio;
  double source = static_cast<double>(width) / static_cast<double>(height);
  if (std::fabs(source - target) < 0.001) return std::nullopt;

  auto evenFloor = [](double value) {
    auto whole = static_cast<std::int64_t>(std::floor(value));
    return whole - whole % 2;
  };
  // The frame is too wide, so the full height stays. For 1000 by 1000 at 0.46, 460 columns are
  // kept from x = 270.
  if (target < source) {
    std::int64_t cut = evenFloor(target * static_cast<double>(height));
    if (cut < 2) {
      if (width <= 2) return std::nullopt;
      cut = 2;
    } else if (cut >= width) {
      return std::nullopt;
    }
    return ContentCropRect{static_cast<double>((width - cut) / 2), 0, static_cast<double>(cut),
                           static_cast<double>(height)};
  }
  // The frame is too tall, so the full width stays. For 1000 by 2400 at 0.5, 2000 rows are kept
  // from y = 200.
  std::int64_t cut = evenFloor(static_cast<double>(width) / target);
  if (cut < 2) {
    if (height <= 2) return std::nullopt;
    cut = 2;
  } else if (cut >= height) {
    return std::nullopt;
  }
  return ContentCropRect{0, static_cast<double>((height - cut) / 2), static_cast<double>(width),
                         static_cast<double>(cut)};
}

std::optional<PixelBufferRef> HostPixelBufferCropper::crop(const PixelBufferRef& buffer,
                                                           std::optional<double> contentAspectRatio) {
  auto rect = contentCropRect(buffer->width(), buffer->height(), contentAspectRatio);
  if (!rect) return buffer;
  auto x = static_cast<int>(rect->x), y = static_cast<int>(rect->y);
  PixelDimensions size{static_cast<std::int64_t>(rect->width), static_cast<std::int64_t>(rect->height)};
  // Rounding only ever goes down, so the region stays inside the frame: x = 271 becomes 270.
  if (buffer->format() == PixelFormat::nv12VideoRange) {
    // Chroma covers two by two pixels: the cut starts on an even pixel and keeps even sides.
    x -= x % 2;
    y -= y % 2;
    size.width -= size.width % 2;
    size.height -= size.height % 2;
  }
  // The pool serves one size and format, so a change of either replaces it. After a failed
  // creation it is null, and the next call tries again.
  if (!pool_ || pool_->dimensions() != size || pool_->format() != buffer->format())
    pool_ = PixelBufferPool::create(size, buffer->format(), maxOutstanding_);
  if (!pool_) return std::nullopt;
  auto output = pool_->makeBuffer();
  if (!output || !copyRegion(*buffer, x, y, *output)) return std::nullopt;
  return PixelBufferRef(std::move(output));
}

namespace {

// The size `downscaledImage` gives, or nothing when the image stays as it is.
std::optional<PixelDimensions> downscaledSize(PixelDimensions size, std::optional<double> maxPixelSize) {
  // Written as a negated comparison so that NaN is refused too.
  if (!maxPixelSize || !(*maxPixelSize > 0)) return std::nullopt;
  auto width = static_cast<double>(size.width), height = static_cast<double>(size.height);
  double longer = std::max(width, height);
  if (longer <= *maxPixelSize) return std::nullopt;
  double scale = *maxPixelSize / longer;
  // A thin side would truncate to zero: 4000 by 3 limited to 1000 gives 1000 by 1.
  return PixelDimensions{std::max<std::int64_t>(1, static_cast<std::int64_t>(scale * width)),
                         std::max<std::int64_t>(1, static_cast<std::int64_t>(scale * height))};
}

}  // namespace

PixelBufferRef downscaledImage(const PixelBufferRef& image, std::optional<double> maxPixelSize) {
  auto size = downscaledSize(image->dimensions(), maxPixelSize);
  if (!size) return image;
  auto scaled = PixelBuffer::create(*size, image->format());
  if (!scaled || !scaleBox(*image, *scaled)) return image;
  return scaled;
}

std::shared_ptr<PixelBuffer> makePixelBuffer(const PixelBufferRef& image, std::optional<std::int64_t> maxDimension) {
  if (image->format() != PixelFormat::bgra) throw HostPixelBufferConversionError{};
  std::optional<PixelDimensions> size;
  if (maxDimension) size = downscaledSize(image->dimensions(), static_cast<double>(*maxDimension));
  // Even at an unchanged size the pixels go into a new buffer, so the caller never shares the
  // image's own.
  auto output = PixelBuffer::create(size.value_or(image->dimensions()), PixelFormat::bgra);
  if (!output || !scaleBox(*image, *output)) throw HostPixelBufferConversionError{};
  return output;
}

}  // namespace tessaran
