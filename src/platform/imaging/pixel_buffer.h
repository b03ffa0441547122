// pixel_buffer.h: frames as the capture backends deliver them and the encoder
// takes them.
//
// A PixelBuffer is one frame in 32-bit BGRA (byte order B, G, R, A; alpha
// premultiplied) or in NV12 with video-range luma (a full-size Y plane, then
// a half-size interleaved CbCr plane). Whoever makes a buffer fills it, then
// hands it on as PixelBufferRef (a shared pointer to const): from then on
// nobody writes it, so any number of consumers may read it on any thread.
//
// Buffers come from a PixelBufferPool when frames repeat: the pool hands out
// buffers of one size and format and takes each back when its last reference
// goes, so a steady stream allocates nothing. A pool with a limit hands out
// no more than that many at once; makeBuffer() then answers nullptr, which a
// producer takes as "every buffer is still in use, skip this frame".
//
//   auto pool = PixelBufferPool::create({1179, 2556}, PixelFormat::bgra, 3);
//   std::shared_ptr<PixelBuffer> frame = pool->makeBuffer();   // nullptr: skip
//   fill(frame->plane(0), frame->bytesPerRow(0));
//   PixelBufferRef delivered = std::move(frame);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaran {

enum class PixelFormat : std::uint32_t {
  bgra = 0x42475241,            // 'BGRA'
  nv12VideoRange = 0x34323076,  // '420v'
};

struct PixelDimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelDimensions&) const = default;
};

class PixelBuffer {
 public:
  // Neither side may exceed this: larger frames are refused before any memory is taken.
  static constexpr std::int64_t kMaxSide = 16384;

  // A new buffer, not pooled; nullptr when a side is not 1…kMaxSide, an NV12
  // side is odd, or the memory cannot be had.
  static std::shared_ptr<PixelBuffer> create(PixelDimensions dimensions, PixelFormat format);
  static bool validDimensions(PixelDimensions dimensions, PixelFormat format);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  int width() const { return width_; }
  int height() const { return height_; }
  PixelDimensions dimensions() const { return {width_, height_}; }
  PixelFormat format() const { return format_; }
  int planeCount() const { return format_ == PixelFormat::bgra ? 1 : 2; }
  int bytesPerRow(int plane) const;
  int planeHeight(int plane) const;
  std::uint8_t* plane(int index);
  const std::uint8_t* plane(int index) const;
  // All planes' bytes.
  std::size_t byteCount() const { return size_; }

 private:
  friend class PixelBufferPool;
  PixelBuffer(int width, int height, PixelFormat format, std::uint8_t* storage, std::size_t size)
      : width_(width), height_(height), format_(format), storage_(storage), size_(size) {}
  static std::unique_ptr<PixelBuffer> allocate(PixelDimensions dimensions, PixelFormat format);

  int width_;
  int height_;
  PixelFormat format_;
  std::uint8_t* storage_;
  std::size_t size_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  // nullptr when the dimensions are not valid for the format. `limit` 0: no
  // limit on buffers in use (at most kKeptIdle idle ones are kept).
  static std::shared_ptr<PixelBufferPool> create(PixelDimensions dimensions, PixelFormat format, std::size_t limit = 0);
  static constexpr std::size_t kKeptIdle = 8;

  // A buffer of the pool's size and format with unspecified contents, or
  // nullptr when `limit` buffers are in use or memory cannot be had.
  std::shared_ptr<PixelBuffer> makeBuffer();

  PixelDimensions dimensions() const { return dimensions_; }
  PixelFormat format() const { return format_; }
  // Buffers this pool has allocated in its life (a steady stream stops counting up).
  std::size_t allocations() const;

 private:
  PixelBufferPool(PixelDimensions dimensions, PixelFormat format, std::size_t limit)
      : dimensions_(dimensions), format_(format), limit_(limit) {}
  void recycle(std::unique_ptr<PixelBuffer> buffer);

  PixelDimensions dimensions_;
  PixelFormat format_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> idle_;
  std::size_t inUse_ = 0;
  std::size_t allocations_ = 0;
};

}  // namespace tessaran
