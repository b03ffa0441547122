// host_capture_engine.h: one window capture session behind one stream of
// frames.
//
// start() begins capturing a window and hands out a FrameStream; next() on
// it gives each frame, or nothing once the stream has ended (stop(), or the
// stream was dropped). setFps() changes the rate while it runs. The stream
// keeps only the newest frame that was not yet taken: a newer one replaces
// it and the older buffer goes back to the session's pool, so a slow
// consumer holds at most one frame besides the session's queue, and the
// capture thread never waits. At most one hop to the capture strand is
// pending per stream.
//
// Each stream is tied to the session it was started with: once it is no
// longer the engine's current stream, its frames and its end do nothing to
// the engine (a new session is never stopped by an old stream's end).
// Dropping the stream, or cancelling a next() in progress, ends it and stops
// its session.
//
// An actor on the capture strand. Nothing in the host drives it: the
// streaming sessions use their capture sessions directly.
//
//   auto engine = HostCaptureEngine::make(executors, telemetry);
//   auto stream = co_await engine->start(HostCaptureEngine::WindowMode{windowID}, {.fps = 30, .queueDepth = 3});
//   while (auto frame = co_await stream->next()) use(frame->pixelBuffer);
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "host_core/host_capture_session.h"
#include "host_core/host_window_capture_session.h"
#include "telemetry/telemetry_engine.h"

namespace tessaran {

enum class HostCaptureEngineErrorCase { alreadyRunning, notRunning };

struct HostCaptureEngineError : std::exception {
  explicit HostCaptureEngineError(HostCaptureEngineErrorCase errorCase) : errorCase(errorCase) {}
  HostCaptureEngineErrorCase errorCase;
  const char* what() const noexcept override {
    return errorCase == HostCaptureEngineErrorCase::alreadyRunning ? "HostCaptureEngine.EngineError.alreadyRunning"
                                                                    : "HostCaptureEngine.EngineError.notRunning";
  }
  bool operator==(const HostCaptureEngineError& other) const { return errorCase == other.errorCase; }
};

class HostCaptureEngine : public std::enable_shared_from_this<HostCaptureEngine> {
 public:
  struct WindowMode {
    std::uint32_t windowID = 0;
    bool operator==(const WindowMode&) const = default;
  };
  struct IOSurfaceMode {
    bool operator==(const IOSurfaceMode&) const = default;
  };
  using Mode = std::variant<WindowMode, IOSurfaceMode>;

  struct Configuration {
    int fps = 30;
    std::optional<std::int64_t> maxDimension;
    int queueDepth = 3;
  };

  struct CapturedFrame {
    PixelBufferRef pixelBuffer;
    std::int64_t captureTimestampNs = 0;
  };

  // A window session as the engine drives it.
  struct Session {
    std::shared_ptr<HostCaptureSession> session;
    std::function<asio::awaitable<void>(int fps)> setFps;
  };
  using MakeSession = std::function<Session(std::uint32_t windowID, HostWindowCaptureSession::Configuration configuration,
                                            std::shared_ptr<TelemetryEngine> telemetry, HostFrameHandler onFrame)>;

  class FrameStream;
  struct StreamState;

  // Window sessions on `display`; tests give their own `makeSession`.
  static std::shared_ptr<HostCaptureEngine> make(HostCaptureExecutors executors,
                                                 std::shared_ptr<TelemetryEngine> telemetry = nullptr,
                                                 MakeSession makeSession = {},
                                                 ScreenCaptureDisplay display = ScreenCaptureDisplay::fromEnvironment());

  // Fails with HostCaptureEngineError (alreadyRunning while a session is
  // recorded, notRunning for the ioSurface mode) or the session's start error;
  // after a failed start the caller calls stop() before starting again.
  asio::awaitable<std::shared_ptr<FrameStream>> start(Mode mode, Configuration configuration);
  // Stops the session and ends the current stream; never fails.
  asio::awaitable<void> stop();
  // Clamps to 5…120, records it, and applies it to a running session.
  asio::awaitable<void> setFps(int fps);
  asio::awaitable<int> currentFps();
  asio::awaitable<bool> isRunning();

 private:
  HostCaptureEngine(HostCaptureExecutors executors, std::shared_ptr<TelemetryEngine> telemetry, MakeSession makeSession);
  // On the capture strand.
  asio::awaitable<std::shared_ptr<FrameStream>> startSession(Mode mode, Configuration configuration);
  asio::awaitable<void> stopSession();
  void streamTerminated(const std::shared_ptr<StreamState>& state);

  HostCaptureExecutors executors_;
  // Capture strand only.
  std::optional<Session> activeSession_;
  std::shared_ptr<StreamState> continuation_;
  std::shared_ptr<TelemetryEngine> telemetry_;
  int currentFps_ = 0;
  MakeSession makeSession_;
};

// The consumer's end of one engine stream. Destroying it ends the stream.
class HostCaptureEngine::FrameStream {
 public:
  explicit FrameStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;
  ~FrameStream();

  // The next frame (the newest not yet taken), or nothing once the stream
  // has ended. One call at a time; cancelling it ends the stream.
  asio::awaitable<std::optional<CapturedFrame>> next();

 private:
  std::shared_ptr<StreamState> state_;
};

}  // namespace tessaran
