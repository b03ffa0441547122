// thumbnail_framebuffers.h: the framebuffers thumbnails are read from, each
// mapped once and kept while its device runs.
//
// A refresh every 2 s that mapped a device's screen anew each time paid for
// the mapping twice: the pages faulted in while scaling and the unmapping of
// some 12 MB afterwards, besides a capture session's set-up and thread. Here
// a device's framebuffer stays mapped between refreshes. Its file is looked
// at each time (a stat, no pixels): when the link names another memory file
// (the device booted again) the old mapping goes and the new one is taken;
// when there is no file any more (the device shut down) the mapping goes.
// Every call also lets go of the mappings of devices whose file is gone, so
// nothing outlives its device by more than one refresh.
//
// A frame is scaled where the pixels lie, straight to the size asked, into
// a buffer of the device's own pool: no full-size copy is made.
//
// Thread-safe; each call blocks briefly (a stat per kept device, and for a
// frame one pass over the pixels): call it on a blocking executor.
//
//   ThumbnailFramebuffers framebuffers([](const std::string& udid) { return set.file(udid, kFramebuffer); });
//   if (auto stamp = framebuffers.stamp(udid)) ...;
//   PixelBufferRef frame = framebuffers.frame(udid, 1080);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host_core/host_thumbnail_service.h"
#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

namespace sim {
class SharedFramebuffer;
}

class ThumbnailFramebuffers {
 public:
  // Where a device's framebuffer file lies; nothing for a UDID that names no device.
  using Locate = std::function<std::optional<std::filesystem::path>(const std::string& udid)>;

  explicit ThumbnailFramebuffers(Locate locate) : locate_(std::move(locate)) {}

  // The stamp of the device's screen; nothing without a framebuffer.
  std::optional<ScreenStamp> stamp(const std::string& udid);
  // The device's screen now, scaled so that its longer side is at most
  // `maxDimension` (by the capture sessions' size rule); null without a
  // framebuffer or when no whole frame could be read.
  PixelBufferRef frame(const std::string& udid, std::optional<std::int64_t> maxDimension);

  // How many framebuffers are mapped now.
  std::size_t mapped() const;

 private:
  struct Mapped {
    std::filesystem::path file;
    std::uint64_t inode = 0;
    std::shared_ptr<sim::SharedFramebuffer> framebuffer;
    std::shared_ptr<PixelBufferPool> pool;  // of the last size delivered
  };

  // With the lock held: drops what no longer has its file, then the
  // device's mapping, made or made anew as its file asks; null without one.
  Mapped* current(const std::string& udid);

  Locate locate_;
  mutable std::mutex mutex_;
  std::map<std::string, Mapped> mapped_;
};

}  // namespace tessaran
