// host_capture_session.h: what every capture backend offers its owner.
//
// A backend is built with one frame handler and delivers every frame through
// it, never two calls at once: the frame (shared, immutable) and its
// timestamp in nanoseconds (host uptime, CLOCK_MONOTONIC, unless the backend
// says otherwise). The framebuffer backend adds whether the frame shows new
// content, and lets its owner ask for unchanged frames at the full rate for a
// while (boostFrames).
//
// start() and stop() are awaitable from any executor; each backend runs them
// on the capture strand it was given, and runs blocking steps (framework
// calls, child processes, X requests) on the blocking executor. A stop()
// that arrives while start() is still setting up wins: that start ends with
// the session idle and nothing left running. Destroying a session stops it.
//
//   std::shared_ptr<HostCaptureSession> session = HostIOSurfaceCaptureSession::make(...);
//   co_await session->start();   // frames flow
//   co_await session->stop();    // no new capture begins
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "base/async/strand_actor.h"
#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

using HostFrameHandler = std::function<void(PixelBufferRef frame, std::int64_t timestampNs)>;
using HostIOSurfaceFrameHandler = std::function<void(PixelBufferRef frame, std::int64_t timestampNs, bool hasNewContent)>;

class HostCaptureSession {
 public:
  virtual ~HostCaptureSession() = default;
  virtual asio::awaitable<void> start() = 0;
  virtual asio::awaitable<void> stop() = 0;
};

class HostInteractiveCaptureSession {
 public:
  virtual ~HostInteractiveCaptureSession() = default;
  // Unchanged frames keep coming at the full rate for `seconds`; returns at once.
  virtual void boostFrames(double seconds) = 0;
};

// Where the backends run: the capture strand that serialises every session's
// operations, and an executor for work that blocks its thread.
struct HostCaptureExecutors {
  Strand strand;
  asio::any_io_executor blocking;
};

// The host's uptime in nanoseconds, the clock of frame timestamps.
std::int64_t hostUptimeNanoseconds();

}  // namespace tessaran
