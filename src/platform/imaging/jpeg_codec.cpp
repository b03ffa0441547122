/*
 * Compresses BGRA buffers to JPEG, reads a JPEG's size and decodes it back, at a reduced scale
 * when a box allows. Each function first gets the library table, then the calling thread's handle,
 * and returns an empty result when either is missing. Decoding reads the header first, because the
 * size found there decides both the reduction and the buffer to allocate.
 */
#include "platform/imaging/jpeg_codec.h"

#include <algorithm>
#include <memory>

#include "platform/imaging/imaging_libraries.h"

namespace tessaran {
namespace {

// A handle is only ever made once the library is open.
struct HandleDeleter {
  void operator()(void* handle) const { turboJpegLibrary()->Destroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

tjhandle compressor(const TurboJpegLibrary& tj) {
  // The initializer runs once per thread, so later calls on that thread return the same handle.
  // Compression and decompression have separate handles because turbojpeg initializes each for its
  // own task.
  thread_local Handle handle(tj.InitCompress());
  return handle.get();
}

tjhandle decompressor(const TurboJpegLibrary& tj) {
  thread_local Handle handle(tj.InitDecompress());
  return handle.get();
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJPEG(const PixelBuffer& bgra, int quality) {
  if (bgra.format() != PixelFormat::bgra) return std::nullopt;
  const TurboJpegLibrary* tj = turboJpegLibrary();
  if (!tj) return std::nullopt;
  tjhandle handle = compressor(*tj);
  if (!handle) return std::nullopt;
  // A null pointer with size 0 makes turbojpeg allocate the output itself, so it must be released
  // with tjFree, not delete[] or free.
  unsigned char* output = nullptr;
  unsigned long size = 0;
  int status = tj->Compress2(handle, bgra.plane(0), bgra.width(), bgra.bytesPerRow(0), bgra.height(), TJPF_BGRA,
                             &output, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  // Takes ownership before the status is checked, so the memory is released on the failure return
  // as well, and also if copying into the vector throws.
  std::unique_ptr<unsigned char, decltype(tj->Free)> owned(output, tj->Free);
  if (status != 0 || !output || size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(output, output + size);
}

std::optional<PixelDimensions> jpegDimensions(std::span<const std::uint8_t> jpeg) {
  const TurboJpegLibrary* tj = turboJpegLibrary();
  if (!tj || jpeg.empty()) return std::nullopt;
  tjhandle handle = decompressor(*tj);
  if (!handle) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tj->DecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                            &subsampling, &colorspace) != 0)
    return std::nullopt;
  return PixelDimensions{width, height};
}

std::shared_ptr<PixelBuffer> decodeJPEG(std::span<const std::uint8_t> jpeg, std::optional<PixelDimensions> box) {
  const TurboJpegLibrary* tj = turboJpegLibrary();
  if (!tj || jpeg.empty()) return nullptr;
  tjhandle handle = decompressor(*tj);
  if (!handle) return nullptr;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tj->DecompressHeader3(handle, jpeg.data(), size, &width, &height, &subsampling, &colorspace) != 0) return nullptr;
  // The share of the image the box shows it at, whole when it fits; each
  // halving must leave at least that.
  int shift = 0;
  if (box && box->width > 0 && box->height > 0) {
    // The smaller ratio wins, so both sides still fill the box. For 1179 × 2556 in a 284 × 618 box
    // it is about 0.241: doubled 0.48 and quadrupled 0.96 pass, eightfold 1.93 does not, so shift
    // is 2 and the image decodes at 295 × 639.
    const double shown =
        std::min({1.0, static_cast<double>(box->width) / width, static_cast<double>(box->height) / height});
    while (shift < 3 && shown * (1 << (shift + 1)) <= 1.0) ++shift;
  }
  // The decoder rounds a reduced side up.
  const int scaledWidth = (width + (1 << shift) - 1) >> shift;
  const int scaledHeight = (height + (1 << shift) - 1) >> shift;
  // The side limit applies to the reduced size: an image 20000 pixels wide is refused whole but
  // can be decoded at a half.
  auto image = PixelBuffer::create({scaledWidth, scaledHeight}, PixelFormat::bgra);
  if (!image) return nullptr;
  // The target width and height are what select the decoder's reduction, so they must match its
  // own rounding.
  if (tj->Decompress2(handle, jpeg.data(), size, image->plane(0), scaledWidth, image->bytesPerRow(0), scaledHeight,
                      TJPF_BGRA, 0) != 0)
    return nullptr;
  return image;
}

}  // namespace tessaran
