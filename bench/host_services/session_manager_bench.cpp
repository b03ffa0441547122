// Forwarding one captured 1170x2532 frame to three viewer sessions of a
// simulator on FakeRtcPeer: the time from the capture's hand-over to the third
// session's video source, and whether the pixels were ever copied.
//
// The stream sessions' NV12 conversion (the hardware codec path) is switched
// off before any thread starts, so what is timed is the frame path's own
// work: the capture's sink list, each viewer's statistics and its stream
// session's hand-over, all on the capture's thread. Counters: p50_us and p99_us over the iterations, copies (frames
// that reached a source as another buffer than the one captured; must be 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host_services/host_webrtc_session_manager.h"
#include "webrtc/fake_rtc_peer.h"

namespace tessaran {
namespace {

// Before main, while the process has one thread.
const bool kNoConversion = [] { return ::setenv("TESSARAN_DISABLE_HARDWARE_CODEC", "1", 1) == 0; }();

// Counts what reaches it and compares buffers; keeps nothing.
class CountingSource final : public FakeRtcVideoSource {
 public:
  void captureFrame(const RtcVideoFrame& frame) override {
    if (frame.buffer.get() != expected.load()) copies.fetch_add(1);
    std::lock_guard lock(*mutex);
    ++*delivered;
    changed->notify_all();
  }
  std::atomic<const PixelBuffer*> expected = nullptr;
  std::atomic<int> copies = 0;
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<std::condition_variable> changed;
  std::shared_ptr<std::int64_t> delivered;
};

class OneCapture final : public HostCaptureSession, public HostStreamCaptureFactory {
 public:
  asio::awaitable<void> start() override { co_return; }
  asio::awaitable<void> stop() override { co_return; }
  bool iosurfaceFrameworksAvailable() override { return false; }
  std::shared_ptr<HostCaptureSession> makeIOSurface(std::string, HostStreamCaptureSettings,
                                                    HostIOSurfaceFrameHandler) override {
    return nullptr;
  }
  std::shared_ptr<HostCaptureSession> makeWindow(std::uint32_t, HostStreamCaptureSettings, std::shared_ptr<TelemetryEngine>,
                                                 HostFrameHandler) override {
    return nullptr;
  }
  std::shared_ptr<HostCaptureSession> makeWindowPolling(std::uint32_t, HostStreamCaptureSettings,
                                                        HostFrameHandler) override {
    return nullptr;
  }
  std::shared_ptr<HostCaptureSession> makeSimctlScreenshot(std::string, HostStreamCaptureSettings,
                                                           HostFrameHandler onFrame) override {
    handler = std::move(onFrame);
    return std::shared_ptr<HostCaptureSession>(this, [](HostCaptureSession*) {});
  }
  HostFrameHandler handler;
};

// state.range(0): the threads that run the io_context (tessaran-host runs 2).
void BM_ForwardFrameToThreeSessions(benchmark::State& state) {
  if (!kNoConversion) state.SkipWithError("cannot switch the conversion off");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < state.range(0); ++i) threads.emplace_back([&io] { io.run(); });

  auto mutex = std::make_shared<std::mutex>();
  auto changed = std::make_shared<std::condition_variable>();
  auto delivered = std::make_shared<std::int64_t>(0);
  std::vector<std::shared_ptr<CountingSource>> sources;
  OneCapture capture;
  auto manager = HostWebRTCSessionManager::create(
      io.get_executor(), {},
      {.mainStrand = asio::make_strand(io.get_executor()),
       .captures = std::shared_ptr<HostStreamCaptureFactory>(&capture, [](HostStreamCaptureFactory*) {}),
       .makePeerFactory =
           [&](std::shared_ptr<IVideoEncoderFactory>) -> std::shared_ptr<RtcPeerFactory> {
         auto factory = std::make_shared<FakeRtcPeerFactory>();
         auto source = std::make_shared<CountingSource>();
         source->mutex = mutex;
         source->changed = changed;
         source->delivered = delivered;
         factory->source = source;
         sources.push_back(source);
         return factory;
       },
       .environment = [](std::string_view name) -> std::optional<std::string> {
         if (name == "TESSARAN_CAPTURE_BACKEND") return "simctl";
         return std::nullopt;
       },
       .telemetryEngine = [] { return std::shared_ptr<TelemetryEngine>(); },
       .streamingPipelineFlag = [] { return std::shared_ptr<StreamingPipelineFlag>(); }});
  for (const char* id : {"S1", "S2", "S3"}) {
    asio::co_spawn(io, manager->createSession(id, "U1", id, std::nullopt, std::nullopt, {.fps = 60}), asio::use_future)
        .get();
  }

  PixelBufferRef frame = PixelBuffer::create({1170, 2532}, PixelFormat::bgra);
  for (const auto& source : sources) source->expected = frame.get();
  std::vector<double> latencies;
  std::int64_t timestamp = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::int64_t target = 0;
    {
      std::lock_guard lock(*mutex);
      target = *delivered + 3;
    }
    capture.handler(frame, ++timestamp);
    std::unique_lock lock(*mutex);
    changed->wait(lock, [&] { return *delivered >= target; });
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    latencies.push_back(elapsed * 1e6);
  }

  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  int copies = 0;
  for (const auto& source : sources) copies += source->copies;
  state.counters["copies"] = copies;

  for (const char* id : {"S1", "S2", "S3"}) asio::co_spawn(io, manager->closeSession(id), asio::use_future).get();
  manager.reset();
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
}
BENCHMARK(BM_ForwardFrameToThreeSessions)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaran
