#include "webrtc/software_video_encoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "webrtc/default_video_encoder_factory.h"

namespace tessaran {
namespace {

PixelBufferRef pattern(int width, int height, int seed) {
  auto buffer = PixelBuffer::create({width, height}, PixelFormat::bgra);
  for (int y = 0; y < height; ++y) {
    auto* row = buffer->plane(0) + static_cast<std::size_t>(y) * buffer->bytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x + seed);
      row[4 * x + 1] = static_cast<std::uint8_t>(y * 2);
      row[4 * x + 2] = static_cast<std::uint8_t>((x ^ y) + seed * 3);
      row[4 * x + 3] = 0xFF;
    }
  }
  return buffer;
}

std::string describe(const RtcVideoCodecInfo& codec) {
  const auto profile = codec.parameters.find("profile-level-id");
  return codec.name + (profile != codec.parameters.end() ? " " + profile->second : "");
}

struct Collected {
  std::vector<EncodedImage> images;
};

TEST(SoftwareVideoEncoders, EachCodecStartsWithAKeyFrameAndHonoursKeyRequests) {
  DefaultVideoEncoderFactory factory;
  for (const auto& codec : factory.supportedCodecs()) {
    SCOPED_TRACE(describe(codec));
    auto encoder = factory.createEncoder(codec);
    ASSERT_TRUE(encoder);
    Collected collected;
    encoder->setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
      collected.images.push_back(image);
      return true;
    });
    ASSERT_EQ(encoder->startEncode({.width = 160, .height = 96, .startBitrateKbps = 500, .maxFramerate = 30}, 1), 0);
    for (int frame = 0; frame < 4; ++frame) {
      const bool key = frame == 3;
      std::vector<VideoFrameType> types{key ? VideoFrameType::key : VideoFrameType::delta};
      RtcVideoFrame input{.buffer = pattern(161, 97, frame), .timeStampNs = frame * 33'000'000LL,
                          .timeStamp = static_cast<std::uint32_t>(frame * 3000)};
      ASSERT_EQ(encoder->encode(input, types), 0);
    }
    ASSERT_EQ(collected.images.size(), 4u);
    EXPECT_EQ(collected.images[0].frameType, VideoFrameType::key);
    EXPECT_EQ(collected.images[1].frameType, VideoFrameType::delta);
    EXPECT_EQ(collected.images[3].frameType, VideoFrameType::key);
    EXPECT_EQ(collected.images[2].timeStamp, 6000u);
    EXPECT_EQ(collected.images[2].captureTimeMs, 66);
    EXPECT_EQ(collected.images[0].encodedWidth, 160);  // odd sides cropped
    EXPECT_EQ(collected.images[0].encodedHeight, 96);
    if (codec.name != "VP8") {
      const auto& bytes = collected.images[0].buffer;
      ASSERT_GE(bytes.size(), 5u);
      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    }

    // A new size restarts the codec with a key frame; after release nothing encodes.
    ASSERT_EQ(encoder->encode({.buffer = pattern(96, 64, 9)}, {VideoFrameType::delta}), 0);
    EXPECT_EQ(collected.images.back().frameType, VideoFrameType::key);
    EXPECT_EQ(collected.images.back().encodedWidth, 96);
    EXPECT_EQ(encoder->setBitrate(300, 15), 0);
    ASSERT_EQ(encoder->encode({.buffer = pattern(96, 64, 10)}, {VideoFrameType::delta}), 0);
    EXPECT_EQ(encoder->releaseEncoder(), 0);
    EXPECT_EQ(encoder->encode({.buffer = pattern(96, 64, 11)}, {}), -1);
  }
  EXPECT_EQ(factory.createEncoder({"AV1", {}}), nullptr);
}

// A viewer on a slow link freezes for every key frame it did not ask for:
// over 13 s of changing content only the first frame and the requested one
// are key frames, and the requested one stays within a fifth of a second of
// the rate (every frame behind it waits that long on a link the rate fills).
TEST(SoftwareVideoEncoders, KeyFramesOnlyWhenAskedAndSizedByTheRate) {
  DefaultVideoEncoderFactory factory;
  constexpr int kFps = 30;
  constexpr int kRequestedAt = 250;
  constexpr std::int64_t kBitrateKbps = 400;
  for (const auto& codec : factory.supportedCodecs()) {
    SCOPED_TRACE(describe(codec));
    auto encoder = factory.createEncoder(codec);
    ASSERT_TRUE(encoder);
    std::vector<int> keyFrames;
    std::size_t requestedSize = 0;
    int index = 0;
    encoder->setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
      if (image.frameType == VideoFrameType::key) {
        keyFrames.push_back(index);
        if (index == kRequestedAt) requestedSize = image.buffer.size();
      }
      return true;
    });
    ASSERT_EQ(encoder->startEncode({.width = 160, .height = 96, .startBitrateKbps = kBitrateKbps,
                                    .maxBitrateKbps = kBitrateKbps, .maxFramerate = kFps}, 1), 0);
    for (index = 0; index < 13 * kFps; ++index) {
      std::vector<VideoFrameType> types{index == kRequestedAt ? VideoFrameType::key : VideoFrameType::delta};
      RtcVideoFrame input{.buffer = pattern(160, 96, index), .timeStampNs = index * 1'000'000'000LL / kFps,
                          .timeStamp = static_cast<std::uint32_t>(index * 3000)};
      ASSERT_EQ(encoder->encode(input, types), 0);
    }
    EXPECT_EQ(keyFrames, (std::vector<int>{0, kRequestedAt}));
    if (codec.name != "VP8") {  // libvpx does not bound a key frame by its buffer
      EXPECT_LE(requestedSize * 8, static_cast<std::size_t>(kBitrateKbps * 1000 / 5));
    }
  }
}

// A still screen lets the rate control spend little on each frame, so a key
// frame asked for then is sized by the encoder's buffer alone: within a
// fifth of a second of the rate, never the half second a slow link's queue
// cannot take.
TEST(SoftwareVideoEncoders, AKeyFrameOnAStillScreenStaysWithinAFifthOfASecondOfTheRate) {
  DefaultVideoEncoderFactory factory;
  constexpr int kFps = 30;
  constexpr std::int64_t kBitrateKbps = 300;
  auto still = PixelBuffer::create({320, 192}, PixelFormat::bgra);
  std::uint32_t noise = 52;
  for (int y = 0; y < 192; ++y) {
    auto* row = still->plane(0) + static_cast<std::size_t>(y) * still->bytesPerRow(0);
    for (int x = 0; x < 320 * 4; ++x) {
      noise = noise * 1664525u + 1013904223u;
      row[x] = static_cast<std::uint8_t>(noise >> 24);
    }
  }
  for (const auto& codec : factory.supportedCodecs()) {
    if (codec.name == "VP8") continue;  // libvpx does not bound a key frame by its buffer
    SCOPED_TRACE(describe(codec));
    auto encoder = factory.createEncoder(codec);
    ASSERT_TRUE(encoder);
    std::size_t requestedSize = 0;
    int index = 0;
    constexpr int kRequestedAt = 60;
    encoder->setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
      if (index == kRequestedAt && image.frameType == VideoFrameType::key) requestedSize = image.buffer.size();
      return true;
    });
    ASSERT_EQ(encoder->startEncode({.width = 320, .height = 192, .startBitrateKbps = kBitrateKbps,
                                    .maxBitrateKbps = kBitrateKbps, .maxFramerate = kFps}, 1), 0);
    for (index = 0; index <= kRequestedAt; ++index) {
      std::vector<VideoFrameType> types{index == kRequestedAt ? VideoFrameType::key : VideoFrameType::delta};
      RtcVideoFrame input{.buffer = still, .timeStampNs = index * 1'000'000'000LL / kFps,
                          .timeStamp = static_cast<std::uint32_t>(index * 3000)};
      ASSERT_EQ(encoder->encode(input, types), 0);
    }
    ASSERT_GT(requestedSize, 0u);
    EXPECT_LE(requestedSize * 8, static_cast<std::size_t>(kBitrateKbps * 1000 / 5));
  }
}

// The rate follows the bandwidth estimate, which falls to a tenth when the
// link narrows and comes back when it widens: every codec a viewer may
// negotiate sends at the new rate within a second of each change, on content
// that fills any of them. (An average bitrate took H264 3 s to come back after
// such a dip; libx265 kept sending at the rate it opened with.)
TEST(SoftwareVideoEncoders, EachCodecFollowsEachRateChangeWithinASecond) {
  DefaultVideoEncoderFactory factory;
  constexpr int kFps = 30;
  struct Stage {
    std::int64_t kbps;
    double atLeast, atMost;  // of the rate, sent over the stage's first second
  };
  const std::vector<Stage> stages{{2000, 0.8, 1.25}, {190, 0, 1.5}, {2000, 0.8, 1.25}};
  for (const auto& codec : factory.supportedCodecs()) {
    SCOPED_TRACE(describe(codec));
    auto encoder = factory.createEncoder(codec);
    ASSERT_TRUE(encoder);
    std::size_t bytes = 0;
    encoder->setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
      bytes += image.buffer.size();
      return true;
    });
    ASSERT_EQ(encoder->startEncode({.width = 320, .height = 640, .startBitrateKbps = stages.front().kbps,
                                    .maxBitrateKbps = stages.front().kbps, .maxFramerate = kFps}, 1), 0);
    int index = 0;
    for (const auto& stage : stages) {
      SCOPED_TRACE(stage.kbps);
      ASSERT_EQ(encoder->setBitrate(static_cast<std::uint32_t>(stage.kbps), kFps), 0);
      bytes = 0;
      std::size_t firstSecond = 0;
      for (int frame = 0; frame < 2 * kFps; ++frame, ++index) {
        RtcVideoFrame input{.buffer = pattern(320, 640, index), .timeStampNs = index * 1'000'000'000LL / kFps,
                            .timeStamp = static_cast<std::uint32_t>(index * 3000)};
        ASSERT_EQ(encoder->encode(input, {VideoFrameType::delta}), 0);
        if (frame == kFps - 1) firstSecond = bytes;
      }
      const double share = static_cast<double>(firstSecond) * 8 / 1000 / static_cast<double>(stage.kbps);
      EXPECT_GE(share, stage.atLeast);
      EXPECT_LE(share, stage.atMost);
    }
  }
}

TEST(SoftwareVideoEncoders, NV12InputEncodesToo) {
  X264VideoEncoder encoder;
  int images = 0;
  encoder.setCallback([&](const EncodedImage&, const CodecSpecificInfo&) { return ++images > 0; });
  ASSERT_EQ(encoder.startEncode({.width = 64, .height = 64, .startBitrateKbps = 300, .maxFramerate = 30}, 1), 0);
  auto nv12 = PixelBuffer::create({64, 64}, PixelFormat::nv12VideoRange);
  std::memset(nv12->plane(0), 100, nv12->byteCount());
  EXPECT_EQ(encoder.encode({.buffer = nv12}, {}), 0);
  EXPECT_EQ(images, 1);
  EXPECT_EQ(encoder.framesEncoded(), 1);
}

PixelBufferRef nv12Pattern(int width, int height, int seed) {
  auto buffer = PixelBuffer::create({width, height}, PixelFormat::nv12VideoRange);
  for (int y = 0; y < height; ++y) {
    auto* row = buffer->plane(0) + static_cast<std::size_t>(y) * buffer->bytesPerRow(0);
    for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(16 + ((x * 3 + y + seed * 5) % 220));
  }
  for (int y = 0; y < height / 2; ++y) {
    auto* row = buffer->plane(1) + static_cast<std::size_t>(y) * buffer->bytesPerRow(1);
    for (int x = 0; x < width / 2; ++x) {
      row[2 * x] = static_cast<std::uint8_t>(64 + ((x + seed) % 128));      // Cb
      row[2 * x + 1] = static_cast<std::uint8_t>(192 - ((y + seed) % 128));  // Cr
    }
  }
  return buffer;
}

// The same encoder made to copy NV12 frames into I420 first, as every codec
// that does not read NV12 does.
class X264ThroughI420 : public X264VideoEncoder {
 protected:
  bool readsNV12() const override { return false; }
};

std::vector<EncodedImage> encodeAll(IVideoEncoder& encoder, const std::vector<RtcVideoFrame>& frames,
                                    const std::vector<VideoFrameType>& frameTypes) {
  std::vector<EncodedImage> images;
  encoder.setCallback([&](const EncodedImage& image, const CodecSpecificInfo&) {
    images.push_back(image);
    return true;
  });
  EXPECT_EQ(encoder.startEncode({.width = 64, .height = 48, .startBitrateKbps = 300, .maxFramerate = 30}, 1), 0);
  for (std::size_t index = 0; index < frames.size(); ++index) {
    EXPECT_EQ(encoder.encode(frames[index], {frameTypes[index]}), 0) << "frame " << index;
  }
  return images;
}

// libx264 takes NV12 frames as they stand: the stream is byte for byte the
// one their I420 copies gave, through a key request and a change of size.
TEST(SoftwareVideoEncoders, NV12FramesEncodeAsTheirI420CopiesDid) {
  struct Step {
    int width;
    int height;
    VideoFrameType type;
  };
  const std::vector<Step> steps{
      {64, 48, VideoFrameType::delta}, {64, 48, VideoFrameType::delta}, {64, 48, VideoFrameType::key},
      {64, 48, VideoFrameType::delta}, {96, 32, VideoFrameType::delta},  // a new size restarts the codec
      {96, 32, VideoFrameType::delta}, {2, 2, VideoFrameType::delta},    // the smallest picture
  };
  std::vector<RtcVideoFrame> frames;
  std::vector<VideoFrameType> types;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const int seed = static_cast<int>(index);
    frames.push_back({.buffer = nv12Pattern(steps[index].width, steps[index].height, seed),
                      .timeStampNs = seed * 33'000'000LL, .timeStamp = static_cast<std::uint32_t>(seed * 3000)});
    types.push_back(steps[index].type);
  }
  X264VideoEncoder direct;
  X264ThroughI420 copied;
  const auto ours = encodeAll(direct, frames, types);
  const auto reference = encodeAll(copied, frames, types);
  ASSERT_EQ(ours.size(), steps.size());
  ASSERT_EQ(reference.size(), steps.size());
  for (std::size_t index = 0; index < steps.size(); ++index) {
    SCOPED_TRACE("frame " + std::to_string(index));
    EXPECT_EQ(ours[index].buffer, reference[index].buffer);
    EXPECT_EQ(ours[index].frameType, reference[index].frameType);
    EXPECT_EQ(ours[index].encodedWidth, steps[index].width);
    EXPECT_EQ(ours[index].encodedHeight, steps[index].height);
  }
  EXPECT_EQ(ours[2].frameType, VideoFrameType::key);
  EXPECT_EQ(ours[4].frameType, VideoFrameType::key);
  EXPECT_EQ(ours[5].frameType, VideoFrameType::delta);
}

}  // namespace
}  // namespace tessaran
