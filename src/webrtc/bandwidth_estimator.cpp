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

}  // namespace

BandwidthEstimator::BandwidthEstimator(BandwidthBounds bounds) : bounds_(bounds), estimateBps_(0) {
  estimateBps_ = static_cast<double>(bounds_.startBps);
  clamp();
}

void BandwidthEstimator::setBounds(BandwidthBounds bounds) {
  bounds_ = bounds;
  if (!lastUpdateAt_) estimateBps_ = static_cast<double>(bounds_.startBps);
  clamp();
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
  update(sample.at, std::clamp(sample.packetLossPercent / 100.0, 0.0, 1.0), overuseCount_ >= kOveruseSamples,
         sample.bitrateReceivedBps, sample.bitrateSentBps);
}

void BandwidthEstimator::onReceiverReport(const ReceiverReportSample& sample) {
  if (lastTransportFeedbackAt_ && sample.at - *lastTransportFeedbackAt_ < kTransportFeedbackFresh) return;
  bool congested = false;
  if (sample.roundTripMs) {
    minRoundTripMs_ = std::min(minRoundTripMs_.value_or(*sample.roundTripMs), *sample.roundTripMs);
    congested = *sample.roundTripMs > *minRoundTripMs_ + kQueueRoundTripMs;
  }
  update(sample.at, std::clamp(sample.fractionLost.value_or(0), 0.0, 1.0), congested, std::nullopt,
         sample.bitrateSentBps);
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
