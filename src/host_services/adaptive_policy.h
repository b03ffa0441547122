// adaptive_policy.h: the host-side adaptive loop's decision for one round:
// the sender's bitrate and frame-rate targets from the capture's configured
// values and what the connection reports, and whether a key frame is due.
//
// Pure values; no clock of its own (the caller passes its instants).
//
//   AdaptiveInputs inputs{.policy = AdaptivePolicy::balanced, .configuredFps = 60, .configuredBitrateBps = 12'000'000,
//                         .availableOutgoingBitrateBps = 5e6, .packetLossPercent = 7};
//   AdaptiveTargets targets = adaptiveTargets(inputs);   // 3,200,000 bps, 24 fps
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock/clock.h"
#include "host_services/host_webrtc_session_manager_types.h"

namespace tessaran {

struct AdaptiveInputs {
  AdaptivePolicy policy = AdaptivePolicy::balanced;
  std::int64_t configuredFps = 30;                    // the shared capture's frame rate
  std::optional<std::int64_t> configuredBitrateBps;   // the shared capture's bitrate cap
  std::optional<double> availableOutgoingBitrateBps;  // absent without a snapshot or an estimate
  std::optional<double> packetLossPercent;            // absent: counts as no loss
  std::optional<double> roundTripTimeMs;
  std::int64_t missingFrames = 0;                     // frames short of the target in the window
};

struct AdaptiveTargets {
  std::optional<std::int64_t> bitrateBps;  // absent: no bitrate cap
  std::int64_t fps = 0;
  bool operator==(const AdaptiveTargets&) const = default;
};

namespace adaptive_policy {
inline constexpr double kAvailableBitrateShare = 0.8;
inline constexpr double kHeavyLossPercent = 12;
inline constexpr double kModerateLossPercent = 6;
inline constexpr double kKeyframeLossPercent = 10;
inline constexpr std::int64_t kLossBitrateFloorBps = 250'000;
inline constexpr std::int64_t kReducedFps = 24;
inline constexpr std::int64_t kHeavyLossFps = 15;
inline constexpr std::int64_t kMinimumFps = 10;
inline constexpr double kHighRoundTripMs = 250;
inline constexpr std::chrono::seconds kPeriod{2};
inline constexpr std::chrono::seconds kKeyframeSpacing{3};
// A session that never asked for a key frame counts as having asked this long ago.
inline constexpr std::chrono::seconds kNeverRequestedAge{60};
}  // namespace adaptive_policy

// qualityFirst keeps the configured values; balanced follows the connection.
AdaptiveTargets adaptiveTargets(const AdaptiveInputs& inputs);

// True when heavy loss or many missing frames ask for a key frame and the
// previous request (of any kind) is at least the spacing old.
bool adaptiveKeyframeDue(const AdaptiveInputs& inputs, std::optional<ContinuousClock::time_point> lastRequestAt,
                         ContinuousClock::time_point now);

}  // namespace tessaran
