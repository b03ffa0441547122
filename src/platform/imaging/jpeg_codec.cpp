#include "platform/imaging/jpeg_codec.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace tessaran {
namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

tjhandle compressor() {
  thread_local Handle handle(tjInitCompress());
  return handle.get();
}

tjhandle decompressor() {
  thread_local Handle handle(tjInitDecompress());
  return handle.get();
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJPEG(const PixelBuffer& bgra, int quality) {
  if (bgra.format() != PixelFormat::bgra) return std::nullopt;
  tjhandle handle = compressor();
  if (!handle) return std::nullopt;
  unsigned char* output = nullptr;
  unsigned long size = 0;
  int status = tjCompress2(handle, bgra.plane(0), bgra.width(), bgra.bytesPerRow(0), bgra.height(), TJPF_BGRA, &output,
                           &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(output, tjFree);
  if (status != 0 || !output || size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(output, output + size);
}

std::optional<PixelDimensions> jpegDimensions(std::span<const std::uint8_t> jpeg) {
  tjhandle handle = decompressor();
  if (!handle || jpeg.empty()) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                          &colorspace) != 0)
    return std::nullopt;
  return PixelDimensions{width, height};
}

}  // namespace tessaran
