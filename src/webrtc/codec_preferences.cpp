/*
 * Turns a list of supported codecs into preferred names, then picks one concrete codec entry for
 * those names. The first step yields upper-case names in order of preference, and the second walks
 * them in that order, so an earlier name wins wherever its codec sits in the supported list.
 */
#include "webrtc/codec_preferences.h"

#include <algorithm>
#include <set>

#include "base/unicode/unicode.h"

namespace tessaran {

std::vector<std::string> resolvePreferredCodecNames(const std::vector<RtcVideoCodecInfo>& supportedCodecs,
                                                    bool hardwareCodecEnabled) {
  std::set<std::string> supported;
  for (const auto& codec : supportedCodecs) supported.insert(unicode::asciiUppercased(codec.name));
  std::vector<std::string> names;
  // VP8 replaces H264 here rather than preceding it. Without VP8 support, the disabled-hardware
  // case falls through to H264.
  if (!hardwareCodecEnabled && supported.contains("VP8")) {
    names.push_back("VP8");
  } else if (supported.contains("H264")) {
    names.push_back("H264");
  }
  if (supported.contains("H265") || supported.contains("HEVC")) {
    names.push_back("H265");
    names.push_back("HEVC");
  }
  if (names.empty()) names.push_back("H264");
  return names;
}

std::optional<RtcVideoCodecInfo> preferredEncoderCodec(const std::vector<std::string>& names,
                                                       const std::vector<RtcVideoCodecInfo>& supportedCodecs) {
  const auto sameName = [](const std::string& a, const std::string& b) { return unicode::asciiUppercased(a) == unicode::asciiUppercased(b); };
  for (const auto& name : names) {
    // Given 640c1f before 42e01f, this pass returns 42e01f; if no entry has the 42e0 prefix, the
    // loop below takes the first H264 entry.
    if (name == "H264") {
      for (const auto& codec : supportedCodecs) {
        if (!sameName(codec.name, "H264")) continue;
        auto profile = codec.parameters.find("profile-level-id");
        if (profile != codec.parameters.end() && unicode::asciiLowercased(profile->second).starts_with("42e0")) return codec;
      }
    }
    for (const auto& codec : supportedCodecs) {
      if (sameName(codec.name, name)) return codec;
    }
  }
  return std::nullopt;
}

}  // namespace tessaran
