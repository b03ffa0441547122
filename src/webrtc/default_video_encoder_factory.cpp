/*
 * Advertises a fixed list of video codecs and creates the software encoder that matches a
 * requested one. A preferred codec, stored under a mutex, changes only the order of the advertised
 * list; creating an encoder does not consult it.
 */
#include "webrtc/default_video_encoder_factory.h"

#include <algorithm>

#include "base/unicode/unicode.h"
#include "webrtc/software_video_encoders.h"

namespace tessaran {
namespace {

RtcVideoCodecInfo h264(const char* profileLevelId) {
  return {"H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", profileLevelId}}};
}

}  // namespace

std::vector<RtcVideoCodecInfo> DefaultVideoEncoderFactory::defaultSupportedCodecs() {
  return {h264("42e01f"), h264("42001f"), h264("640c1f"), {"VP8", {}}, {"H265", {}}};
}

std::vector<RtcVideoCodecInfo> DefaultVideoEncoderFactory::supportedCodecs() const {
  auto codecs = defaultSupportedCodecs();
  if (auto preferred = preferredCodec()) {
    auto found = std::find(codecs.begin(), codecs.end(), *preferred);
    // Moves the match to the front and keeps the others in order: preferring VP8 gives VP8, the
    // three H264 entries, then H265. A preference equal to no entry leaves the default order.
    if (found != codecs.end()) std::rotate(codecs.begin(), found, found + 1);
  }
  return codecs;
}

void DefaultVideoEncoderFactory::setPreferredCodec(const RtcVideoCodecInfo& codec) {
  std::lock_guard lock(mutex_);
  preferredCodec_ = codec;
}

std::optional<RtcVideoCodecInfo> DefaultVideoEncoderFactory::preferredCodec() const {
  std::lock_guard lock(mutex_);
  return preferredCodec_;
}

// Matches the name in any ASCII case; an unknown name yields nullptr, so callers must check the
// result.
std::unique_ptr<IVideoEncoder> DefaultVideoEncoderFactory::createEncoder(const RtcVideoCodecInfo& codec) {
  const auto name = unicode::asciiUppercased(codec.name);
  if (name == "H264") return std::make_unique<X264VideoEncoder>(X264VideoEncoder::profileFor(codec));
  if (name == "VP8") return std::make_unique<Vp8VideoEncoder>();
  if (name == "H265" || name == "HEVC") return std::make_unique<X265VideoEncoder>();
  return nullptr;
}

}  // namespace tessaran
