// video_encoder.h: the encoder interface between pushed frames and the RTP
// payloaders, and the factory that picks an encoder per codec.
//
// The peer layer calls an encoder from its own streaming thread: start, then
// frames, rate changes and finally release, never two calls at once unless an
// implementation says so. Encoded images go to the callback on whatever
// thread produced them. Results follow the framework's convention: 0 success,
// -1 failure.
//
//   auto encoder = factory->createEncoder({"H264", {{"profile-level-id", "42e01f"}}});
//   encoder->setCallback([](const EncodedImage& image, const CodecSpecificInfo&) { ...; return true; });
//   encoder->startEncode({.width = 592, .height = 1280, .startBitrateKbps = 2000, .maxFramerate = 60}, 1);
//   encoder->encode(frame, {VideoFrameType::key});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

struct RtcVideoCodecInfo {
  std::string name;
  std::map<std::string, std::string> parameters;
  bool operator==(const RtcVideoCodecInfo&) const = default;
};

// Rotation of a frame, clockwise degrees.
enum class RtcVideoRotation { r0 = 0, r90 = 90, r180 = 180, r270 = 270 };

struct RtcVideoFrame {
  PixelBufferRef buffer;  // BGRA or NV12
  RtcVideoRotation rotation = RtcVideoRotation::r0;
  std::int64_t timeStampNs = 0;
  std::uint32_t timeStamp = 0;  // RTP, 90 kHz
};

// The framework's frame type numbers.
enum class VideoFrameType { empty = 0, key = 3, delta = 4 };
// 0 unspecified, 1 screen content.
enum class VideoContentType { unspecified = 0, screenshare = 1 };

struct VideoEncoderSettings {
  int width = 0;
  int height = 0;
  std::int64_t startBitrateKbps = 0;
  std::int64_t maxBitrateKbps = 0;  // 0: no separate maximum
  int maxFramerate = 60;
};

struct EncodedImage {
  std::vector<std::uint8_t> buffer;  // Annex-B for H.264/HEVC, a VP8 frame for VP8
  int encodedWidth = 0;
  int encodedHeight = 0;
  VideoFrameType frameType = VideoFrameType::delta;
  VideoContentType contentType = VideoContentType::unspecified;
  RtcVideoRotation rotation = RtcVideoRotation::r0;
  std::uint32_t timeStamp = 0;
  std::int64_t captureTimeMs = 0;
  std::int64_t encodeStartMs = 0;
  std::int64_t encodeFinishMs = 0;
  std::optional<int> qp;
};

// Codec details handed with an image; the H.264 packetisation mode is the only one used.
struct CodecSpecificInfo {
  std::string codecName;
  int packetizationMode = 1;  // non-interleaved
};

class IVideoEncoder {
 public:
  using Callback = std::function<bool(const EncodedImage&, const CodecSpecificInfo&)>;

  virtual ~IVideoEncoder() = default;
  virtual void setCallback(Callback callback) = 0;
  virtual int startEncode(const VideoEncoderSettings& settings, int numberOfCores) = 0;
  // A frame type `key` in the list asks for a key frame.
  virtual int encode(const RtcVideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) = 0;
  virtual int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) = 0;
  virtual int releaseEncoder() = 0;
  virtual std::string implementationName() const = 0;
  virtual int resolutionAlignment() const { return 1; }
};

class IVideoEncoderFactory {
 public:
  virtual ~IVideoEncoderFactory() = default;
  virtual std::vector<RtcVideoCodecInfo> supportedCodecs() const = 0;
  // nullptr for a codec it cannot encode.
  virtual std::unique_ptr<IVideoEncoder> createEncoder(const RtcVideoCodecInfo& codec) = 0;
};

}  // namespace tessaran
