// capture_test_support.h: an io_context on a thread of its own with a capture
// strand and a blocking pool, for sessions whose loops and timers keep
// running while the test waits; and a frame recorder.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host_core/host_capture_session.h"
#include "host_core/host_iosurface_capture_session.h"
#include "host_core/process_run_function.h"

namespace tessaran::testing {

class CaptureRuntime {
 public:
  CaptureRuntime() : thread_([this] { context_.run(); }) {}
  ~CaptureRuntime() {
    work_.reset();
    context_.stop();
    thread_.join();
    blocking_.join();
  }

  HostCaptureExecutors executors() { return {asio::make_strand(context_.get_executor()), blocking_.get_executor()}; }

  template <class T>
  T await(asio::awaitable<T> awaitable) {
    return spawn(std::move(awaitable)).get();
  }
  // Starts it and returns at once, for a test that acts while it runs.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> awaitable) {
    return asio::co_spawn(context_, std::move(awaitable), asio::use_future);
  }
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  asio::thread_pool blocking_{2};
  std::thread thread_;
};

// The frameworks check against this build's stand-in developer directory.
inline FrameworksPreflight standInFrameworksPreflight(const std::string& developerDir) {
  return [developerDir]() -> std::optional<std::string> {
    std::string error;
    if (sim::FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(developerDir, &error))
      return std::nullopt;
    return error;
  };
}

// `run` with a generous time-out: the screenshot's own 2-second limit is
// tested with canned results, while the stand-in tool under sanitizers on a
// loaded machine may take longer for a full-size PNG.
inline ProcessRunFunction withoutScreenshotDeadline(ProcessRunFunction run) {
  return [run = std::move(run)](HostProcessRunner runner) {
    runner.timeout = 120;
    return run(runner);
  };
}

struct RecordedFrame {
  PixelBufferRef frame;
  std::int64_t timestampNs = 0;
  bool hasNewContent = false;
};

// Keeps every frame delivered; waits (with a generous bound) for a count.
class FrameRecorder {
 public:
  HostFrameHandler handler() {
    return [this](PixelBufferRef frame, std::int64_t timestamp) { add({std::move(frame), timestamp, true}); };
  }
  HostIOSurfaceFrameHandler surfaceHandler() {
    return [this](PixelBufferRef frame, std::int64_t timestamp, bool fresh) { add({std::move(frame), timestamp, fresh}); };
  }
  // True once `count` frames (in all) have arrived; false after `limit`, by
  // default 60 s, a bound that only guards against frames that never come.
  bool waitFor(std::size_t count, std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
  }
  // Waits for a frame that satisfies `predicate`.
  template <class Predicate>
  bool waitUntil(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& frame : frames_)
        if (predicate(frame)) return true;
      return false;
    });
  }
  std::vector<RecordedFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }

 private:
  void add(RecordedFrame frame) {
    {
      std::lock_guard lock(mutex_);
      // Keep memory bounded: only the newest frames keep their pixels.
      if (frames_.size() >= 8) frames_[frames_.size() - 8].frame.reset();
      frames_.push_back(std::move(frame));
    }
    arrived_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedFrame> frames_;
};

}  // namespace tessaran::testing
