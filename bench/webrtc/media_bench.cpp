// The per-frame costs of the sending side: BGRA → NV12 and BGRA → I420 of a
// 1170 × 2532 frame; an x264 ultrafast zero-latency encode at 592 × 1280 on
// one thread and at 1170 × 2532 on two, against libx264 fed the same NV12
// frames directly (trials interleaved, the output compared byte for byte);
// and the CPU per frame of our push path (conversion, encode, appsrc, parser,
// payloader) against libyuv and libx264 called directly ahead of the same
// parser and payloader. The ratios are counters. Run with
// --benchmark_repetitions=5 and read the medians.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <libyuv/convert_from_argb.h>
#include <x264.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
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

// The reference: libx264 opened with the settings our H.264 encoder uses,
// fed NV12 frames as they stand, the first one an IDR picture.
class DirectX264 {
 public:
  DirectX264(int width, int height, int threads, int kbps, int fps) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_log_level = X264_LOG_NONE;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_NV12;
    param.i_threads = threads;
    param.b_sliced_threads = threads > 1 ? 1 : 0;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_scenecut_threshold = 0;
    param.b_vfr_input = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = kbps / 2;
    param.i_fps_num = static_cast<std::uint32_t>(fps);
    param.i_fps_den = 1;
    x264_param_apply_profile(&param, "baseline");
    encoder_ = x264_encoder_open(&param);
  }
  DirectX264(const DirectX264&) = delete;
  DirectX264& operator=(const DirectX264&) = delete;
  ~DirectX264() {
    if (encoder_) x264_encoder_close(encoder_);
  }

  // The access unit in Annex B, empty when the encoder kept the picture back.
  std::vector<std::uint8_t> encode(const std::uint8_t* y, const std::uint8_t* uv, int stride) {
    x264_picture_t input;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_NV12;
    input.img.i_plane = 2;
    // libx264 only reads its input picture.
    input.img.plane[0] = const_cast<std::uint8_t*>(y);
    input.img.plane[1] = const_cast<std::uint8_t*>(uv);
    input.img.i_stride[0] = stride;
    input.img.i_stride[1] = stride;
    input.i_pts = pts_;
    input.i_type = pts_ == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    ++pts_;
    x264_picture_t output;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &input, &output);
    if (size <= 0) return {};
    return {nals[0].p_payload, nals[0].p_payload + size};
  }
  std::vector<std::uint8_t> encode(const PixelBuffer& nv12) { return encode(nv12.plane(0), nv12.plane(1), nv12.bytesPerRow(0)); }

 private:
  x264_t* encoder_ = nullptr;
  std::int64_t pts_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// recordedFrames() converted to NV12, as the session hands frames to the encoder.
std::vector<PixelBufferRef> recordedNV12Frames(int width, int height, int count) {
  std::vector<PixelBufferRef> nv12Frames;
  for (const auto& frame : recordedFrames(width, height, count)) {
    auto nv12 = PixelBuffer::create({width, height}, PixelFormat::nv12VideoRange);
    convertToNV12(*frame, *nv12);
    nv12Frames.push_back(std::move(nv12));
  }
  return nv12Frames;
}

// Encode only: the frames are converted to NV12 beforehand, as the session hands them over.
void encodeBenchmark(benchmark::State& state, int width, int height, int threads) {
  const auto nv12Frames = recordedNV12Frames(width, height, 16);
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

// Ours and libx264 fed directly, in turns of eight frames each on the same
// NV12 frames, each going first every other time: the wall time per frame of
// each, the ratio of the wall times and that of the CPU times (steadier on a
// busy machine). On one thread the two streams must stay byte for byte the
// same; with sliced threads libx264's rate control depends on the threads'
// timing, so two runs of libx264 itself differ.
void encodeVersusDirect(benchmark::State& state, int width, int height, int threads) {
  constexpr int kTurn = 8;
  constexpr int kKbps = 4000, kFps = 60;
  const auto nv12Frames = recordedNV12Frames(width, height, 16);
  X264VideoEncoder encoder("baseline");
  std::vector<std::uint8_t> ours;
  encoder.setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
    ours.insert(ours.end(), image.buffer.begin(), image.buffer.end());
    return true;
  });
  encoder.startEncode({.width = width, .height = height, .startBitrateKbps = kKbps, .maxFramerate = kFps}, threads);
  DirectX264 direct(width, height, threads, kKbps, kFps);
  std::vector<std::uint8_t> theirs;
  double oursSeconds = 0, theirsSeconds = 0, oursCpu = 0, theirsCpu = 0;
  std::int64_t index = 0;
  auto oursTurn = [&] {
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = processCpuSeconds();
    for (int turn = 0; turn < kTurn; ++turn) {
      const auto at = index + turn;
      encoder.encode({.buffer = nv12Frames[at % nv12Frames.size()], .timeStampNs = at * 16'666'667}, {});
    }
    oursCpu += processCpuSeconds() - cpuStarted;
    oursSeconds += secondsSince(started);
  };
  auto directTurn = [&] {
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = processCpuSeconds();
    for (int turn = 0; turn < kTurn; ++turn) {
      auto unit = direct.encode(*nv12Frames[(index + turn) % nv12Frames.size()]);
      theirs.insert(theirs.end(), unit.begin(), unit.end());
    }
    theirsCpu += processCpuSeconds() - cpuStarted;
    theirsSeconds += secondsSince(started);
  };
  for (auto _ : state) {
    ours.clear();
    theirs.clear();
    // Each goes first every other time: whichever runs first finds other caches.
    if ((index / kTurn) % 2 == 0) {
      oursTurn();
      directTurn();
    } else {
      directTurn();
      oursTurn();
    }
    index += kTurn;
    if (threads == 1 && ours != theirs) {
      state.SkipWithError("the wrapper's output differs from libx264's");
      break;
    }
  }
  const double frameCount = static_cast<double>(index);
  state.counters["ours_ms_per_frame"] = oursSeconds * 1000.0 / frameCount;
  state.counters["direct_ms_per_frame"] = theirsSeconds * 1000.0 / frameCount;
  state.counters["ratio"] = theirsSeconds > 0 ? oursSeconds / theirsSeconds : 0;
  state.counters["cpu_ratio"] = theirsCpu > 0 ? oursCpu / theirsCpu : 0;
}

void BM_X264EncodeVsLibX264Direct_1170x2532_1Thread(benchmark::State& state) {
  encodeVersusDirect(state, 1170, 2532, 1);
}
BENCHMARK(BM_X264EncodeVsLibX264Direct_1170x2532_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X264EncodeVsLibX264Direct_1170x2532_2Threads(benchmark::State& state) {
  encodeVersusDirect(state, 1170, 2532, 2);
}
BENCHMARK(BM_X264EncodeVsLibX264Direct_1170x2532_2Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The payloading both sides push their access units into.
constexpr const char* kPayloadPipeline =
    "appsrc name=src is-live=false format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency ! fakesink sync=false";

void pushAccessUnit(GstElement* source, const std::vector<std::uint8_t>& unit, std::int64_t pts) {
  if (unit.empty()) return;
  GstBuffer* buffer = wrap(unit.data(), unit.size());
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
  gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
}

// Pushes what `feed` makes through the payloading; gives process CPU seconds.
double runPayloading(const std::function<void(GstElement* source)>& feed) {
  GstElement* pipeline = gst_parse_launch(kPayloadPipeline, nullptr);
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  const double cpu = runPipeline(pipeline, [&] {
    feed(source);
    gst_app_src_end_of_stream(GST_APP_SRC(source));
  });
  gst_object_unref(source);
  gst_object_unref(pipeline);
  return cpu;
}

void BM_PushPathCpuPerFrameVsDirect_592x1280(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  constexpr int kWidth = 592, kHeight = 1280, kFrames = 180, kKbps = 2500, kFps = 60;
  auto frames = recordedFrames(kWidth, kHeight, 30);
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
    // Ours: NV12 by libyuv into a pooled buffer, our H.264 encoder.
    oursTotal += runPayloading([&](GstElement* source) {
      auto pool = PixelBufferPool::create({kWidth, kHeight}, PixelFormat::nv12VideoRange);
      X264VideoEncoder encoder("baseline");
      std::int64_t pts = 0;
      encoder.setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
        pushAccessUnit(source, image.buffer, pts);
        return true;
      });
      encoder.startEncode({.width = kWidth, .height = kHeight, .startBitrateKbps = kKbps, .maxFramerate = kFps}, 1);
      for (int index = 0; index < kFrames; ++index) {
        auto nv12 = pool->makeBuffer();
        convertToNV12(*frames[index % frames.size()], *nv12);
        pts = static_cast<std::int64_t>(index) * 16'666'667;
        encoder.encode({.buffer = std::move(nv12), .timeStampNs = pts}, {});
      }
    });

    // The reference: libyuv and libx264 called directly, into one reused buffer.
    theirsTotal += runPayloading([&](GstElement* source) {
      std::vector<std::uint8_t> nv12(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
      std::uint8_t* y = nv12.data();
      std::uint8_t* uv = nv12.data() + static_cast<std::size_t>(kWidth) * kHeight;
      DirectX264 direct(kWidth, kHeight, 1, kKbps, kFps);
      for (int index = 0; index < kFrames; ++index) {
        const auto& frame = frames[index % frames.size()];
        libyuv::ARGBToNV12(frame->plane(0), frame->bytesPerRow(0), y, kWidth, uv, kWidth, kWidth, kHeight);
        pushAccessUnit(source, direct.encode(y, uv, kWidth), static_cast<std::int64_t>(index) * 16'666'667);
      }
    });
  }
  const double perRun = static_cast<double>(state.iterations()) * kFrames;
  state.counters["ours_cpu_ms_per_frame"] = oursTotal * 1000.0 / perRun;
  state.counters["direct_cpu_ms_per_frame"] = theirsTotal * 1000.0 / perRun;
  state.counters["ratio"] = theirsTotal > 0 ? oursTotal / theirsTotal : 0;
}
BENCHMARK(BM_PushPathCpuPerFrameVsDirect_592x1280)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tessaran
