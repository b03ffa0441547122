#include "webrtc/software_video_encoders.h"

#include <gtest/gtest.h>

#include <cstring>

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

struct Collected {
  std::vector<EncodedImage> images;
};

TEST(SoftwareVideoEncoders, EachCodecStartsWithAKeyFrameAndHonoursKeyRequests) {
  DefaultVideoEncoderFactory factory;
  for (const auto& codec : factory.supportedCodecs()) {
    SCOPED_TRACE(codec.name + (codec.parameters.contains("profile-level-id") ? " " + codec.parameters.at("profile-level-id") : ""));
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
// are key frames, and the requested one stays within half a second of the rate.
TEST(SoftwareVideoEncoders, KeyFramesOnlyWhenAskedAndSizedByTheRate) {
  DefaultVideoEncoderFactory factory;
  constexpr int kFps = 30;
  constexpr int kRequestedAt = 250;
  constexpr std::int64_t kBitrateKbps = 400;
  for (const auto& codec : factory.supportedCodecs()) {
    SCOPED_TRACE(codec.name + (codec.parameters.contains("profile-level-id") ? " " + codec.parameters.at("profile-level-id") : ""));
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
    if (codec.name == "H264") {
      EXPECT_LE(requestedSize * 8, static_cast<std::size_t>(kBitrateKbps * 1000 / 2));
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

}  // namespace
}  // namespace tessaran
