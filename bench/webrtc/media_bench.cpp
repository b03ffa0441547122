// The per-frame costs of the sending side: BGRA → NV12 and BGRA → I420 of a
// 1170 × 2532 frame; an x264 ultrafast zero-latency encode at 592 × 1280 on
// one thread and at 1170 × 2532 on two; and the CPU per frame of our push path
// (conversion, encode, appsrc, parser, payloader) against what gst-launch-1.0
// runs for "appsrc ! videoconvert ! x264enc ! rtph264pay" on the same frames,
// with its ratio as a counter. Run with --benchmark_repetitions=5 and read the
// medians.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "platform/imaging/pixel_operations.h"
#include "webrtc/i420_buffer.h"
#include "webrtc/software_video_encoders.h"

namespace tessaran {
namespace {

// Frames with moving content, like a scrolling screen.
std::vector<PixelBufferRef> recordedFrames(int width, int height, int count) {
  std::vector<PixelBufferRef> frames;
  for (int index = 0; index < count; ++index) {
    auto frame = PixelBuffer::create({width, height}, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
      auto* row = frame->plane(0) + static_cast<std::size_t>(y) * frame->bytesPerRow(0);
      for (int x = 0; x < width; ++x) {
        const int scrolled = y + index * 8;
        row[4 * x + 0] = static_cast<std::uint8_t>(((x / 24) % 2) * 180 + (scrolled & 31));
        row[4 * x + 1] = static_cast<std::uint8_t>((scrolled / 3) & 0xFF);
        row[4 * x + 2] = static_cast<std::uint8_t>(((scrolled / 40) % 2) * 220);
        row[4 * x + 3] = 0xFF;
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_BgraToNV12_1170x2532(benchmark::State& state) {
  auto frame = recordedFrames(1170, 2532, 1).front();
  auto pool = PixelBufferPool::create({1170, 2532}, PixelFormat::nv12VideoRange);
  for (auto _ : state) {
    auto out = pool->makeBuffer();
    benchmark::DoNotOptimize(convertToNV12(*frame, *out));
  }
}
BENCHMARK(BM_BgraToNV12_1170x2532)->Unit(benchmark::kMillisecond);

void BM_BgraToI420_1170x2532(benchmark::State& state) {
  auto frame = recordedFrames(1170, 2532, 1).front();
  I420Buffer out;
  for (auto _ : state) benchmark::DoNotOptimize(out.assign(*frame));
}
BENCHMARK(BM_BgraToI420_1170x2532)->Unit(benchmark::kMillisecond);

// Encode only: the frames are converted to NV12 beforehand, as the session hands them over.
void encodeBenchmark(benchmark::State& state, int width, int height, int threads) {
  auto frames = recordedFrames(width, height, 16);
  std::vector<PixelBufferRef> nv12Frames;
  for (const auto& frame : frames) {
    auto nv12 = PixelBuffer::create({width, height}, PixelFormat::nv12VideoRange);
    convertToNV12(*frame, *nv12);
    nv12Frames.push_back(std::move(nv12));
  }
  X264VideoEncoder encoder("baseline");
  std::int64_t bytes = 0;
  encoder.setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
    bytes += static_cast<std::int64_t>(image.buffer.size());
    return true;
  });
  encoder.startEncode({.width = width, .height = height, .startBitrateKbps = 4000, .maxFramerate = 60}, threads);
  std::int64_t index = 0;
  for (auto _ : state) {
    encoder.encode({.buffer = nv12Frames[index % nv12Frames.size()], .timeStampNs = index * 16'666'667}, {});
    ++index;
  }
  state.counters["kB_per_frame"] = static_cast<double>(bytes) / 1000.0 / static_cast<double>(index);
}

void BM_X264Encode_592x1280_1Thread(benchmark::State& state) { encodeBenchmark(state, 592, 1280, 1); }
BENCHMARK(BM_X264Encode_592x1280_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X264Encode_1170x2532_2Threads(benchmark::State& state) { encodeBenchmark(state, 1170, 2532, 2); }
BENCHMARK(BM_X264Encode_1170x2532_2Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pushes the frames through a pipeline and waits for its end; gives process CPU seconds.
double runPipeline(GstElement* pipeline, const std::function<void()>& feed) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const double started = processCpuSeconds();
  feed();
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message =
      gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double cpu = processCpuSeconds() - started;
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return cpu;
}

GstBuffer* wrap(const std::uint8_t* data, std::size_t size) { return gst_buffer_new_memdup(data, size); }

void BM_PushPathCpuPerFrameVsGstLaunch_592x1280(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  constexpr int kWidth = 592, kHeight = 1280, kFrames = 180;
  auto frames = recordedFrames(kWidth, kHeight, 30);
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
    // Ours: NV12 by libyuv into a pooled buffer, libx264, appsrc → h264parse → rtph264pay.
    GstElement* ours = gst_parse_launch(
        "appsrc name=src is-live=false format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency ! fakesink sync=false",
        nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(ours), "src");
    oursTotal += runPipeline(ours, [&] {
      auto pool = PixelBufferPool::create({kWidth, kHeight}, PixelFormat::nv12VideoRange);
      X264VideoEncoder encoder("baseline");
      std::int64_t pts = 0;
      encoder.setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
        GstBuffer* buffer = wrap(image.buffer.data(), image.buffer.size());
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        return true;
      });
      encoder.startEncode({.width = kWidth, .height = kHeight, .startBitrateKbps = 2500, .maxFramerate = 60}, 1);
      for (int index = 0; index < kFrames; ++index) {
        auto nv12 = pool->makeBuffer();
        convertToNV12(*frames[index % frames.size()], *nv12);
        pts = static_cast<std::int64_t>(index) * 16'666'667;
        encoder.encode({.buffer = std::move(nv12), .timeStampNs = pts}, {});
      }
      gst_app_src_end_of_stream(GST_APP_SRC(source));
    });
    gst_object_unref(source);
    gst_object_unref(ours);

    // What gst-launch-1.0 runs for the same work.
    GstElement* theirs = gst_parse_launch(
        "appsrc name=src is-live=false format=time caps=video/x-raw,format=BGRA,width=592,height=1280,framerate=60/1 "
        "! videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency threads=1 bitrate=2500 "
        "! rtph264pay config-interval=-1 ! fakesink sync=false",
        nullptr);
    GstElement* theirSource = gst_bin_get_by_name(GST_BIN(theirs), "src");
    theirsTotal += runPipeline(theirs, [&] {
      for (int index = 0; index < kFrames; ++index) {
        const auto& frame = frames[index % frames.size()];
        GstBuffer* buffer = wrap(frame->plane(0), frame->byteCount());
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(index) * 16'666'667;
        gst_app_src_push_buffer(GST_APP_SRC(theirSource), buffer);
      }
      gst_app_src_end_of_stream(GST_APP_SRC(theirSource));
    });
    gst_object_unref(theirSource);
    gst_object_unref(theirs);
  }
  const double perRun = static_cast<double>(state.iterations()) * kFrames;
  state.counters["ours_cpu_ms_per_frame"] = oursTotal * 1000.0 / perRun;
  state.counters["gst_launch_cpu_ms_per_frame"] = theirsTotal * 1000.0 / perRun;
  state.counters["ratio"] = theirsTotal > 0 ? oursTotal / theirsTotal : 0;
}
BENCHMARK(BM_PushPathCpuPerFrameVsGstLaunch_592x1280)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tessaran
