/*
 * Runs ScreenContentEncoder against a stub compression session, then checks the encoder factory
 * and one real session. The encoder gets its sessions from a lambda in the fixture, which keeps
 * each one so that a test can look at it later. Frames given to the encoder show up as requests on
 * the stub; nothing comes back until the test calls output() or fail() with a frame's presentation
 * time. That time is the key by which the encoder finds the pending entry holding the frame's
 * timestamp, rotation and capture time. The stub runs the callback within the call, so the tests
 * can read the resulting images at once without waiting.
 */
#include "webrtc/screen_content_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using Session = VideoToolboxHEVCSession;

// A compression session that records requests and hands outputs back when told.
class StubSession : public Session {
 public:
  StubSession(Configuration configuration, OutputCallback callback) : Session(configuration, std::move(callback)) {}
  // A failed start throws before running is set, so encode() on this session would throw
  // sessionInvalid afterwards.
  void start() override {
    if (failStart) throw SessionError(SessionError::Case::createSessionFailed, -12903);
    running = true;
  }
  // A frame is recorded only after both checks, so a refused one leaves no trace in requests. No
  // output is produced here: the frame stays in flight until the test answers it, which is how the
  // tests fill the encoder's pending list.
  void encode(PixelBufferRef, std::int64_t presentationTimeNs, bool forceKeyframe) override {
    if (!running) throw SessionError(SessionError::Case::sessionInvalid, 0);
    if (refuseEncode) throw SessionError(SessionError::Case::encodeFailed, -1);
    requests.push_back({presentationTimeNs, forceKeyframe});
  }
  void updateRates(std::int64_t bitrateBps, std::int64_t fps) override { rates.push_back({bitrateBps, fps}); }
  void invalidate() override { running = false; }

  // Answers the frame encoded with this pts. The sample is built in length-prefixed form: the
  // default NAL unit becomes 00 00 00 03 26 01 AA, which the encoder has to turn into start codes.
  void output(std::int64_t pts, bool key, std::vector<std::uint8_t> nal = {0x26, 0x01, 0xAA}) {
    HevcSample sample;
    // Only the last of the four length bytes is filled, so a NAL unit passed here must be no
    // longer than 255 bytes.
    std::vector<std::uint8_t> data{0, 0, 0, static_cast<std::uint8_t>(nal.size())};
    data.insert(data.end(), nal.begin(), nal.end());
    sample.data = data;
    sample.formatDescription = HevcSample::FormatDescription{{{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}}, 4};
    // A key frame depends on no other, so the attachment is the inverse of key and agrees with the
    // flag in the EncodedFrame below.
    sample.attachments = std::vector<std::map<std::string, HevcSample::Attachment>>{{{"DependsOnOthers", !key}}};
    outputCallback()(EncodedFrame{sample, key, static_cast<std::int64_t>(data.size() * 8), pts}, pts);
  }
  // The callback gets an error in place of a frame, but still with the pts, so the encoder can
  // tell which pending entry it ends.
  void fail(std::int64_t pts) { outputCallback()(SessionError(SessionError::Case::encodeFailed, -1), pts); }

  struct Request {
    std::int64_t pts;
    bool key;
    // ElementsAre compares recorded requests with expected ones through this operator.
    bool operator==(const Request&) const = default;
  };
  std::vector<Request> requests;
  std::vector<std::pair<std::int64_t, std::int64_t>> rates;
  bool running = false;
  bool failStart = false;
  bool refuseEncode = false;
};

class ScreenContentEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The failure flag is copied while the session is being made, before the encoder can start it,
    // so a test must set failNextStart ahead of startEncode(). Holding a shared pointer in
    // sessions keeps replaced sessions alive for later checks.
    encoder = ScreenContentEncoder::create(nullptr, [this](Session::Configuration configuration, Session::OutputCallback callback) {
      auto session = std::make_shared<StubSession>(configuration, std::move(callback));
      session->failStart = failNextStart;
      sessions.push_back(session);
      return session;
    });
    encoder->setCallback([this](const EncodedImage& image, const CodecSpecificInfo&) {
      images.push_back(image);
      return true;
    });
  }
  // ptsNs is what outputs are matched by; rtp is a separate value that must come back unchanged on
  // the image. The frames can share one buffer because the stub ignores the pixels.
  RtcVideoFrame frame(std::int64_t ptsNs, std::uint32_t rtp, RtcVideoRotation rotation = RtcVideoRotation::r0) {
    return RtcVideoFrame{.buffer = buffer, .rotation = rotation, .timeStampNs = ptsNs, .timeStamp = rtp};
  }
  // The newest session, which changes with each successful or failed start; one must have been
  // made before this is called.
  StubSession& session() { return *sessions.back(); }

  PixelBufferRef buffer = PixelBuffer::create({64, 64}, PixelFormat::nv12VideoRange);
  std::shared_ptr<ScreenContentEncoder> encoder;
  std::vector<std::shared_ptr<StubSession>> sessions;
  std::vector<EncodedImage> images;
  bool failNextStart = false;
};

TEST_F(ScreenContentEncoderTest, StartConfiguresTheSessionFromTheSettings) {
  struct Row {
    std::int64_t startKbps;
    std::int64_t expectedBps;
  };
  // The rows sit on both sides of a floor of 200 kbit/s: 150 is raised to 200,000 bit/s, 200
  // stays, and 201 already passes through as 201,000.
  for (auto row : {Row{150, 200'000}, Row{200, 200'000}, Row{201, 201'000}, Row{2500, 2'500'000}}) {
    ASSERT_EQ(encoder->startEncode({.width = 592, .height = 1280, .startBitrateKbps = row.startKbps, .maxFramerate = 60}, 4), 0);
    const auto& configuration = session().configuration();
    EXPECT_EQ(configuration.maxBitrateBps, row.expectedBps);
    EXPECT_EQ(configuration.maxKeyframeInterval, 600);
    EXPECT_EQ(configuration.fps, 60);
    EXPECT_EQ(configuration.qpCap, 38);
    EXPECT_TRUE(configuration.enableLTR);
  }
  // Each start invalidated the session before it.
  EXPECT_FALSE(sessions[0]->running);
  EXPECT_TRUE(session().running);
  // The floor belongs to the start only: a later 150 kbit/s reaches the session as 150,000 bit/s.
  encoder->setBitrate(150, 30);
  EXPECT_THAT(session().rates, ElementsAre(std::pair<std::int64_t, std::int64_t>{150'000, 30}));

  failNextStart = true;
  EXPECT_EQ(encoder->startEncode({.width = 64, .height = 64, .startBitrateKbps = 300, .maxFramerate = 30}, 1), -1);
  EXPECT_EQ(encoder->encode(frame(1, 1), {}), -1);  // the old session was invalidated, no new one runs
}

TEST_F(ScreenContentEncoderTest, TwoFramesInFlightDropTheThirdUnlessItAsksForAKeyFrame) {
  ASSERT_EQ(encoder->startEncode({.width = 64, .height = 64, .startBitrateKbps = 500, .maxFramerate = 30}, 1), 0);
  EXPECT_EQ(encoder->encode(frame(1000, 1), {}), 0);
  EXPECT_EQ(encoder->encode(frame(2000, 2), {}), 0);
  // Dropping a frame is not an error: the call returns 0, and only the unchanged pending count and
  // the missing request show it.
  EXPECT_EQ(encoder->encode(frame(3000, 3), {VideoFrameType::delta}), 0);
  EXPECT_EQ(encoder->pendingFrames().size(), 2u);
  // The same pts can be offered again because the dropped frame left no entry. A key frame passes
  // the limit of two, which brings the pending count to three.
  EXPECT_EQ(encoder->encode(frame(3000, 3), {VideoFrameType::key}), 0);
  EXPECT_THAT(session().requests, ElementsAre(StubSession::Request{1000, false}, StubSession::Request{2000, false},
                                              StubSession::Request{3000, true}));
  EXPECT_EQ(encoder->pendingFrames().size(), 3u);

  // A refused frame takes its entry back.
  session().refuseEncode = true;
  // It has to ask for a key frame: with three pending, a delta frame would be dropped with 0
  // before the session could refuse it.
  EXPECT_EQ(encoder->encode(frame(4000, 4), {VideoFrameType::key}), -1);
  EXPECT_EQ(encoder->pendingFrames().size(), 3u);
  EXPECT_EQ(encoder->encode({.buffer = nullptr}, {}), -1);
}

TEST_F(ScreenContentEncoderTest, OutputsAreStampedWithTheirOwnFramesValues) {
  ASSERT_EQ(encoder->startEncode({.width = 592, .height = 1280, .startBitrateKbps = 500, .maxFramerate = 30}, 1), 0);
  encoder->encode(frame(5'000'000, 0x80000001u, RtcVideoRotation::r90), {});
  encoder->encode(frame(6'000'000, 7), {});
  session().output(5'000'000, true);
  session().output(6'000'000, false);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].timeStamp, 0x80000001u);  // negative as a signed 32-bit value, kept unchanged
  EXPECT_EQ(images[0].rotation, RtcVideoRotation::r90);
  // Capture time is the presentation time in milliseconds: 5,000,000 ns gives 5.
  EXPECT_EQ(images[0].captureTimeMs, 5);
  EXPECT_EQ(images[0].frameType, VideoFrameType::key);
  EXPECT_EQ(images[0].contentType, VideoContentType::screenshare);
  EXPECT_EQ(images[0].encodedWidth, 592);
  EXPECT_EQ(images[1].timeStamp, 7u);
  EXPECT_EQ(images[1].frameType, VideoFrameType::delta);
  // Key frames begin with the parameter sets, delta frames with their NAL unit.
  EXPECT_EQ(images[0].buffer, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1,
                                                         0x44, 0x01, 0, 0, 0, 1, 0x26, 0x01, 0xAA}));
  EXPECT_EQ(images[1].buffer, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x26, 0x01, 0xAA}));
  EXPECT_TRUE(encoder->pendingFrames().empty());

  // An output with no pending frame has no values to carry: it is not sent.
  session().output(9'000'000, false);
  EXPECT_EQ(images.size(), 2u);
}

TEST_F(ScreenContentEncoderTest, AnOutputOvertakenByALaterFramesOutputIsDroppedNotSentWithZeros) {
  ASSERT_EQ(encoder->startEncode({.width = 64, .height = 64, .startBitrateKbps = 500, .maxFramerate = 30}, 1), 0);
  encoder->encode(frame(1'000'000, 11), {});
  encoder->encode(frame(2'000'000, 22), {});
  // This output also retires the older entry of 1,000,000, so the output that follows finds no
  // entry and yields no image.
  session().output(2'000'000, false);  // the later frame's output first
  session().output(1'000'000, true);   // then the earlier one's
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].timeStamp, 22u);
  EXPECT_EQ(images[0].captureTimeMs, 2);
  for (const auto& image : images) {
    EXPECT_NE(image.timeStamp, 0u);
    EXPECT_NE(image.captureTimeMs, 0);
  }
  // The next frame is stamped with its own values.
  encoder->encode(frame(3'000'000, 33), {});
  session().output(3'000'000, false);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].timeStamp, 33u);
  EXPECT_EQ(images[1].captureTimeMs, 3);
  EXPECT_TRUE(encoder->pendingFrames().empty());
}

TEST_F(ScreenContentEncoderTest, FailedAndEmptyOutputsRetireTheirFramesSoLaterOnesKeepTheirOwnValues) {
  ASSERT_EQ(encoder->startEncode({.width = 64, .height = 64, .startBitrateKbps = 500, .maxFramerate = 30}, 1), 0);
  encoder->encode(frame(1000, 11), {});
  encoder->encode(frame(2000, 22), {});
  session().fail(1000);               // a failure result
  // An empty NAL unit leaves just a zero length prefix, so there is no image to send, but the
  // entry must go all the same.
  session().output(2000, false, {});  // converts to nothing
  EXPECT_TRUE(encoder->pendingFrames().empty());
  // Nothing is stuck: the next frames are taken and stamped with their own values.
  EXPECT_EQ(encoder->encode(frame(3000, 33), {}), 0);
  EXPECT_EQ(encoder->encode(frame(4000, 44), {}), 0);
  session().output(4000, false);  // 3000's output never comes: it is retired with this one
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].timeStamp, 44u);
  EXPECT_TRUE(encoder->pendingFrames().empty());
  // This is the real proof that nothing was stuck: encode() returns 0 for dropped frames too, and
  // two leftover entries would have kept 3000 and 4000 from the session, leaving two requests
  // instead of four.
  EXPECT_THAT(session().requests.size(), 4u);
}

TEST_F(ScreenContentEncoderTest, ReleaseEmptiesThePendingFramesAndKeepsTheCallback) {
  ASSERT_EQ(encoder->startEncode({.width = 64, .height = 64, .startBitrateKbps = 500, .maxFramerate = 30}, 1), 0);
  encoder->encode(frame(1000, 1), {});
  EXPECT_EQ(encoder->releaseEncoder(), 0);
  EXPECT_TRUE(encoder->pendingFrames().empty());
  EXPECT_EQ(encoder->encode(frame(2000, 2), {}), -1);
  ASSERT_EQ(encoder->startEncode({.width = 64, .height = 64, .startBitrateKbps = 500, .maxFramerate = 30}, 1), 0);
  encoder->encode(frame(3000, 3), {});
  // setCallback() ran once, in SetUp(), so an image arriving through the second session shows that
  // the release kept the callback.
  session().output(3000, true);
  EXPECT_EQ(images.size(), 1u);
}

TEST(ScreenContentEncoderFactoryTest, HevcNamesMakeTheScreenEncoderOthersTheDefaults) {
  ScreenContentEncoderFactory factory(nullptr);
  auto hevc = factory.createEncoder({"hevc", {}});
  ASSERT_TRUE(hevc);
  EXPECT_EQ(hevc->implementationName(), "Tessaran/HEVC-VT");
  EXPECT_EQ(hevc->resolutionAlignment(), 2);
  auto vp8 = factory.createEncoder({"VP8", {}});
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->implementationName(), "libvpx");
  // libx265 is here, so the list is the default factory's.
  EXPECT_EQ(factory.supportedCodecs(), DefaultVideoEncoderFactory().supportedCodecs());
  EXPECT_TRUE(VideoToolboxHEVCSession::isHardwareHEVCSupported(16, 16));
  EXPECT_FALSE(VideoToolboxHEVCSession::isHardwareHEVCSupported(0, 16));
}

TEST(VideoToolboxHEVCSessionTest, RealSessionProducesLengthPrefixedSamplesWithParameterSets) {
  std::vector<Session::EncodedFrame> frames;
  Session session({.width = 64, .height = 64, .fps = 30, .maxBitrateBps = 2'000'000, .maxKeyframeInterval = 300},
                  [&](Session::Output output, std::int64_t) {
                    // A failed ASSERT leaves only this lambda, not the test; the frame count
                    // checked further down then catches the missing frame.
                    ASSERT_TRUE(std::holds_alternative<Session::EncodedFrame>(output));
                    frames.push_back(std::get<Session::EncodedFrame>(output));
                  });
  auto picture = PixelBuffer::create({64, 64}, PixelFormat::nv12VideoRange);
  std::memset(picture->plane(0), 90, picture->byteCount());
  EXPECT_THROW(session.encode(picture, 0, false), Session::SessionError);  // before start
  session.start();
  session.start();  // a second start does nothing
  EXPECT_EQ(session.properties()->averageBitRate, 2'000'000);
  // The limit is two seconds' worth of the average rate, in bytes: 2,000,000 / 8 * 2 = 500,000.
  EXPECT_EQ(session.properties()->dataRateLimitBytes, 500'000);
  EXPECT_EQ(session.properties()->maxAllowedFrameQP, 38);
  session.encode(picture, 1'000, false);
  session.encode(picture, 2'000, false);
  // The odd bit checks the rounding: 1,000,001 / 8 * 2 is 250,000.25, and the limit becomes
  // 250,000.
  session.updateRates(1'000'001, 30);
  EXPECT_EQ(session.properties()->dataRateLimitBytes, 250'000);
  session.encode(picture, 3'000, true);
  // There is no wait before this check, so the session must have delivered its outputs by the time
  // the encode calls return.
  ASSERT_EQ(frames.size(), 3u);
  // The first frame is a key frame without being asked for, the third because it was forced.
  EXPECT_TRUE(frames[0].isKeyframe);
  EXPECT_TRUE(frames[0].sampleBuffer.isKeyframe());
  EXPECT_FALSE(frames[1].sampleBuffer.isKeyframe());
  EXPECT_TRUE(frames[2].isKeyframe);
  EXPECT_EQ(frames[1].presentationTimestampNs, 2'000);
  ASSERT_TRUE(frames[0].sampleBuffer.formatDescription);
  EXPECT_EQ(frames[0].sampleBuffer.formatDescription->parameterSets.size(), 3u);  // VPS, SPS, PPS
  auto annexB = HVCCToAnnexB::annexB(frames[0].sampleBuffer, true);
  ASSERT_TRUE(annexB);
  // Index 4 is the first byte after the four-byte start code. The NAL type is the six bits above
  // its lowest one: 0x40 >> 1 is 32, the VPS.
  EXPECT_EQ((*annexB)[4] >> 1 & 0x3F, 32);  // the VPS comes first

  session.invalidate();
  // EXPECT_THROW would check only the type; catching the error by hand lets its case be compared
  // as well.
  try {
    session.encode(picture, 4'000, false);
    FAIL();
  } catch (const Session::SessionError& error) {
    EXPECT_EQ(error.errorCase(), VideoToolboxHEVCSessionErrorCase::sessionInvalid);
  }
}

}  // namespace
}  // namespace tessaran
