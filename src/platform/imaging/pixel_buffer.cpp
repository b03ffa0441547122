/*
 * Allocates each frame as one contiguous block and reuses frames through a pool. makeBuffer counts
 * a buffer as in use, takes an idle one or allocates, and returns it with a deleter that leads to
 * recycle, which lowers the count and keeps or frees the buffer. The mutex guards the idle list
 * and both counters; size, format and limit stay as the constructor set them.
 */
#include "platform/imaging/pixel_buffer.h"

#include <new>

namespace tessaran {

bool PixelBuffer::validDimensions(PixelDimensions dimensions, PixelFormat format) {
  if (dimensions.width < 1 || dimensions.height < 1 || dimensions.width > kMaxSide || dimensions.height > kMaxSide)
    return false;
  // NV12 has one CbCr pair for each 2 × 2 block of pixels, so both sides must be even.
  if (format == PixelFormat::nv12VideoRange) return dimensions.width % 2 == 0 && dimensions.height % 2 == 0;
  return format == PixelFormat::bgra;
}

std::unique_ptr<PixelBuffer> PixelBuffer::allocate(PixelDimensions dimensions, PixelFormat format) {
  if (!validDimensions(dimensions, format)) return nullptr;
  auto pixels = static_cast<std::size_t>(dimensions.width) * static_cast<std::size_t>(dimensions.height);
  // BGRA takes 4 bytes a pixel, NV12 one and a half: 1920 × 1080 gives 2073600 + 1036800 = 3110400
  // bytes. The side limit checked above keeps the products and the int casts in range.
  std::size_t size = format == PixelFormat::bgra ? pixels * 4 : pixels + pixels / 2;
  auto* storage = new (std::nothrow) std::uint8_t[size];
  if (storage == nullptr) return nullptr;
  return std::unique_ptr<PixelBuffer>(new (std::nothrow) PixelBuffer(static_cast<int>(dimensions.width),
                                                                     static_cast<int>(dimensions.height), format,
                                                                     storage, size));
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelDimensions dimensions, PixelFormat format) {
  try {
    // The catch is for the shared pointer's control block; if that allocation throws, the
    // unique_ptr still owns the buffer and frees it.
    return std::shared_ptr<PixelBuffer>(allocate(dimensions, format));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

PixelBuffer::~PixelBuffer() { delete[] storage_; }

int PixelBuffer::bytesPerRow(int) const {
  if (format_ == PixelFormat::bgra) return width_ * 4;
  return width_;  // Y: one byte a pixel; CbCr: two bytes for every two pixels
}

int PixelBuffer::planeHeight(int plane) const {
  return format_ == PixelFormat::nv12VideoRange && plane == 1 ? height_ / 2 : height_;
}

// Rows have no padding, so the CbCr plane starts right after width × height luma bytes. The index
// must be below planeCount().
std::uint8_t* PixelBuffer::plane(int index) {
  return index == 0 ? storage_ : storage_ + static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
}

const std::uint8_t* PixelBuffer::plane(int index) const { return const_cast<PixelBuffer*>(this)->plane(index); }

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelDimensions dimensions, PixelFormat format,
                                                         std::size_t limit) {
  if (!PixelBuffer::validDimensions(dimensions, format)) return nullptr;
  // The constructor is private, so make_shared cannot be used; shared ownership is needed for
  // weak_from_this in makeBuffer.
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(dimensions, format, limit));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::makeBuffer() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (limit_ != 0 && inUse_ >= limit_) return nullptr;
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
    // Counted before the lock is released: allocation runs outside it, and another thread must not
    // pass the limit meanwhile.
    ++inUse_;
  }
  if (!buffer) {
    try {
      buffer = PixelBuffer::allocate(dimensions_, format_);
    } catch (const std::bad_alloc&) {
    }
    std::lock_guard lock(mutex_);
    if (!buffer) {
      // Gives back the place reserved above, or the failed allocation would count against the
      // limit for good.
      --inUse_;
      return nullptr;
    }
    ++allocations_;
  }
  try {
    // The buffer goes back to the pool with its last reference, or is freed when the pool is gone.
    return std::shared_ptr<PixelBuffer>(buffer.release(), [pool = weak_from_this()](PixelBuffer* released) {
      // The weak pointer keeps a buffer still in use from prolonging the pool's life.
      std::unique_ptr<PixelBuffer> owned(released);
      if (auto alive = pool.lock()) alive->recycle(std::move(owned));
    });
  } catch (const std::bad_alloc&) {
    return nullptr;  // the deleter has already given the buffer back
  }
}

void PixelBufferPool::recycle(std::unique_ptr<PixelBuffer> buffer) {
  std::lock_guard lock(mutex_);
  --inUse_;
  // Without a limit, ten buffers returned to an empty idle list leave eight kept and two freed.
  std::size_t keep = limit_ != 0 ? limit_ : kKeptIdle;
  if (idle_.size() < keep) idle_.push_back(std::move(buffer));
}

std::size_t PixelBufferPool::allocations() const {
  std::lock_guard lock(mutex_);
  return allocations_;
}

}  // namespace tessaran
