// codec_preferences.h: which video codecs a session or client prefers, and
// which of its encoder factory's codecs it asks that factory to prefer.
//
// The host session and the viewer client use the same rules: with the
// hardware codec switched off VP8 leads when it is supported, else H264; H265
// and HEVC follow whenever either is supported; nothing matching gives "H264".
//
//   auto names = resolvePreferredCodecNames(factory->defaultEncoderCodecs(), isHardwareCodecEnabled());
//   if (auto codec = preferredEncoderCodec(names, factory->defaultEncoderCodecs())) encoders->setPreferredCodec(*codec);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "webrtc/video_encoder.h"

namespace tessaran {

std::vector<std::string> resolvePreferredCodecNames(const std::vector<RtcVideoCodecInfo>& supportedCodecs,
                                                    bool hardwareCodecEnabled);

// For "H264" a constrained-baseline entry (profile-level-id 42e0…) first, then
// the first entry of the name (any case); nullopt when no name has one.
std::optional<RtcVideoCodecInfo> preferredEncoderCodec(const std::vector<std::string>& names,
                                                       const std::vector<RtcVideoCodecInfo>& supportedCodecs);

}  // namespace tessaran
