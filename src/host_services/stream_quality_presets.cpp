/*
 * Maps a quality name to a stream configuration through a fixed table of presets. qualityPreset
 * lower-cases the name, takes the matching row or a separate fallback row, then lets the
 * resolution preference override the row's size cap. normalizedQuality does not read the table: it
 * reduces a name to one of four, and trims it first, which qualityPreset does not do.
 */
#include "host_services/stream_quality_presets.h"

#include <algorithm>
#include <array>

#include "platform/unicode/unicode.h"

namespace tessaran {
namespace {

struct Preset {
  std::string_view name;
  std::int64_t maxDimension;
  std::int64_t maxBitrateBps;
  std::int64_t maxFps;
  WebRTCDegradationPreference degradation;
  std::int64_t bufferDepth;
  AdaptivePolicy policy;
};

constexpr auto kMaintain = WebRTCDegradationPreference::maintainFramerate;
constexpr std::array kPresets{
    Preset{"low", 480, 600'000, 120, kMaintain, 3, AdaptivePolicy::balanced},
    Preset{"balanced", 720, 1'500'000, 120, kMaintain, 3, AdaptivePolicy::balanced},
    Preset{"medium", 720, 1'500'000, 120, kMaintain, 3, AdaptivePolicy::balanced},
    Preset{"high", 1280, 12'000'000, 60, kMaintain, 1, AdaptivePolicy::qualityFirst},
    Preset{"ultra", 1280, 24'000'000, 60, kMaintain, 1, AdaptivePolicy::qualityFirst},
};
// Kept out of the table so that the search never matches it. It differs from the balanced row only
// in its degradation preference.
constexpr Preset kOtherName{"", 720, 1'500'000, 120, WebRTCDegradationPreference::balanced, 3,
                            AdaptivePolicy::balanced};

}  // namespace

StreamConfiguration qualityPreset(std::string_view name, std::int64_t fps,
                                  std::optional<SessionResolutionPreference> resolution) {
  const std::string lowered = unicode::lowercased(name);
  const auto* found = std::find_if(kPresets.begin(), kPresets.end(),
                                   [&lowered](const Preset& preset) { return preset.name == lowered; });
  const Preset& preset = found == kPresets.end() ? kOtherName : *found;
  StreamConfiguration configuration;
  // The outer clamp can only lower the rate further: 90 becomes 60 for high and stays 90 for low,
  // while 0 or a negative rate becomes 1.
  configuration.fps = std::clamp<std::int64_t>(std::clamp<std::int64_t>(fps, 1, 120), 1, preset.maxFps);
  configuration.maxDimension = preset.maxDimension;
  configuration.maxBitrateBps = preset.maxBitrateBps;
  configuration.degradationPreference = preset.degradation;
  configuration.captureBufferDepth = preset.bufferDepth;
  configuration.adaptivePolicy = preset.policy;
  if (resolution == SessionResolutionPreference::cap1600) configuration.maxDimension = 1600;
  if (resolution == SessionResolutionPreference::cap1920) configuration.maxDimension = 1920;
  // An unset cap means no size limit; without a resolution preference the preset's cap stands.
  if (resolution == SessionResolutionPreference::native) configuration.maxDimension.reset();
  return configuration;
}

std::string normalizedQuality(std::string_view quality) {
  std::string name = unicode::lowercased(unicode::trimmed(quality));
  if (name == "low" || name == "balanced" || name == "high" || name == "ultra") return name;
  return "balanced";
}

}  // namespace tessaran
