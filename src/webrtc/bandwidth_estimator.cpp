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
// Within kNearCapacity of what the link carried when it last filled, the
// estimate grows by this share of that a second, until kBeyondCapacity of it.
constexpr double kNearCapacity = 0.95;
constexpr double kNearCapacityIncreasePerSecond = 0.015;
constexpr double kBeyondCapacity = 1.2;
// Below this share of the estimate the sender is limited by its content.
constexpr double kApplicationLimitedShare = 0.6;
// The rates of the feedback over this long (and at least kLossSamplePackets) are judged together.
constexpr auto kDelayWindow = 500ms;
// The least one-way delay of kQueueSpan above the least of kBaseDelaySpan is
// a queue that stands: the link carries less than is sent, whether the queue
// still grows or is full (a full queue no longer grows; it drops).
constexpr auto kQueueSpan = 500ms;
constexpr auto kBaseDelaySpan = 30s;
constexpr auto kStandingQueue = 25ms;
// Packet delays older than this say nothing about the queue now.
constexpr auto kDelayFresh = 1s;
constexpr int kOveruseSamples = 2;
// The viewer receiving less than this share of what was sent: the link is full.
constexpr double kReceivedShareOfSent = 0.8;
// One back-off per this long: a reaction needs a round trip to show.
constexpr auto kDecreaseSpacing = 300ms;
// Transport-wide feedback this recent makes receiver reports redundant.
constexpr auto kTransportFeedbackFresh = 2s;
// With receiver reports only: a round trip this much above the least seen is a queue.
constexpr double kQueueRoundTripMs = 150;
constexpr double kRampGrowthPerSecond = 2.0;
// Loss is judged over at least this many packets and this long: one feedback
// covers a frame's few packets, where a single packet lost at random reads as
// 20 to 100 % loss.
constexpr std::int64_t kLossSamplePackets = 20;
constexpr auto kLossSampleSpan = 500ms;
// Once feedback comes, the estimate goes as low as this (or the bounds' minimum, when lower).
constexpr double kLowestBps = 100'000;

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
  const double minimum = static_cast<double>(std::max<std::int64_t>(bounds_.minBps, 0));
  // The minimum holds only the start: once feedback comes, the path says how low.
  const double low = hasFeedback() ? std::min(kLowestBps, minimum) : minimum;
  const double high = std::max(low, static_cast<double>(bounds_.maxBps));
  if (!std::isfinite(estimateBps_)) estimateBps_ = low;
  estimateBps_ = std::clamp(estimateBps_, low, high);
}

std::int64_t BandwidthEstimator::estimateBps() const { return static_cast<std::int64_t>(estimateBps_); }

void BandwidthEstimator::onTransportFeedback(const TransportFeedbackSample& sample) {
  if (sample.packetsSent <= 0) return;
  lastTransportFeedbackAt_ = sample.at;
  const double lossShare = std::clamp(sample.packetLossPercent / 100.0, 0.0, 1.0);
  const double packets = static_cast<double>(sample.packetsSent);
  recent_.push_back(
      {.at = sample.at, .packets = packets, .sentBps = sample.bitrateSentBps, .receivedBps = sample.bitrateReceivedBps});
  while (recent_.size() > 1 && recent_.front().at <= sample.at - kDelayWindow) {
    recentFrom_ = recent_.front().at;
    recent_.pop_front();
  }
  double windowPackets = 0, windowSent = 0, windowReceived = 0;
  for (const auto& reading : recent_) {
    windowPackets += reading.packets;
    windowSent += reading.sentBps * reading.packets;
    windowReceived += reading.receivedBps * reading.packets;
  }
  bool overuse = false;
  std::optional<double> receivedBps;
  if (recentFrom_ && windowPackets >= kLossSamplePackets) {
    receivedBps = windowReceived / windowPackets;
    // Retransmissions after a loss also read as less received than sent:
    // only with a queue building is it the link that is full.
    const bool linkFull = windowSent > 0 && windowReceived < kReceivedShareOfSent * windowSent &&
                          newestQueueingDelay(sample.at).value_or(kStandingQueue) >= kStandingQueue;
    const bool queueStanding = queueingDelay(sample.at).value_or(0ns) > kStandingQueue;
    overuse = queueStanding || linkFull;
  }
  overuseCount_ = overuse ? overuseCount_ + 1 : 0;

  lossSample_.sent += sample.packetsSent;
  lossSample_.lost += packets * lossShare;
  if (!lossSample_.from) lossSample_.from = sample.at;
  bool lossJudged = false;
  if (lossSample_.sent >= kLossSamplePackets && sample.at - *lossSample_.from >= kLossSampleSpan) {
    lossShare_ = lossSample_.lost / static_cast<double>(lossSample_.sent);
    lossSample_ = {.from = sample.at};
    lossJudged = true;
  }
  const bool congested = overuseCount_ >= kOveruseSamples;
  update(sample.at, lossShare_, lossJudged, congested, receivedBps, sample.bitrateSentBps);
  advanceRamp(sample.at, congested || (lossJudged && lossShare_ > kLossDecreaseShare), receivedBps,
              sample.bitrateSentBps);
}

void BandwidthEstimator::onPacketDelay(std::chrono::nanoseconds at, std::chrono::nanoseconds oneWayDelay) {
  auto note = [&](std::deque<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>& least, auto span) {
    while (!least.empty() && least.back().second >= oneWayDelay) least.pop_back();
    least.emplace_back(at, oneWayDelay);
    while (least.front().first < at - span) least.pop_front();
  };
  note(recentDelays_, kQueueSpan);
  note(baseDelays_, kBaseDelaySpan);
}

std::optional<std::chrono::nanoseconds> BandwidthEstimator::newestQueueingDelay(std::chrono::nanoseconds at) const {
  if (recentDelays_.empty() || at - recentDelays_.back().first > kDelayFresh) return std::nullopt;
  return recentDelays_.back().second - baseDelays_.front().second;
}

std::optional<std::chrono::nanoseconds> BandwidthEstimator::queueingDelay(std::chrono::nanoseconds at) const {
  if (recentDelays_.empty() || at - recentDelays_.back().first > kDelayFresh) return std::nullopt;
  return recentDelays_.front().second - baseDelays_.front().second;
}

void BandwidthEstimator::onReceiverReport(const ReceiverReportSample& sample) {
  if (lastTransportFeedbackAt_ && sample.at - *lastTransportFeedbackAt_ < kTransportFeedbackFresh) return;
  bool congested = false;
  if (sample.roundTripMs) {
    minRoundTripMs_ = std::min(minRoundTripMs_.value_or(*sample.roundTripMs), *sample.roundTripMs);
    congested = *sample.roundTripMs > *minRoundTripMs_ + kQueueRoundTripMs;
  }
  // A receiver report's loss already covers its whole interval.
  const double lossShare = std::clamp(sample.fractionLost.value_or(0), 0.0, 1.0);
  update(sample.at, lossShare, true, congested, std::nullopt, sample.bitrateSentBps);
  advanceRamp(sample.at, congested || lossShare > kLossDecreaseShare, std::nullopt, sample.bitrateSentBps);
}

void BandwidthEstimator::update(std::chrono::nanoseconds at, double lossShare, bool lossJudged, bool congested,
                                std::optional<double> receivedBps, std::optional<double> sentBps) {
  const auto elapsed = lastUpdateAt_ ? std::max(at - *lastUpdateAt_, 0ns) : 0ns;
  lastUpdateAt_ = at;
  const bool mayDecrease = !lastDecreaseAt_ || at - *lastDecreaseAt_ >= kDecreaseSpacing;
  const bool lossy = lossShare > kLossDecreaseShare;
  if (congested || (lossJudged && lossy)) {
    if (!mayDecrease) return;
    double target = estimateBps_;
    if (lossJudged && lossy) target = estimateBps_ * (1 - 0.5 * lossShare);
    if (congested) {
      const double delivered = receivedBps && *receivedBps > 0 ? *receivedBps : estimateBps_;
      target = std::min(target, kDelayBackoff * delivered);
      if (receivedBps && *receivedBps > 0) capacityBps_ = *receivedBps;
    }
    estimateBps_ = target;
    lastDecreaseAt_ = at;
    clamp();
    return;
  }
  if (lossShare >= kLossIncreaseShare) return;  // hold
  // Probing needs traffic: a sender far below the estimate learns nothing new.
  if (sentBps && *sentBps < kApplicationLimitedShare * estimateBps_) return;
  const double seconds = std::min(std::chrono::duration<double>(elapsed).count(), 1.0);
  // Near what the link carried when it last filled, slowly: the queue that
  // overshooting it builds is what the viewer waits for. And only while that
  // much arrives: a sender whose media leave room for repairs uses less than
  // the estimate, and an estimate that climbed past the link unproven leaves
  // the next burst of repairs or key frame a queue that overflows.
  if (capacityBps_ && estimateBps_ > kNearCapacity * *capacityBps_) {
    const double arriving = receivedBps.value_or(sentBps.value_or(0));
    if (arriving < kNearCapacity * *capacityBps_) return;  // hold
    estimateBps_ += kNearCapacityIncreasePerSecond * *capacityBps_ * seconds;
    if (estimateBps_ > kBeyondCapacity * *capacityBps_) capacityBps_.reset();  // the link got better
  } else {
    estimateBps_ *= std::pow(1 + kIncreasePerSecond, seconds);
  }
  clamp();
}

}  // namespace tessaran
