// shared_framebuffer.h: a device's screen, shared between its process and readers.
//
// The memory behind "framebuffer" in a device's folder (a link to the device
// process's memory file, which ends with that process) is mapped by the device
// process (the one writer) and by any number of readers (simctl, the host). It starts
// with a FramebufferHeader, then the pixels (BGRA, 4 bytes a pixel, `stride`
// bytes a row) at kPixelOffset. Its size never changes: the pixel area holds
// width × height pixels, which fits both orientations.
//
// `seed` is a sequence lock. The writer makes it odd before it touches the
// header or the pixels and even again afterwards, so every finished frame has
// a new even seed (it doubles as the surface's change counter). A reader copies
// while the seed is even and unchanged, else retries: a torn frame is never
// handed out. `generation` changes when the surface is replaced (its size or
// orientation changes), as a new surface would.
//
//   auto framebuffer = SharedFramebuffer::open(folder / DeviceFiles::kFramebuffer);
//   std::vector<std::uint8_t> pixels;
//   if (auto frame = framebuffer->copyFrame(pixels)) use(frame->width, frame->height, pixels);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tessaran::sim {

struct FramebufferHeader {
  static constexpr std::uint32_t kMagic = 0x42465354;        // "TSFB" little-endian
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint32_t kFormatBGRA = 0x41524742;   // "BGRA" little-endian

  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t seed;          // sequence lock, see above
  std::uint32_t generation;
  std::uint32_t width;         // pixels
  std::uint32_t height;
  std::uint32_t stride;        // bytes per row
  std::uint32_t pixelFormat;
  std::uint64_t capacity;      // bytes of the pixel area
  std::uint32_t reserved[6];
};
static_assert(sizeof(FramebufferHeader) == 64);

inline constexpr std::size_t kPixelOffset = 4096;

// What one consistent copy describes.
struct FrameInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;        // of the copy: always width × 4
  std::uint32_t seed = 0;
  std::uint32_t generation = 0;
  bool operator==(const FrameInfo&) const = default;
};

class MappedFile;
class Descriptor;

// The device side. Not thread-safe: one writer.
class SharedFramebufferWriter {
 public:
  // Creates the memory with room for width × height pixels and (re)places
  // the link `file` to it.
  static SharedFramebufferWriter create(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height);
  SharedFramebufferWriter(SharedFramebufferWriter&&) noexcept;
  SharedFramebufferWriter& operator=(SharedFramebufferWriter&&) noexcept;
  ~SharedFramebufferWriter();

  // Publishes a frame of `width` × `height` tightly packed BGRA pixels (their
  // count must fit the capacity). A size other than the current one replaces
  // the surface: the generation changes. Returns the frame's seed.
  std::uint32_t publish(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

  std::uint32_t generation() const;
  std::uint64_t capacity() const;

 private:
  SharedFramebufferWriter(std::unique_ptr<MappedFile> file, std::unique_ptr<Descriptor> descriptor);
  std::unique_ptr<MappedFile> file_;
  std::unique_ptr<Descriptor> descriptor_;
};

// The reader side. Copy it freely between threads only through the shared_ptr.
class SharedFramebuffer {
 public:
  // nullopt when the file is missing or is not a framebuffer.
  static std::shared_ptr<SharedFramebuffer> open(const std::filesystem::path& file);
  ~SharedFramebuffer();

  // The seed of the last finished frame (an odd seed while writing reads as
  // the frame before it).
  std::uint32_t seed() const;
  // The header's size fields of the last finished frame, without the pixels.
  FrameInfo describe() const;

  // Copies one whole frame into `pixels` (resized to width × height × 4),
  // retrying while the writer is busy; nothing after `attempts` busy tries
  // (the first hundred yield, each later one sleeps 100 µs).
  std::optional<FrameInfo> copyFrame(std::vector<std::uint8_t>& pixels, int attempts = 1000) const;
  // The same into caller memory of at least width × height × 4 bytes;
  // nothing when it is too small or the writer stayed busy.
  std::optional<FrameInfo> copyFrame(std::span<std::uint8_t> destination, int attempts = 1000) const;

  // Reads the pixels of one whole frame where they lie, so that a reader
  // that makes something smaller of them (a scaled frame) does not copy them
  // first. `read` runs again when the writer wrote meanwhile: only the run
  // that saw a whole frame counts. When `read` cannot take a frame (returns
  // false) or the writer stayed busy, nothing.
  using FrameReader = std::function<bool(std::span<const std::uint8_t> pixels, const FrameInfo& frame)>;
  std::optional<FrameInfo> readFrame(const FrameReader& read, int attempts = 1000) const;

 private:
  explicit SharedFramebuffer(std::unique_ptr<MappedFile> file);
  std::unique_ptr<MappedFile> file_;
};

}  // namespace tessaran::sim
