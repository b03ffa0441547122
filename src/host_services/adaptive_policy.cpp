#include "host_services/adaptive_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaran {

namespace {

using namespace adaptive_policy;

// Truncated toward zero and kept inside 64 bits. `value` is a number: the
// conversion of a NaN is undefined.
std::int64_t truncatedBps(double value) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
  return static_cast<std::int64_t>(std::trunc(std::min(value, kMax)));
}

// The share of the connection's estimate the sender may use, or nothing when
// the estimate gives none to follow: absent, zero, negative or not a number.
// The one check of a value from outside: a NaN compares false here.
std::optional<std::int64_t> estimatedBps(std::optional<double> available) {
  if (!available || !(*available > 0)) return std::nullopt;
  return truncatedBps(*available * kAvailableBitrateShare);
}

std::int64_t reduced(std::int64_t bitrate, double factor) {
  return std::max(truncatedBps(static_cast<double>(bitrate) * factor), kLossBitrateFloorBps);
}

}  // namespace

AdaptiveTargets adaptiveTargets(const AdaptiveInputs& inputs) {
  if (inputs.policy == AdaptivePolicy::qualityFirst) {
    return {.bitrateBps = inputs.configuredBitrateBps, .fps = inputs.configuredFps};
  }
  const double loss = inputs.packetLossPercent.value_or(0);

  std::optional<std::int64_t> bitrate = inputs.configuredBitrateBps;
  if (const auto base = estimatedBps(inputs.availableOutgoingBitrateBps)) {
    bitrate = inputs.configuredBitrateBps ? std::min(*inputs.configuredBitrateBps, *base) : *base;
  }
  if (bitrate) {
    // Below moderate loss no floor applies: a small estimate is followed as it is.
    if (loss >= kHeavyLossPercent) {
      bitrate = reduced(*bitrate, 0.6);
    } else if (loss >= kModerateLossPercent) {
      bitrate = reduced(*bitrate, 0.8);
    }
  }

  std::int64_t fps = inputs.configuredFps;
  if (inputs.missingFrames > inputs.configuredFps) fps = std::min(fps, kReducedFps);
  if (loss >= kHeavyLossPercent) {
    fps = std::min(fps, kHeavyLossFps);
  } else if (loss >= kModerateLossPercent) {
    fps = std::min(fps, kReducedFps);
  }
  if (inputs.roundTripTimeMs && *inputs.roundTripTimeMs >= kHighRoundTripMs) fps = std::min(fps, kReducedFps);
  return {.bitrateBps = bitrate, .fps = std::max(fps, kMinimumFps)};
}

bool adaptiveKeyframeDue(const AdaptiveInputs& inputs, std::optional<ContinuousClock::time_point> lastRequestAt,
                         ContinuousClock::time_point now) {
  const bool lossy = inputs.packetLossPercent && *inputs.packetLossPercent > kKeyframeLossPercent;
  if (!lossy && inputs.missingFrames <= inputs.configuredFps) return false;
  const auto last = lastRequestAt.value_or(now - kNeverRequestedAge);
  return now - last >= kKeyframeSpacing;
}

}  // namespace tessaran
