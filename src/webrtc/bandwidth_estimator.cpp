#include "webrtc/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>

namespace tessaran {

namespace {

using namespace std::chrono_literals;

constexpr double kLossDecreaseShare = 0.10;  // above: back off
constexpr double kLossIncreaseShare = 0.02;  // below: may probe up
constexpr double kDelayBackoff = 0.85;       // of the received rate
constexpr double kIncreasePerSecond = 0.08;
// Below this share of the estimate the sender is limited by its content.
constexpr double kApplicationLimitedShare = 0.6;
// A queue growing by this much per packet on average, twice running, is congestion.
constexpr double kOveruseDeltaOfDeltaNs = 300'000;
constexpr int kOveruseSamples = 2;
// The viewer receiving less than this share of what was sent: the link is full.
constexpr double kReceivedShareOfSent = 0.8;
// One back-off per this long: a reaction needs a round trip to show.
constexpr auto kDecreaseSpacing = 300ms;
// Transport-wide feedback this recent makes receiver reports redundant.
constexpr auto kTransportFeedbackFresh = 2s;
// With receiver reports only: a round trip this much above the least seen is a queue.
constexpr double kQueueRoundTripMs = 150;
constexpr double kSmoothing = 0.3;
constexpr double kRampGrowthPerSecond = 2.0;

}  // namespace

BandwidthEstimator::BandwidthEstimator(BandwidthBounds bounds) : bounds_(bounds), estimateBps_(0) {
  estimateBps_ = static_cast<double>(bounds_.startBps);
  clamp();
  startRamp();
}

void BandwidthEstimator::setBounds(BandwidthBounds bounds) {
  bounds_ = bounds;
  if (!lastUpdateAt_) estimateBps_ = static_cast<double>(bounds_.startBps);
  clamp();
  if (!lastUpdateAt_) startRamp();
}

void BandwidthEstimator::startRamp() {
  const double from = std::max(static_cast<double>(kRampStartBps), static_cast<double>(bounds_.minBps));
  rampAt_.reset();
  if (estimateBps_ > from) {
    rampBps_ = from;
  } else {
    rampBps_.reset();
  }
}

std::int64_t BandwidthEstimator::sendingRateBps() const {
  return static_cast<std::int64_t>(rampBps_ ? std::min(*rampBps_, estimateBps_) : estimateBps_);
}

void BandwidthEstimator::advanceRamp(std::chrono::nanoseconds at, bool congested, std::optional<double> receivedBps,
                                     std::optional<double> sentBps) {
  if (!rampBps_) return;
  if (congested) {
    // The path carries less than the start value said: the estimate goes on
    // from what it carried, or half the ramp's rate when the readings of the
    // first moments say less than that (their windows are still filling).
    const double carried = receivedBps && *receivedBps > 0 ? std::min(*receivedBps, *rampBps_) : *rampBps_;
    estimateBps_ = std::min(estimateBps_, std::max(kDelayBackoff * carried, 0.5 * *rampBps_));
    lastDecreaseAt_ = at;
    clamp();
    rampBps_.reset();
    return;
  }
  const auto elapsed = rampAt_ ? std::max(at - *rampAt_, 0ns) : 0ns;
  rampAt_ = at;
  // As with probing, only a sender that uses the ramp's rate learns that the path carries it.
  if (!sentBps || *sentBps >= kApplicationLimitedShare * *rampBps_) {
    *rampBps_ *= std::pow(kRampGrowthPerSecond, std::min(std::chrono::duration<double>(elapsed).count(), 1.0));
  }
  if (*rampBps_ >= estimateBps_) rampBps_.reset();
}

void BandwidthEstimator::clamp() {
  const double low = static_cast<double>(std::max<std::int64_t>(bounds_.minBps, 0));
  const double high = std::max(low, static_cast<double>(bounds_.maxBps));
  if (!std::isfinite(estimateBps_)) estimateBps_ = low;
  estimateBps_ = std::clamp(estimateBps_, low, high);
}

std::int64_t BandwidthEstimator::estimateBps() const { return static_cast<std::int64_t>(estimateBps_); }

void BandwidthEstimator::onTransportFeedback(const TransportFeedbackSample& sample) {
  if (sample.packetsSent <= 0) return;
  lastTransportFeedbackAt_ = sample.at;
  smoothedDeltaOfDeltaNs_ =
      (1 - kSmoothing) * smoothedDeltaOfDeltaNs_ + kSmoothing * static_cast<double>(sample.averageDeltaOfDeltaNs);
  const bool queueGrowing = smoothedDeltaOfDeltaNs_ > kOveruseDeltaOfDeltaNs;
  const bool linkFull = sample.bitrateSentBps > 0 && sample.bitrateReceivedBps < kReceivedShareOfSent * sample.bitrateSentBps;
  overuseCount_ = (queueGrowing || linkFull) ? overuseCount_ + 1 : 0;
  const double lossShare = std::clamp(sample.packetLossPercent / 100.0, 0.0, 1.0);
  update(sample.at, lossShare, overuseCount_ >= kOveruseSamples, sample.bitrateReceivedBps, sample.bitrateSentBps);
  advanceRamp(sample.at, overuseCount_ >= kOveruseSamples || lossShare > kLossDecreaseShare,
              sample.bitrateReceivedBps, sample.bitrateSentBps);
}

void BandwidthEstimator::onReceiverReport(const ReceiverReportSample& sample) {
  if (lastTransportFeedbackAt_ && sample.at - *lastTransportFeedbackAt_ < kTransportFeedbackFresh) return;
  bool congested = false;
  if (sample.roundTripMs) {
    minRoundTripMs_ = std::min(minRoundTripMs_.value_or(*sample.roundTripMs), *sample.roundTripMs);
    congested = *sample.roundTripMs > *minRoundTripMs_ + kQueueRoundTripMs;
  }
  const double lossShare = std::clamp(sample.fractionLost.value_or(0), 0.0, 1.0);
  update(sample.at, lossShare, congested, std::nullopt, sample.bitrateSentBps);
  advanceRamp(sample.at, congested || lossShare > kLossDecreaseShare, std::nullopt, sample.bitrateSentBps);
}

void BandwidthEstimator::update(std::chrono::nanoseconds at, double lossShare, bool congested,
                                std::optional<double> receivedBps, std::optional<double> sentBps) {
  const auto elapsed = lastUpdateAt_ ? std::max(at - *lastUpdateAt_, 0ns) : 0ns;
  lastUpdateAt_ = at;
  const bool mayDecrease = !lastDecreaseAt_ || at - *lastDecreaseAt_ >= kDecreaseSpacing;
  if (congested || lossShare > kLossDecreaseShare) {
    if (!mayDecrease) return;
    double target = estimateBps_;
    if (lossShare > kLossDecreaseShare) target = std::min(target, estimateBps_ * (1 - 0.5 * lossShare));
    if (congested) {
      const double delivered = receivedBps && *receivedBps > 0 ? *receivedBps : estimateBps_;
      target = std::min(target, kDelayBackoff * delivered);
    }
    estimateBps_ = target;
    lastDecreaseAt_ = at;
    clamp();
    return;
  }
  if (lossShare >= kLossIncreaseShare) return;  // hold
  // Probing needs traffic: a sender far below the estimate learns nothing new.
  if (sentBps && *sentBps < kApplicationLimitedShare * estimateBps_) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  estimateBps_ *= std::pow(1 + kIncreasePerSecond, std::min(seconds, 1.0));
  clamp();
}

}  // namespace tessaran
