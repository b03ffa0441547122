// default_video_encoder_factory.h: the encoders a session uses unless it is
// given others: libx264 for H264 (constrained baseline, baseline and high
// profiles), libvpx for VP8, libx265 for H265.
//
// setPreferredCodec() moves that codec to the front of supportedCodecs(), so
// the peer offers it first. Thread-safe.
//
//   auto factory = std::make_shared<DefaultVideoEncoderFactory>();
//   factory->setPreferredCodec({"H264", {{"profile-level-id", "42e01f"}, ...}});
#pragma once

#include <mutex>
#include <optional>

#include "webrtc/video_encoder.h"

namespace tessaran {

class DefaultVideoEncoderFactory : public IVideoEncoderFactory {
 public:
  // The codecs every instance supports, in the factory's order.
  static std::vector<RtcVideoCodecInfo> defaultSupportedCodecs();

  std::vector<RtcVideoCodecInfo> supportedCodecs() const override;
  std::unique_ptr<IVideoEncoder> createEncoder(const RtcVideoCodecInfo& codec) override;

  void setPreferredCodec(const RtcVideoCodecInfo& codec);
  std::optional<RtcVideoCodecInfo> preferredCodec() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RtcVideoCodecInfo> preferredCodec_;
};

}  // namespace tessaran
