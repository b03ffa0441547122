// Thumbnails and the capture engine:
//  - DownscaleAndEncode: a full iPhone 16 Pro frame (1179 × 2556 BGRA) scaled
//    to 498 × 1080 and encoded as JPEG (quality 88, 4:2:0), on one core;
//  - EncodeOnly: the JPEG step alone on a 498 × 1080 frame;
//  - CaptureWithIOSurface: one framebuffer thumbnail of a booted stand-in
//    iPhone 16 Pro, from the session's set-up to the JPEG;
//  - EngineWithStalledConsumer: a window session delivering 60 fps for 10 s
//    into the capture engine while nobody takes frames; reports how many
//    frames were alive at most.
// Reports the median (p50) and the 90th percentile of the iterations' wall
// time and the encoded size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host_core/capture_test_support.h"
#include "host_core/host_capture_engine.h"
#include "host_core/host_thumbnail_captures.h"
#include "host_core/host_thumbnail_service.h"
#include "host_core/process_runner.h"
#include "platform/imaging/jpeg_codec.h"

namespace {

using namespace tessaran;
using namespace std::chrono_literals;

const std::filesystem::path kToolRoot = TESSARAN_DEVROOT;
const std::string kDeveloperDir = (kToolRoot / "Applications/Xcode.app/Contents/Developer").string();

// A screen-like picture: bands of colour with some texture, so the encoder
// has real work (a flat frame encodes unrealistically fast).
std::shared_ptr<PixelBuffer> screenLikeFrame(PixelDimensions size) {
  auto frame = PixelBuffer::create(size, PixelFormat::bgra);
  for (int row = 0; row < frame->height(); ++row) {
    std::uint8_t* pixel = frame->plane(0) + static_cast<std::size_t>(row) * frame->bytesPerRow(0);
    for (int column = 0; column < frame->width(); ++column, pixel += 4) {
      pixel[0] = static_cast<std::uint8_t>((row / 40) * 37);
      pixel[1] = static_cast<std::uint8_t>(column * 255 / frame->width());
      pixel[2] = static_cast<std::uint8_t>(((row * 7) ^ (column * 13)) & 0x3F);
      pixel[3] = 0xFF;
    }
  }
  return frame;
}

void reportPercentiles(benchmark::State& state, std::vector<double> milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  if (milliseconds.empty()) return;
  state.counters["p50_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
}

template <class Body>
void timed(benchmark::State& state, Body body) {
  std::vector<double> milliseconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  reportPercentiles(state, std::move(milliseconds));
}

void DownscaleAndEncode(benchmark::State& state) {
  PixelBufferRef frame = screenLikeFrame({1179, 2556});
  std::size_t bytes = 0;
  timed(state, [&] {
    JPEGData jpeg = HostThumbnailService::encodeJPEG(frame, 1080.0);
    bytes = jpeg.size();
    benchmark::DoNotOptimize(jpeg.data());
  });
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(DownscaleAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void EncodeOnly(benchmark::State& state) {
  auto frame = screenLikeFrame({498, 1080});
  std::size_t bytes = 0;
  timed(state, [&] {
    auto jpeg = encodeJPEG(*frame, HostThumbnailService::kJPEGQuality);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  });
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(EncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One booted stand-in iPhone 16 Pro in a device set of its own.
class BootedDevice {
 public:
  BootedDevice() {
    char pattern[] = "/tmp/tessaran-thumbnail-bench-XXXXXX";
    root_ = std::filesystem::path(::mkdtemp(pattern)) / "Devices";
    std::filesystem::create_directories(root_);
    auto created = simctl({"create", "Bench Phone", "com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro"});
    if (created.status != 0) throw std::runtime_error("create failed: " + created.stderr);
    udid_ = created.stdout.substr(0, created.stdout.find('\n'));
    auto booted = simctl({"boot", udid_});
    if (booted.status != 0) throw std::runtime_error("boot failed: " + booted.stderr);
  }
  ~BootedDevice() {
    simctl({"shutdown", "all"});
    std::filesystem::remove_all(root_.parent_path());
  }
  HostProcessResult simctl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "simctl");
    auto environment = currentEnvironment();
    environment["TESSARAN_SIM_DEVICE_SET"] = root_.string();
    environment["DEVELOPER_DIR"] = kDeveloperDir;
    environment.erase("DISPLAY");
    return HostProcessRunner{.executablePath = "/usr/bin/xcrun",
                             .arguments = std::move(arguments),
                             .environment = std::move(environment),
                             .timeout = 60,
                             .toolRoot = ToolRoot(kToolRoot.string())}
        .run();
  }
  const std::string& udid() const { return udid_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string udid_;
};

void CaptureWithIOSurface(benchmark::State& state) {
  BootedDevice device;
  testing::CaptureRuntime runtime;
  IOSurfaceCaptureDependencies frameworks{.preflight = testing::standInFrameworksPreflight(kDeveloperDir),
                                          .deviceSetPath = device.root().string()};
  auto captures = HostThumbnailCaptures::make(
      runtime.executors(), HostThumbnailCaptures::liveDependencies(runtime.executors(), {}, frameworks));
  std::size_t bytes = 0;
  timed(state, [&] {
    JPEGData jpeg = runtime.await(captures->captureWithIOSurface(device.udid(), 1080.0));
    bytes = jpeg.size();
  });
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(CaptureWithIOSurface)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// A window session's stand-in: a thread that fills a pooled full-size frame
// every 1/60 s, as the real one does, skipping a frame while every buffer of
// its pool (queue depth) is held.
class SixtyFpsSession final : public HostCaptureSession {
 public:
  SixtyFpsSession(HostFrameHandler onFrame, int queueDepth)
      : onFrame_(std::move(onFrame)), pool_(PixelBufferPool::create({1179, 2556}, PixelFormat::bgra, queueDepth)) {}
  ~SixtyFpsSession() override { halt(); }
  asio::awaitable<void> start() override {
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int frame = 0; frame < 600 && !stopped_; ++frame) {
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        if (auto buffer = pool_->makeBuffer()) {
          track(buffer);
          onFrame_(std::move(buffer), frame);
        } else {
          ++skipped;
        }
      }
    });
    co_return;
  }
  asio::awaitable<void> stop() override {
    halt();
    co_return;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::size_t maxAlive = 0;
  std::size_t skipped = 0;

 private:
  void halt() {
    stopped_ = true;
    join();
  }
  void track(const std::shared_ptr<PixelBuffer>& buffer) {
    alive_.push_back(buffer);
    std::erase_if(alive_, [](const auto& weak) { return weak.expired(); });
    maxAlive = std::max(maxAlive, alive_.size());
  }

  HostFrameHandler onFrame_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::vector<std::weak_ptr<PixelBuffer>> alive_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

void EngineWithStalledConsumer(benchmark::State& state) {
  const int queueDepth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testing::CaptureRuntime runtime;
    std::shared_ptr<SixtyFpsSession> session;
    HostCaptureEngine::MakeSession make = [&](std::uint32_t, HostWindowCaptureSession::Configuration configuration,
                                              std::shared_ptr<TelemetryEngine>, HostFrameHandler onFrame) {
      session = std::make_shared<SixtyFpsSession>(std::move(onFrame), configuration.queueDepth);
      return HostCaptureEngine::Session{session, nullptr};
    };
    auto engine = HostCaptureEngine::make(runtime.executors(), nullptr, make);
    auto stream = runtime.await(
        engine->start(HostCaptureEngine::WindowMode{1}, {.fps = 60, .maxDimension = std::nullopt, .queueDepth = queueDepth}));
    session->join();  // 10 s of frames, none taken
    state.counters["max_frames_alive"] = static_cast<double>(session->maxAlive);
    state.counters["frames_skipped"] = static_cast<double>(session->skipped);
    state.counters["max_MB_alive"] = static_cast<double>(session->maxAlive) * 1179 * 2556 * 4 / 1e6;
    runtime.await(engine->stop());
  }
}
BENCHMARK(EngineWithStalledConsumer)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
