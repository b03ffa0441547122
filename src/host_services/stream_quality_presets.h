// stream_quality_presets.h: the quality names a viewer may ask for and the
// stream configuration each one stands for. The session routes turn a
// request's quality, frame rate and resolution into a StreamConfiguration
// here; the names are matched without regard to letter case.
//
//   auto configuration = qualityPreset("HIGH", 90, SessionResolutionPreference::native);
//   // fps 60, no size cap, 12 Mbit/s, quality first, buffer depth 1
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host_services/host_webrtc_session_manager_types.h"
#include "models/session_messages.h"

namespace tessaran {

// The preset of a quality name ("low", "balanced" or "medium", "high",
// "ultra"; any other name gets the balanced sizes with the balanced
// degradation preference). The frame rate is clamped to 1...120, for "high"
// and "ultra" to 1...60; the resolution preference replaces the preset's
// size cap (native: none). No ICE servers and no aspect ratio: callers add
// what they need.
StreamConfiguration qualityPreset(std::string_view name, std::int64_t fps,
                                  std::optional<SessionResolutionPreference> resolution);

// The quality name sessions are configured with: trimmed and lower-cased;
// "medium" and every name outside "low", "balanced", "high" and "ultra"
// (the empty text included) become "balanced".
std::string normalizedQuality(std::string_view quality);

}  // namespace tessaran
