// The video send path, the one place where the host drops a frame on its way
// to a viewer: every frame offered is either encoded or counted as dropped,
// and the local source reports the count of its track's path. On real
// GStreamer elements (a webrtcbin without a peer, its pipeline not playing)
// and the real H.264 encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "webrtc/default_video_encoder_factory.h"
#include "webrtc/gst/gst_media.h"

namespace tessaran::gst {
namespace {

using namespace std::chrono_literals;

struct OfferCase {
  const char* name;
  int frames = 0;
  std::chrono::milliseconds spacing{0};  // between the frames' timestamps; all are offered at once
  int outputFps = 30;
  bool trackEnabled = true;
  int atLeastDropped = 0;
  int atLeastEncoded = 0;
};

void PrintTo(const OfferCase& testCase, std::ostream* out) { *out << testCase.name; }

class VideoSendPathTest : public ::testing::TestWithParam<OfferCase> {
 protected:
  VideoSendPathTest() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    path = makePath();
  }
  // As the peer tears a session down: the path goes only once its pipeline
  // is down. A streaming thread may still be on its way into one of the
  // path's probes after stop(); released while the pipeline still played,
  // the path was freed under a packet entering the pacing probe.
  ~VideoSendPathTest() override {
    path->stop();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    path.reset();
    gst_object_unref(pipeline_);
  }

  std::shared_ptr<VideoSendPath> makePath() const {
    return std::make_shared<VideoSendPath>(pipeline_, webrtc_, 0, SendCodec{.name = "H264", .payloadType = 96},
                                           std::make_shared<DefaultVideoEncoderFactory>());
  }
  std::int64_t encoded() const { return path->counters().frames.load(); }
  std::int64_t dropped() const { return path->counters().framesDropped.load(); }

  std::shared_ptr<VideoSendPath> path;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // the pipeline's
};

TEST_P(VideoSendPathTest, EveryFrameOfferedIsEncodedOrCountedAsDropped) {
  const OfferCase& testCase = GetParam();
  ASSERT_TRUE(path->link());
  auto source = std::make_shared<LocalVideoSource>();
  auto track = std::make_shared<LocalVideoTrack>("video", source);
  source->addTrack(track);
  track->attach(path);
  track->setIsEnabled(testCase.trackEnabled);
  source->adaptOutputFormat(128, 128, testCase.outputFps);

  auto frame = PixelBuffer::create({128, 128}, PixelFormat::bgra);
  ASSERT_TRUE(frame);
  for (int index = 0; index < testCase.frames; ++index) {
    const auto timestamp = std::chrono::nanoseconds(testCase.spacing * index).count();
    source->captureFrame(RtcVideoFrame{.buffer = frame, .timeStampNs = timestamp});
  }
  // The encoder works on its own thread; the limit only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (encoded() + dropped() < testCase.frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);  // nothing more may come
  EXPECT_EQ(encoded() + dropped(), testCase.frames);
  EXPECT_GE(dropped(), testCase.atLeastDropped);
  EXPECT_GE(encoded(), testCase.atLeastEncoded);
  EXPECT_EQ(source->framesDropped(), dropped());
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoSendPathTest,
    ::testing::Values(
        // Faster than the encoder: waiting frames are replaced by newer ones.
        OfferCase{.name = "aBurstAtTheOutputRate", .frames = 60, .spacing = 34ms, .atLeastEncoded = 1},
        // Twice the output rate: every other frame is beyond it.
        OfferCase{.name = "twiceTheOutputRate", .frames = 60, .spacing = 17ms, .atLeastDropped = 29,
                  .atLeastEncoded = 1},
        OfferCase{.name = "theTrackSwitchedOff", .frames = 10, .spacing = 34ms, .trackEnabled = false,
                  .atLeastDropped = 10}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

// Stopping drops the frame that still waits, and counts it.
TEST_F(VideoSendPathTest, AFrameStillWaitingAtTheStopIsCounted) {
  ASSERT_TRUE(path->link());
  auto frame = PixelBuffer::create({128, 128}, PixelFormat::bgra);
  for (int index = 0; index < 30; ++index) path->offer(RtcVideoFrame{.buffer = frame, .timeStampNs = index * 34'000'000}, 30);
  path->stop();
  EXPECT_EQ(encoded() + dropped(), 30);
}

// A line takes one path: a second one is refused and gives back only what
// it took (the line's pad stays the first path's until both are gone).
TEST_F(VideoSendPathTest, ASecondPathForTheSameLineIsRefused) {
  ASSERT_TRUE(path->link());
  GstPad* line = gst_element_get_static_pad(webrtc_, "sink_0");
  ASSERT_NE(line, nullptr);
  const auto references = GST_OBJECT_REFCOUNT_VALUE(line);
  auto second = makePath();
  EXPECT_FALSE(second->link());
  second.reset();
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(line), references);
  gst_object_unref(line);
}

// Ending the stream with the pipeline playing: the path counts as ended
// only once nothing of it will still enter webrtcbin on its own.
class SendPathTeardownTest : public VideoSendPathTest {
 protected:
  void play() { ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE); }

  // The guard only ends a hang.
  template <class Condition>
  static bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Holds everything appsrc pushes until released.
  struct HeldSource {
    GstPad* pad = nullptr;
    gulong probe = 0;
    explicit HeldSource(GstElement* pipeline) {
      GstIterator* sources = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "appsrc");
      GValue item = G_VALUE_INIT;
      if (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
        pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "src");
        g_value_unset(&item);
      }
      gst_iterator_free(sources);
      if (pad) probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, nullptr, nullptr, nullptr);
    }
    void release() {
      if (probe) gst_pad_remove_probe(pad, std::exchange(probe, 0));
    }
    ~HeldSource() {
      release();
      if (pad) gst_object_unref(pad);
    }
  };
};

TEST_F(SendPathTeardownTest, EndsOnceTheEndOfStreamHasLeft) {
  ASSERT_TRUE(path->link());
  HeldSource held(pipeline_);
  ASSERT_NE(held.pad, nullptr);
  play();
  path->stop();
  // appsrc's thread waits in the probe with the stream's first event; the end is behind it.
  EXPECT_FALSE(path->streamEnded());
  held.release();
  EXPECT_TRUE(eventually([&] { return path->streamEnded(); }));
}

// Without DTLS (here: without any session description) webrtcbin holds the
// first packet, and the end of stream behind it, until the pipeline stops:
// waiting for that end would only wait for a deadline.
TEST_F(SendPathTeardownTest, EndsWithAPacketWebrtcbinHoldsBeforeDtls) {
  ASSERT_TRUE(path->link());
  play();
  auto frame = PixelBuffer::create({128, 128}, PixelFormat::bgra);
  ASSERT_TRUE(frame);
  std::int64_t timestamp = 0;
  ASSERT_TRUE(eventually([&] {
    path->offer(RtcVideoFrame{.buffer = frame, .timeStampNs = timestamp += 34'000'000}, 30);
    return encoded() > 0;
  }));
  path->stop();
  EXPECT_TRUE(eventually([&] { return path->streamEnded(); }));
}

// A path that never linked has nothing streaming.
TEST_F(SendPathTeardownTest, APathThatNeverLinkedHasEnded) {
  path->stop();
  EXPECT_TRUE(path->streamEnded());
}

}  // namespace
}  // namespace tessaran::gst
