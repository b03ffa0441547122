#include "simulator_bridge/shared_framebuffer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tessaran::sim {

// The writer's memory file: open for as long as the writer lives, since
// readers open it through the process's descriptor table.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

class MappedFile {
 public:
  MappedFile(void* address, std::size_t size) : address_(address), size_(size) {}
  ~MappedFile() { ::munmap(address_, size_); }
  FramebufferHeader* header() const { return static_cast<FramebufferHeader*>(address_); }
  std::uint8_t* pixels() const { return static_cast<std::uint8_t*>(address_) + kPixelOffset; }
  std::size_t size() const { return size_; }

 private:
  void* address_;
  std::size_t size_;
};

namespace {

std::atomic_ref<std::uint32_t> seedOf(FramebufferHeader* header) { return std::atomic_ref<std::uint32_t>(header->seed); }

constexpr int kYieldingAttempts = 100;
constexpr std::chrono::microseconds kBusyWriterPause{100};

template <class T>
T relaxed(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T>
void store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace

SharedFramebufferWriter SharedFramebufferWriter::create(const std::filesystem::path& file, std::uint32_t width,
                                                        std::uint32_t height) {
  std::uint64_t capacity = std::uint64_t{width} * height * 4;
  if (capacity == 0) throw std::invalid_argument("empty framebuffer");
  std::size_t size = kPixelOffset + capacity;
  // The surface lives in memory, not in a file on the device folder's disk:
  // a file's mapping, rewritten 30 times a second, makes the kernel write it
  // back and throttles the writer (for up to a fifth of a second at a time)
  // whenever anything else on the machine writes a lot.
  int fd = ::memfd_create("tessaran-framebuffer", MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the framebuffer");
  auto descriptor = std::make_unique<Descriptor>(fd);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot size the framebuffer");
  }
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map the framebuffer");
  auto mapped = std::make_unique<MappedFile>(address, size);
  auto* header = mapped->header();
  header->magic = FramebufferHeader::kMagic;
  header->version = FramebufferHeader::kVersion;
  header->seed = 0;
  header->generation = 1;
  header->width = width;
  header->height = height;
  header->stride = width * 4;
  header->pixelFormat = FramebufferHeader::kFormatBGRA;
  header->capacity = capacity;
  // Readers reach the memory through the device folder: "framebuffer" is a
  // link to this process's descriptor, which opens the same memory for
  // anyone of the same user while the device runs, and nothing once it has
  // ended (the memory goes with the last mapping). It appears only once the
  // header is whole.
  auto temporary = file;
  temporary += ".new";
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  const auto target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + temporary.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "cannot publish " + file.string());
  return SharedFramebufferWriter(std::move(mapped), std::move(descriptor));
}

SharedFramebufferWriter::SharedFramebufferWriter(std::unique_ptr<MappedFile> file, std::unique_ptr<Descriptor> descriptor)
    : file_(std::move(file)), descriptor_(std::move(descriptor)) {}
SharedFramebufferWriter::SharedFramebufferWriter(SharedFramebufferWriter&&) noexcept = default;
SharedFramebufferWriter& SharedFramebufferWriter::operator=(SharedFramebufferWriter&&) noexcept = default;
SharedFramebufferWriter::~SharedFramebufferWriter() = default;

std::uint32_t SharedFramebufferWriter::publish(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  auto* header = file_->header();
  std::uint64_t bytes = std::uint64_t{width} * height * 4;
  if (bytes > header->capacity || pixels.size() < bytes) throw std::invalid_argument("frame does not fit the framebuffer");
  auto seed = seedOf(header);
  std::uint32_t start = seed.load(std::memory_order_relaxed);
  seed.store(start + 1, std::memory_order_relaxed);  // odd: writing
  std::atomic_thread_fence(std::memory_order_release);
  if (width != header->width || height != header->height) {
    store(header->generation, header->generation + 1);
    store(header->width, width);
    store(header->height, height);
    store(header->stride, width * 4);
  }
  std::memcpy(file_->pixels(), pixels.data(), bytes);
  seed.store(start + 2, std::memory_order_release);  // even: finished
  return start + 2;
}

std::uint32_t SharedFramebufferWriter::generation() const { return file_->header()->generation; }
std::uint64_t SharedFramebufferWriter::capacity() const { return file_->header()->capacity; }

std::shared_ptr<SharedFramebuffer> SharedFramebuffer::open(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) < kPixelOffset) {
    ::close(fd);
    return nullptr;
  }
  auto size = static_cast<std::size_t>(status.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (address == MAP_FAILED) return nullptr;
  auto mapped = std::make_unique<MappedFile>(address, size);
  const auto* header = mapped->header();
  if (header->magic != FramebufferHeader::kMagic || header->version != FramebufferHeader::kVersion ||
      header->pixelFormat != FramebufferHeader::kFormatBGRA || header->capacity > size - kPixelOffset) {
    return nullptr;
  }
  return std::shared_ptr<SharedFramebuffer>(new SharedFramebuffer(std::move(mapped)));
}

SharedFramebuffer::SharedFramebuffer(std::unique_ptr<MappedFile> file) : file_(std::move(file)) {}
SharedFramebuffer::~SharedFramebuffer() = default;

std::uint32_t SharedFramebuffer::seed() const {
  std::uint32_t value = seedOf(file_->header()).load(std::memory_order_acquire);
  return value & ~1u;
}

FrameInfo SharedFramebuffer::describe() const {
  auto* header = file_->header();
  for (;;) {
    std::uint32_t before = seedOf(header).load(std::memory_order_acquire);
    if ((before & 1u) == 0) {
      FrameInfo info{relaxed(header->width), relaxed(header->height), relaxed(header->width) * 4, before,
                     relaxed(header->generation)};
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seedOf(header).load(std::memory_order_relaxed) == before) return info;
    }
    sched_yield();
  }
}

std::optional<FrameInfo> SharedFramebuffer::copyFrame(std::vector<std::uint8_t>& pixels, int attempts) const {
  auto info = describe();
  pixels.resize(std::size_t{info.width} * info.height * 4);
  for (int round = 0; round < 4; ++round) {
    if (auto copied = copyFrame(std::span<std::uint8_t>(pixels), attempts)) return copied;
    // The surface grew between describe() and the copy: size for the new one.
    info = describe();
    if (pixels.size() >= std::size_t{info.width} * info.height * 4) return std::nullopt;
    pixels.resize(std::size_t{info.width} * info.height * 4);
  }
  return std::nullopt;
}

std::optional<FrameInfo> SharedFramebuffer::copyFrame(std::span<std::uint8_t> destination, int attempts) const {
  return readFrame(
      [destination](std::span<const std::uint8_t> pixels, const FrameInfo&) {
        if (pixels.size() > destination.size()) return false;
        std::memcpy(destination.data(), pixels.data(), pixels.size());
        return true;
      },
      attempts);
}

std::optional<FrameInfo> SharedFramebuffer::readFrame(const FrameReader& read, int attempts) const {
  auto* header = file_->header();
  const auto capacity = std::min<std::uint64_t>(header->capacity, file_->size() - kPixelOffset);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::uint32_t before = seedOf(header).load(std::memory_order_acquire);
    if (before & 1u) {
      // A frame takes the device well under a millisecond to write, unless
      // the device lost its core mid-frame: on a busy machine that lasts
      // longer than any number of yields, so the wait turns into short
      // sleeps and the attempts bound time rather than spins.
      if (attempt < kYieldingAttempts) {
        sched_yield();
      } else {
        std::this_thread::sleep_for(kBusyWriterPause);
      }
      continue;
    }
    FrameInfo info{relaxed(header->width), relaxed(header->height), 0, before, relaxed(header->generation)};
    info.stride = info.width * 4;
    std::uint64_t bytes = std::uint64_t{info.width} * info.height * 4;
    if (bytes > capacity) return std::nullopt;  // a corrupt header: never read past the mapping
    const bool taken = read(std::span<const std::uint8_t>(file_->pixels(), bytes), info);
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool unchanged = seedOf(header).load(std::memory_order_relaxed) == before;
    // A frame refused for its size is refused for good unless the writer
    // changed it meanwhile.
    if (!taken && unchanged) return std::nullopt;
    if (taken && unchanged) return info;
  }
  return std::nullopt;
}

}  // namespace tessaran::sim
