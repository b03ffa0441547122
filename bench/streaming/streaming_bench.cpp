// A viewer session end to end inside one process: a synthetic 592x1280
// screen capture feeds the streaming session manager, whose session runs on
// webrtcbin; a WebRTCClient (webrtcbin too) offers through handleSignaling,
// as the signaling socket would, and decodes. Every captured frame carries
// its sequence number painted as 16 black-or-white 32x32 blocks along the top
// edge (with two marker blocks), read back from the decoded picture.
//
//   CaptureToDecoded_30fps: 10 s at 30 fps after a 2 s warm-up. Counters:
//     p50_ms, p90_ms (capture hand-over to the viewer's renderer), decoded_fps.
//   Sustained_60fps_60s: 60 s at 60 fps. Counters: decoded_fps (frames read
//     back per second on average), cpu_cores (the whole process: host side and
//     viewer decode together, so an upper bound for the host).
//
// The capture is the product's capture path from the frame handler on (the
// capture's sinks, the stream session's conversion, encoder and payloader);
// the pixels themselves are synthesised. Run a Release build:
//   build/bench/bench/streaming/tessaran_bench_streaming
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host_services/host_webrtc_session_manager.h"
#include "platform/defaults/user_defaults.h"
#include "telemetry/streaming_pipeline_flag.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/webrtc_client.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 592;
constexpr int kHeight = 1280;
constexpr int kBits = 16;
constexpr int kBlock = 32;
constexpr std::size_t kSendSlots = 1 << kBits;

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Moving content below the code row, so that the encoder has work every frame.
std::vector<PixelBufferRef> backgrounds() {
  std::vector<PixelBufferRef> frames;
  for (int index = 0; index < 16; ++index) {
    auto frame = PixelBuffer::create({kWidth, kHeight}, PixelFormat::bgra);
    for (int y = 0; y < kHeight; ++y) {
      auto* row = frame->plane(0) + static_cast<std::size_t>(y) * frame->bytesPerRow(0);
      for (int x = 0; x < kWidth; ++x) {
        const int scrolled = y + index * 8;
        row[4 * x + 0] = static_cast<std::uint8_t>(((x / 24) % 2) * 180 + (scrolled & 31));
        row[4 * x + 1] = static_cast<std::uint8_t>((scrolled / 3) & 0x7F);
        row[4 * x + 2] = static_cast<std::uint8_t>(((scrolled / 40) % 2) * 220);
        row[4 * x + 3] = 0xFF;
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

void paintBlock(PixelBuffer& frame, int index, bool white) {
  const std::uint8_t value = white ? 0xFF : 0x00;
  for (int y = 0; y < kBlock; ++y) {
    auto* row = frame.plane(0) + static_cast<std::size_t>(y) * frame.bytesPerRow(0);
    std::memset(row + 4 * index * kBlock, value, 4 * kBlock);
  }
}

// Bits 0..15: the sequence number; block 16 white and 17 black mark a frame as readable.
PixelBufferRef paintedFrame(const PixelBufferRef& background, std::uint32_t sequence) {
  auto frame = PixelBuffer::create({kWidth, kHeight}, PixelFormat::bgra);
  std::memcpy(frame->plane(0), background->plane(0),
              static_cast<std::size_t>(background->bytesPerRow(0)) * static_cast<std::size_t>(kHeight));
  for (int bit = 0; bit < kBits; ++bit) paintBlock(*frame, bit, (sequence >> bit) & 1U);
  paintBlock(*frame, kBits, true);
  paintBlock(*frame, kBits + 1, false);
  return frame;
}

// The luma (or green) at the centre of block `index`, as decoded.
int blockLevel(const PixelBuffer& frame, int index) {
  const int x = index * kBlock + kBlock / 2;
  const int y = kBlock / 2;
  const auto* row = frame.plane(0) + static_cast<std::size_t>(y) * frame.bytesPerRow(0);
  return frame.format() == PixelFormat::bgra ? row[4 * x + 1] : row[x];
}

std::optional<std::uint32_t> readSequence(const PixelBuffer& frame) {
  if (frame.width() != kWidth || frame.height() != kHeight) return std::nullopt;
  if (blockLevel(frame, kBits) < 160 || blockLevel(frame, kBits + 1) > 96) return std::nullopt;
  std::uint32_t sequence = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    if (blockLevel(frame, bit) >= 128) sequence |= 1U << bit;
  }
  return sequence;
}

// When each sequence number was handed to the manager's frame handler.
struct SendTimes {
  std::array<std::atomic<std::int64_t>, kSendSlots> at{};
};

// A screen capture that paints frames at its configured rate on its own thread.
class PaintedCapture final : public HostCaptureSession, public HostInteractiveCaptureSession {
 public:
  PaintedCapture(int fps, HostIOSurfaceFrameHandler onFrame, std::shared_ptr<SendTimes> sendTimes)
      : fps_(std::max(fps, 1)), onFrame_(std::move(onFrame)), sendTimes_(std::move(sendTimes)) {}
  ~PaintedCapture() override { halt(); }

  asio::awaitable<void> start() override {
    running_ = true;
    thread_ = std::thread([this] { produce(); });
    co_return;
  }
  asio::awaitable<void> stop() override {
    halt();
    co_return;
  }
  void boostFrames(double) override {}

 private:
  void halt() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void produce() {
    const auto backgroundFrames = backgrounds();
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps_);
    auto next = SteadyClock::now();
    for (std::uint32_t sequence = 0; running_; ++sequence) {
      auto frame = paintedFrame(backgroundFrames[sequence % backgroundFrames.size()], sequence & (kSendSlots - 1));
      const auto now = steadyNanoseconds();
      sendTimes_->at[sequence & (kSendSlots - 1)].store(now);
      onFrame_(std::move(frame), now, true);
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  const int fps_;
  HostIOSurfaceFrameHandler onFrame_;
  std::shared_ptr<SendTimes> sendTimes_;
  std::atomic<bool> running_ = false;
  std::thread thread_;
};

class PaintedCaptures final : public HostStreamCaptureFactory {
 public:
  explicit PaintedCaptures(std::shared_ptr<SendTimes> sendTimes) : sendTimes_(std::move(sendTimes)) {}
  bool iosurfaceFrameworksAvailable() override { return true; }
  std::shared_ptr<HostCaptureSession> makeIOSurface(std::string, HostStreamCaptureSettings settings,
                                                    HostIOSurfaceFrameHandler onFrame) override {
    return std::make_shared<PaintedCapture>(settings.fps, std::move(onFrame), sendTimes_);
  }
  std::shared_ptr<HostCaptureSession> makeWindow(std::uint32_t, HostStreamCaptureSettings,
                                                 std::shared_ptr<TelemetryEngine>, HostFrameHandler) override {
    return nullptr;
  }
  std::shared_ptr<HostCaptureSession> makeWindowPolling(std::uint32_t, HostStreamCaptureSettings,
                                                        HostFrameHandler) override {
    return nullptr;
  }
  std::shared_ptr<HostCaptureSession> makeSimctlScreenshot(std::string, HostStreamCaptureSettings,
                                                           HostFrameHandler) override {
    return nullptr;
  }

 private:
  std::shared_ptr<SendTimes> sendTimes_;
};

// Reads each decoded frame's number back; while measuring, records its latency.
class SequenceReader final : public RtcVideoRenderer {
 public:
  explicit SequenceReader(std::shared_ptr<SendTimes> sendTimes) : sendTimes_(std::move(sendTimes)) {}
  void renderFrame(const RtcVideoFrame& frame) override {
    if (!frame.buffer) return;
    const auto sequence = readSequence(*frame.buffer);
    const auto now = steadyNanoseconds();
    if (!sequence) {
      ++unreadable;
      return;
    }
    ++decoded;
    if (!measuring) return;
    const auto sentAt = sendTimes_->at[*sequence].load();
    std::lock_guard lock(mutex_);
    ++measuredFrames_;
    if (sentAt > 0 && now >= sentAt) latenciesMs_.push_back(static_cast<double>(now - sentAt) / 1e6);
  }
  void beginMeasuring() {
    std::lock_guard lock(mutex_);
    latenciesMs_.clear();
    measuredFrames_ = 0;
    measuring = true;
  }
  std::pair<std::vector<double>, std::int64_t> endMeasuring() {
    measuring = false;
    std::lock_guard lock(mutex_);
    return {latenciesMs_, measuredFrames_};
  }

  std::atomic<std::int64_t> decoded = 0;
  std::atomic<std::int64_t> unreadable = 0;
  std::atomic<bool> measuring = false;

 private:
  std::shared_ptr<SendTimes> sendTimes_;
  std::mutex mutex_;
  std::vector<double> latenciesMs_;
  std::int64_t measuredFrames_ = 0;
};

struct Outcome {
  std::vector<double> latenciesMs;
  std::int64_t frames = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  std::int64_t unreadable = 0;
  std::string failure;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

Outcome runSession(int fps, std::chrono::seconds measured) {
  Outcome outcome;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  const Strand mainStrand = asio::make_strand(io.get_executor());
  const Strand clientStrand = asio::make_strand(io.get_executor());
  auto sendTimes = std::make_shared<SendTimes>();
  auto flag = std::make_shared<StreamingPipelineFlag>(std::make_shared<InMemoryUserDefaults>(), false);

  auto manager = HostWebRTCSessionManager::create(
      io.get_executor(), {},
      {.mainStrand = mainStrand,
       .captures = std::make_shared<PaintedCaptures>(sendTimes),
       .makePeerFactory = makeGstRtcPeerFactory(),
       .blocking = io.get_executor(),
       .telemetryEngine = [] { return std::shared_ptr<TelemetryEngine>(); },
       .streamingPipelineFlag = [flag] { return flag; }});
  auto client = WebRTCClient::create(clientStrand, makeGstRtcPeerFactory());
  auto reader = std::make_shared<SequenceReader>(sendTimes);
  const std::string id = "bench-session";

  auto await = [&io](auto awaitable) { return asio::co_spawn(io, std::move(awaitable), asio::use_future).get(); };
  try {
    await(runOnStrand(clientStrand, [client, reader, manager, id, clientStrand] {
      client->addRenderer(reader);
      client->onIceCandidate = [manager, id, clientStrand](WebRTCIceCandidate candidate) {
        auto message = SignalingMessage::ice(
            {.candidate = candidate.sdp, .sdpMLineIndex = candidate.sdpMLineIndex, .sdpMid = candidate.sdpMid});
        asio::co_spawn(clientStrand, manager->handleSignaling(id, std::move(message)), asio::detached);
      };
      client->start({});
    }));
    SimulatorScreenInfo screen;
    screen.widthPoints = kWidth / 2.0;
    screen.heightPoints = kHeight / 2.0;
    await(manager->createSession(id, "BENCH-UDID", "bench-token", std::nullopt, screen,
                                 {.fps = fps, .maxBitrateBps = 6'000'000}));
    // The host's answer and candidates go to the viewer as the signaling socket would carry them.
    SignalingSend send = [client, clientStrand](SignalingMessage message) -> asio::awaitable<void> {
      auto deliver = [client, message]() -> asio::awaitable<void> {
        if (const auto* answer = message.as<SignalingAnswer>()) {
          co_await client->setRemoteDescription(RtcSdpType::answer, answer->sdp);
        } else if (const auto* candidate = message.as<SignalingIceCandidate>()) {
          if (candidate->sdpMLineIndex) {
            co_await client->addRemoteCandidate(candidate->candidate, *candidate->sdpMLineIndex, candidate->sdpMid);
          }
        }
      };
      co_await asio::co_spawn(clientStrand, std::move(deliver), asio::use_awaitable);
    };
    await(manager->attachSignaling(id, send));
    auto offering = [client]() -> asio::awaitable<std::string> { co_return co_await client->createOffer(false); };
    const std::string offer = asio::co_spawn(clientStrand, std::move(offering), asio::use_future).get();
    await(manager->handleSignaling(id, SignalingMessage::offer({.sdp = offer})));

    const auto firstDeadline = SteadyClock::now() + 30s;
    while (reader->decoded == 0 && SteadyClock::now() < firstDeadline) std::this_thread::sleep_for(10ms);
    if (reader->decoded == 0) throw std::runtime_error("no frame was decoded within 30 s");
    std::this_thread::sleep_for(2s);  // warm-up: rate control and jitter buffer settle

    const double cpuBefore = processCpuSeconds();
    const auto before = SteadyClock::now();
    reader->beginMeasuring();
    std::this_thread::sleep_for(measured);
    auto [latencies, frames] = reader->endMeasuring();
    outcome.seconds = std::chrono::duration<double>(SteadyClock::now() - before).count();
    outcome.cpuSeconds = processCpuSeconds() - cpuBefore;
    outcome.latenciesMs = std::move(latencies);
    outcome.frames = frames;
    outcome.unreadable = reader->unreadable;
  } catch (const std::exception& error) {
    outcome.failure = error.what();
  }

  await(manager->closeSession(id));
  await(runOnStrand(clientStrand, [client] { client->close(); }));
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  return outcome;
}

void report(benchmark::State& state, const Outcome& outcome) {
  if (!outcome.failure.empty()) {
    state.SkipWithError(outcome.failure.c_str());
    return;
  }
  state.SetIterationTime(outcome.seconds);
  state.counters["p50_ms"] = percentile(outcome.latenciesMs, 0.5);
  state.counters["p90_ms"] = percentile(outcome.latenciesMs, 0.9);
  state.counters["decoded_fps"] = static_cast<double>(outcome.frames) / outcome.seconds;
  state.counters["cpu_cores"] = outcome.cpuSeconds / outcome.seconds;
  state.counters["unreadable"] = static_cast<double>(outcome.unreadable);
}

void BM_CaptureToDecoded_592x1280_30fps(benchmark::State& state) {
  for (auto _ : state) report(state, runSession(30, 10s));
}
BENCHMARK(BM_CaptureToDecoded_592x1280_30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Sustained_592x1280_60fps_60s(benchmark::State& state) {
  for (auto _ : state) report(state, runSession(60, 60s));
}
BENCHMARK(BM_Sustained_592x1280_60fps_60s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessaran
