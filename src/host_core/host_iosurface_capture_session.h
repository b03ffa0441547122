// host_iosurface_capture_session.h: capturing a booted simulator's screen
// straight from its framebuffer.
//
// The session finds the simulator through the simulator frameworks, takes
// its main-screen surface, and on a timer at the configured rate copies the
// surface (one consistent copy, never a torn frame) into a pooled BGRA
// buffer, scales it down when a maximum dimension asks for it, and hands it
// to its frame handler with the uptime and whether it shows new content.
// Unchanged frames are still delivered at the timer's rate (for 31 to 59 fps
// at most about 30 a second), and at the full rate while boosted.
//
// The consumer's state lives on its own CaptureQueue ("tessaran.host.iosurface."
// + udid); the frame handler is called there. The session's operations run
// on the capture strand; the framework set-up, which blocks, on the blocking
// executor.
//
//   auto session = HostIOSurfaceCaptureSession::make(executors, udid, {.fps = 60, .maxDimension = 1280},
//                                                    [](PixelBufferRef frame, std::int64_t ns, bool fresh) {...});
//   co_await session->start();
//   session->boostFrames(15);
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/typed_error.h"
#include "host_core/capture_queue.h"
#include "host_core/host_capture_session.h"
#include "simulator_bridge/simulator_framework.h"

namespace tessaran {

// The frameworks check: nothing when the simulator frameworks can be used,
// else the reason.
using FrameworksPreflight = std::function<std::optional<std::string>()>;
// Loads the stand-in frameworks from the process's developer directory.
std::optional<std::string> loadSimulatorFrameworks();

enum class HostIOSurfaceCaptureErrorCase { frameworksUnavailable, simulatorNotFound, framebufferUnavailable, unavailable };

// what() names what failed, with the reason or the UDID the case carries.
class HostIOSurfaceCaptureError : public TypedError<HostIOSurfaceCaptureErrorCase> {
 public:
  HostIOSurfaceCaptureError(Case errorCase, std::string text = {});
  const std::string& text() const { return text_; }
  bool operator==(const HostIOSurfaceCaptureError& other) const {
    return errorCase() == other.errorCase() && text_ == other.text_;
  }

 private:
  std::string text_;
};

struct IOSurfaceCaptureSetup {
  std::shared_ptr<sim::FBSimulatorControl> control;
  std::shared_ptr<sim::FBFramebuffer> framebuffer;
  std::shared_ptr<sim::IOSurface> initialSurface;
  bool usesFramebufferCallbacks = false;
  std::shared_ptr<sim::FBControlCoreLogger> logger;
};

class HostIOSurfaceConsumer : public sim::FBFramebufferConsumer,
                              public std::enable_shared_from_this<HostIOSurfaceConsumer> {
 public:
  struct Options {
    int fps = 1;
    std::optional<std::int64_t> maxDimension;
    HostIOSurfaceFrameHandler onFrame;
    // The framebuffer's current surface, asked when the one in hand was replaced.
    std::function<std::shared_ptr<sim::IOSurface>()> currentSurface;
    std::function<std::uint64_t()> uptimeNs = [] { return static_cast<std::uint64_t>(hostUptimeNanoseconds()); };
  };

  static std::shared_ptr<HostIOSurfaceConsumer> make(const std::string& label, Options options);
  ~HostIOSurfaceConsumer() override;

  static std::uint64_t timerIntervalNs(int fps);
  static std::uint64_t timerLeewayNs(std::uint64_t intervalNs);
  // The scaled size of a width × height frame, or nothing when it is used as it is.
  static std::optional<PixelDimensions> scaledSize(PixelDimensions size, std::optional<std::int64_t> maxDimension);
  // max(seconds, 0) in nanoseconds: NaN counts as 0, values past the range saturate.
  static std::uint64_t boostNanoseconds(double seconds);

  void startTimer();
  // Makes `surface` the one to read, with a frame pending (unless stopped).
  void takeSurface(std::shared_ptr<sim::IOSurface> surface);
  void boostFrames(double seconds);
  void stop();
  // Waits until everything posted to the queue so far has run.
  void flush();
  // Frames stop, the one in progress finished, as the context of `executor`
  // (where frames are delivered) shuts down.
  void stopWhenContextEnds(const asio::any_io_executor& executor) { queue_.stopWhenContextEnds(executor); }
  sim::FBQueue queue();

  void didChangeIOSurface(std::shared_ptr<sim::IOSurface> surface) override;
  void didReceiveDamageRect(sim::FBDamageRect rect) override;

  // One timer tick; runs on the queue (or directly while no timer runs).
  void tick();

 private:
  HostIOSurfaceConsumer(const std::string& label, Options options);
  // The surface's frame at the size delivered; null when the surface had
  // none to give (it was replaced).
  PixelBufferRef read(const sim::IOSurface& surface);
  // A new frame of the surface as it is or scaled to `size`, with the
  // frame's header in `frame`; null when there was none to give.
  std::shared_ptr<PixelBuffer> copy(const sim::IOSurface& surface, std::optional<sim::FrameInfo>& frame);
  std::shared_ptr<PixelBuffer> scale(const sim::IOSurface& surface, PixelDimensions size,
                                     std::optional<sim::FrameInfo>& frame);

  Options options_;
  CaptureQueue queue_;
  // Owned by the queue.
  bool timerStarted_ = false;
  std::shared_ptr<sim::IOSurface> latestSurface_;
  bool hasPendingFrame_ = false;
  std::optional<std::uint32_t> lastEmittedSeed_;
  std::uint64_t lastEmittedAtNs_ = 0;
  std::uint64_t forceEmitUntilNs_ = 0;
  // The last frame read and its header, given again while the surface is unchanged.
  PixelBufferRef lastRead_;
  sim::FrameInfo lastReadFrame_;
  std::shared_ptr<PixelBufferPool> copyPool_;
  std::shared_ptr<PixelBufferPool> pixelBufferPool_;
  std::optional<PixelDimensions> pixelBufferPoolDimensions_;
  bool isStopped_ = false;
};

struct IOSurfaceCaptureDependencies {
  FrameworksPreflight preflight = loadSimulatorFrameworks;
  // Absent: the user's default device set.
  std::optional<std::string> deviceSetPath;
};

class HostIOSurfaceCaptureSession : public HostCaptureSession,
                                    public HostInteractiveCaptureSession,
                                    public std::enable_shared_from_this<HostIOSurfaceCaptureSession> {
 public:
  struct Configuration {
    int fps = 60;
    std::optional<std::int64_t> maxDimension;
    bool operator==(const Configuration&) const = default;
  };
  using Dependencies = IOSurfaceCaptureDependencies;

  static std::shared_ptr<HostIOSurfaceCaptureSession> make(HostCaptureExecutors executors, std::string udid,
                                                           Configuration configuration,
                                                           HostIOSurfaceFrameHandler onFrame,
                                                           Dependencies dependencies = {});
  ~HostIOSurfaceCaptureSession() override;

  const std::string& udid() const { return udid_; }
  const Configuration& configuration() const { return configuration_; }

  // Fails with HostIOSurfaceCaptureError or the frameworks' FBControlCoreError.
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;
  void boostFrames(double seconds) override;
  // True from a successful start() to the next stop().
  bool isRunning();

  static bool frameworksAvailable(const FrameworksPreflight& preflight = loadSimulatorFrameworks);
  // The set-up's blocking steps; runs off the capture strand.
  static IOSurfaceCaptureSetup buildSetup(const std::string& udid, const Dependencies& dependencies);

 private:
  HostIOSurfaceCaptureSession(HostCaptureExecutors executors, std::string udid, Configuration configuration,
                              HostIOSurfaceFrameHandler onFrame, Dependencies dependencies);
  asio::awaitable<void> startCapturing();
  void stopNow();

  HostCaptureExecutors executors_;
  std::string udid_;
  Configuration configuration_;
  HostIOSurfaceFrameHandler onFrame_;
  Dependencies dependencies_;
  // Owned by the capture strand.
  std::shared_ptr<sim::FBFramebuffer> framebuffer_;
  std::shared_ptr<HostIOSurfaceConsumer> consumer_;
  std::shared_ptr<sim::FBSimulatorControl> control_;
  std::shared_ptr<sim::FBControlCoreLogger> logger_;
  bool isConsumerAttached_ = false;
  bool starting_ = false;
  std::uint64_t epoch_ = 0;  // moved on by every stop, so a start that was overtaken stays idle
  // boostFrames() may come from any thread.
  std::mutex consumerMutex_;
  std::shared_ptr<HostIOSurfaceConsumer> boostTarget_;
};

}  // namespace tessaran
