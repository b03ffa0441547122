/*
 * Reads device screens through mappings kept in a map by UDID, and tells by a file's inode whether
 * a mapping still fits its device. Both stamp() and frame() go through current(), which refreshes
 * the map under the mutex. A frame then copies or scales the pixels with the mutex released and
 * takes it again only to store the buffer pool for the next call.
 */
#include "host_core/thumbnail_framebuffers.h"

#include <sys/stat.h>
#include <cstring>

#include "host_core/host_iosurface_capture_session.h"
#include "platform/imaging/pixel_operations.h"
#include "simulator_bridge/shared_framebuffer.h"

namespace tessaran {
namespace {

// The identity of the memory file `file` names now; nothing without one.
std::optional<std::uint64_t> inodeOf(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_ino);
}

}  // namespace

ThumbnailFramebuffers::Mapped* ThumbnailFramebuffers::current(const std::string& udid) {
  // The asked device is left out because its path is located afresh below. For the others a
  // missing file gives no inode, which compares unequal to a stored one, so the entry goes.
  std::erase_if(mapped_, [&](const auto& entry) {
    return entry.first != udid && inodeOf(entry.second.file) != entry.second.inode;
  });
  auto file = locate_(udid);
  const auto inode = file ? inodeOf(*file) : std::nullopt;
  if (!inode) {
    mapped_.erase(udid);
    return nullptr;
  }
  auto found = mapped_.find(udid);
  // The pointer leads into the map and holds only until the entry is erased, so callers use it
  // under the lock.
  if (found != mapped_.end() && found->second.inode == *inode && found->second.file == *file) return &found->second;
  mapped_.erase(udid);
  // Identified first, mapped second: a device that boots again in between
  // leaves an entry whose identity is no longer its file's, made anew next
  // time (one capture more, never a stale picture).
  auto framebuffer = sim::SharedFramebuffer::open(*file);
  if (!framebuffer) return nullptr;
  return &mapped_.insert_or_assign(udid, Mapped{.file = *file, .inode = *inode, .framebuffer = std::move(framebuffer)})
              .first->second;
}

std::optional<ScreenStamp> ThumbnailFramebuffers::stamp(const std::string& udid) {
  std::lock_guard lock(mutex_);
  auto* mapped = current(udid);
  if (!mapped) return std::nullopt;
  // The inode is part of the stamp so that a new framebuffer file whose seed happens to match the
  // old one's still gives a different stamp.
  return ScreenStamp{.framebuffer = mapped->inode, .seed = mapped->framebuffer->seed()};
}

PixelBufferRef ThumbnailFramebuffers::frame(const std::string& udid, std::optional<std::int64_t> maxDimension) {
  std::shared_ptr<sim::SharedFramebuffer> framebuffer;
  std::shared_ptr<PixelBufferPool> pool;
  {
    std::lock_guard lock(mutex_);
    auto* mapped = current(udid);
    if (!mapped) return nullptr;
    // These shared references keep the mapping and the pool alive if another call erases the entry
    // during the read.
    framebuffer = mapped->framebuffer;
    pool = mapped->pool;
  }
  // Read outside the lock: another device's refresh need not wait for this one.
  std::shared_ptr<PixelBuffer> buffer;
  bool made = false;
  const auto frame = framebuffer->readFrame([&](std::span<const std::uint8_t> pixels, const sim::FrameInfo& info) {
    const PixelDimensions full{info.width, info.height};
    const PixelDimensions size = HostIOSurfaceConsumer::scaledSize(full, maxDimension).value_or(full);
    // A new size, from the screen or from the caller's limit, needs a new pool, and a buffer
    // already taken from the old one is dropped with it.
    if (!pool || pool->dimensions() != size) {
      pool = PixelBufferPool::create(size, PixelFormat::bgra);
      buffer.reset();
    }
    if (!pool) return false;
    if (!buffer) buffer = pool->makeBuffer();
    if (!buffer) return false;
    if (size == full) {
      // Copied row by row because the source stride and the buffer's row length may differ; each
      // pixel takes 4 bytes.
      for (int row = 0; row < size.height; ++row) {
        std::memcpy(buffer->plane(0) + static_cast<std::size_t>(row) * buffer->bytesPerRow(0),
                    pixels.data() + static_cast<std::size_t>(row) * info.stride,
                    static_cast<std::size_t>(size.width) * 4);
      }
      made = true;
    } else {
      made = scaleBox(pixels.data(), static_cast<int>(info.stride), static_cast<int>(info.width),
                      static_cast<int>(info.height), *buffer);
    }
    return true;
  });
  if (!frame || !made) return nullptr;
  {
    std::lock_guard lock(mutex_);
    // The entry may have been erased or mapped anew meanwhile; the pool is stored only beside the
    // framebuffer it was used with.
    if (auto found = mapped_.find(udid); found != mapped_.end() && found->second.framebuffer == framebuffer)
      found->second.pool = pool;
  }
  return buffer;
}

std::size_t ThumbnailFramebuffers::mapped() const {
  std::lock_guard lock(mutex_);
  return mapped_.size();
}

}  // namespace tessaran
