// fb_framebuffer.h: a simulator's framebuffer on the stand-in: its surface
// (the device's shared framebuffer) and the consumers of its damage and
// surface changes.
//
// Consumers are called through the queue given at attach time, never two
// calls at once for one consumer. The notices come from one listener thread
// per framebuffer; a malformed notice is dropped and logged, and no
// exception ever leaves that thread.
//
//   auto framebuffer = simulator->connectToFramebuffer().block();
//   auto surface = framebuffer->attachConsumer(consumer, queue);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "simulator_bridge/fb_control_core.h"
#include "simulator_bridge/fb_simulator_control.h"
#include "simulator_bridge/hid_protocol.h"
#include "simulator_bridge/shared_framebuffer.h"

namespace tessaran::sim {

// One surface of a device's framebuffer; replaced (a new object) when the
// device's surface changes size or orientation.
class IOSurface {
 public:
  IOSurface(std::shared_ptr<SharedFramebuffer> buffer, FrameInfo info) : buffer_(std::move(buffer)), info_(info) {}
  std::uint32_t width() const { return info_.width; }
  std::uint32_t height() const { return info_.height; }
  std::uint32_t bytesPerRow() const { return info_.width * 4; }
  std::uint32_t pixelFormat() const { return FramebufferHeader::kFormatBGRA; }
  std::uint32_t generation() const { return info_.generation; }
  // IOSurfaceGetSeed: changes whenever the content changes.
  std::uint32_t seed() const { return buffer_->seed(); }
  // Copies one whole, consistent frame of this surface into `destination`
  // (height × bytesPerRow bytes); nothing once the surface has been replaced
  // or when no consistent copy could be made.
  std::optional<FrameInfo> copyPixels(std::span<std::uint8_t> destination) const;
  // Hands one whole, consistent frame of this surface to `read` where it
  // lies, as a locked surface is read (see SharedFramebuffer::readFrame);
  // nothing once the surface has been replaced or when `read` took none.
  std::optional<FrameInfo> readPixels(const SharedFramebuffer::FrameReader& read) const;

 private:
  std::shared_ptr<SharedFramebuffer> buffer_;
  FrameInfo info_;
};

struct FBDamageRect {
  double x = 0, y = 0, width = 0, height = 0;
};

class FBFramebufferConsumer {
 public:
  virtual ~FBFramebufferConsumer() = default;
  virtual void didChangeIOSurface(std::shared_ptr<IOSurface> surface) = 0;
  virtual void didReceiveDamageRect(FBDamageRect rect) = 0;
};

// Runs a callback on the consumer's queue.
using FBQueue = std::function<void(std::function<void()>)>;

class FBFramebuffer : public std::enable_shared_from_this<FBFramebuffer> {
 public:
  // Fails with FBControlCoreError when the simulator is not booted.
  static std::shared_ptr<FBFramebuffer> mainScreenSurfaceForSimulator(const FBSimulator& simulator,
                                                                      const std::shared_ptr<FBControlCoreLogger>& logger);
  ~FBFramebuffer();

  // The current surface when the device is running, else nullptr.
  std::shared_ptr<IOSurface> extractImmediatelyAvailableSurface() const;
  // Registers the consumer for damage and surface changes, called on `queue`;
  // returns the current surface.
  std::shared_ptr<IOSurface> attachConsumer(const std::shared_ptr<FBFramebufferConsumer>& consumer, FBQueue queue);
  void detachConsumer(const std::shared_ptr<FBFramebufferConsumer>& consumer);

 private:
  FBFramebuffer(std::filesystem::path framebufferFile, std::filesystem::path socket, std::shared_ptr<SharedFramebuffer> buffer)
      : framebufferFile_(std::move(framebufferFile)), socket_(std::move(socket)), buffer_(std::move(buffer)) {}
  void listen();
  void stopListening();
  // One notice line to the consumers; a malformed one is dropped and logged.
  void deliver(const json::Json& line);

  struct Attached {
    std::shared_ptr<FBFramebufferConsumer> consumer;
    FBQueue queue;
  };

  std::filesystem::path framebufferFile_;
  std::filesystem::path socket_;
  std::shared_ptr<SharedFramebuffer> buffer_;
  mutable std::mutex mutex_;
  std::vector<Attached> consumers_;
  std::unique_ptr<HidConnection> subscription_;
  std::thread listener_;
};

}  // namespace tessaran::sim
