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
// One feedback whose least delay stands this far above the least of
// kBaseDelaySpan ends a climb back from a collapse.
constexpr auto kQueueShows = 50ms;
// Packet delays older than this say nothing about the queue now.
constexpr auto kDelayFresh = 1s;
constexpr int kOveruseSamples = 2;
// The viewer receiving less than this share of what was sent: the link is full.
constexpr double kReceivedShareOfSent = 0.8;
// One back-off per this long: a reaction needs a round trip to show.
constexpr auto kDecreaseSpacing = 300ms;
// Transport-wide feedback this recent makes receiver reports redundant.
constexpr auto kTransportFeedbackFresh = 2s;
// With receiver reports only: kRoundTripOveruseReports in a row with a round
// trip this much above the least of kBaseDelaySpan are a queue that stands;
// half of it is one that may (no probing up).
constexpr double kQueueRoundTripMs = 60;
constexpr int kRoundTripOveruseReports = 2;
// Back-offs no further apart than this are one run; one that ends under
// kLargeDrop of where the run started is a collapse of the link, from which
// the estimate climbs back kRecoveryGrowthPerSecond times a second once no
// queue has shown for kRecoveryQuiet, for kRecoveryMemory.
constexpr auto kEpisodeGap = 2s;
constexpr double kLargeDrop = 0.5;
constexpr double kLinkCollapse = 0.5;  // of what the viewer received before the run
constexpr auto kRecoveryQuiet = 500ms;
constexpr auto kRecoveryMemory = 10s;
constexpr double kRecoveryGrowthPerSecond = 2.0;
// A back-off on a queue goes under what arrives by the queue's share of
// kDrainSpan (at least to kDelayBackoff of it, at most to kDeepestBackoff):
// a queue of seconds, left at 0.85 of the link, would take many more to drain.
constexpr auto kDrainSpan = 1s;
constexpr double kDeepestBackoff = 0.5;
// A run of back-offs starts from the estimate when the link carried at
// least this share of it over the kCarriedSpan before.
constexpr auto kCarriedSpan = 2s;
constexpr double kCarriedShare = 0.5;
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
  // A queue that stands is judged over the window whatever the rate: at
  // 300 kbit/s half a second carries some 15 packets, and a judgement that
  // waited for 20 never came while the queue grew to half a minute. What
  // arrived against what was sent needs more to go by.
  if (recentFrom_ && windowPackets > 0) {
    receivedBps = windowReceived / windowPackets;
    overuse = queueingDelay(sample.at).value_or(0ns) > kStandingQueue;
  }
  if (recentFrom_ && windowPackets >= kLossSamplePackets) {
    // Retransmissions after a loss also read as less received than sent:
    // only with a queue building is it the link that is full.
    overuse = overuse || (windowSent > 0 && windowReceived < kReceivedShareOfSent * windowSent &&
                          newestQueueingDelay(sample.at).value_or(kStandingQueue) >= kStandingQueue);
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
  // At once, but beyond the odd late packet of a burst or a busy sender.
  const bool queueShows = newestQueueingDelay(sample.at).value_or(0ns) > kQueueShows;
  update(sample.at, lossShare_, lossJudged, congested, receivedBps, sample.bitrateSentBps, false, queueShows,
         queueingDelay(sample.at).value_or(0ns));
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
  bool holding = false;
  std::chrono::nanoseconds queue{0};
  if (sample.roundTripMs) {
    const double roundTrip = *sample.roundTripMs;
    while (!baseRoundTrips_.empty() && baseRoundTrips_.back().second >= roundTrip) baseRoundTrips_.pop_back();
    baseRoundTrips_.emplace_back(sample.at, roundTrip);
    while (baseRoundTrips_.front().first < sample.at - kBaseDelaySpan) baseRoundTrips_.pop_front();
    const double queueMs = roundTrip - baseRoundTrips_.front().second;
    roundTripOveruseCount_ = queueMs >= kQueueRoundTripMs ? roundTripOveruseCount_ + 1 : 0;
    holding = queueMs >= kQueueRoundTripMs / 2;
    queue = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(queueMs));
  }
  // A report without a round trip says nothing of the queue: the count stands.
  const bool congested = roundTripOveruseCount_ >= kRoundTripOveruseReports;
  // A receiver report's loss already covers its whole interval.
  const double lossShare = std::clamp(sample.fractionLost.value_or(0), 0.0, 1.0);
  update(sample.at, lossShare, true, congested, sample.receivedBps, sample.bitrateSentBps, holding, holding, queue);
  advanceRamp(sample.at, congested || lossShare > kLossDecreaseShare, sample.receivedBps, sample.bitrateSentBps);
}

void BandwidthEstimator::update(std::chrono::nanoseconds at, double lossShare, bool lossJudged, bool congested,
                                std::optional<double> receivedBps, std::optional<double> sentBps, bool holding,
                                bool queueShows, std::chrono::nanoseconds queue) {
  const auto elapsed = lastUpdateAt_ ? std::max(at - *lastUpdateAt_, 0ns) : 0ns;
  lastUpdateAt_ = at;
  const bool mayDecrease = !lastDecreaseAt_ || at - *lastDecreaseAt_ >= kDecreaseSpacing;
  const bool lossy = lossShare > kLossDecreaseShare;
  // A climb back that meets a queue ends at once where it began: the link is
  // still narrow, and the next try waits for the queue to drain.
  if (attemptFromBps_ && (congested || queueShows || (lossJudged && lossy))) {
    estimateBps_ = std::min(estimateBps_, *attemptFromBps_);
    attemptFromBps_.reset();
    lastDecreaseAt_ = at;
    clamp();
    return;
  }
  if (receivedBps && *receivedBps > 0 && !congested) {
    carried_.emplace_back(at, *receivedBps);
    while (carried_.front().first < at - kCarriedSpan) carried_.pop_front();
  }
  if (congested || (lossJudged && lossy)) {
    if (!mayDecrease) return;
    double target = estimateBps_;
    if (lossJudged && lossy) target = estimateBps_ * (1 - 0.5 * lossShare);
    if (congested) {
      const double delivered = receivedBps && *receivedBps > 0 ? *receivedBps : estimateBps_;
      // Under what arrives by enough to drain the queue within a second or so.
      const double drain = 1 - std::chrono::duration<double>(queue).count() / std::chrono::duration<double>(kDrainSpan).count();
      target = std::min(target, std::clamp(drain, kDeepestBackoff, kDelayBackoff) * delivered);
      if (receivedBps && *receivedBps > 0) capacityBps_ = *receivedBps;
    }
    if (!lastDecreaseAt_ || at - *lastDecreaseAt_ > kEpisodeGap) {
      // Where the run starts: an estimate in use, of which the link was seen
      // to carry a good share lately; not a start value or a ramp's rate that
      // it never carried.
      episodeCarriedBps_ = 0;
      for (const auto& reading : carried_) episodeCarriedBps_ += reading.second;
      if (!carried_.empty()) episodeCarriedBps_ /= static_cast<double>(carried_.size());
      episodeFromBps_ = episodeCarriedBps_ >= kCarriedShare * estimateBps_ ? estimateBps_ : 0;
    }
    estimateBps_ = target;
    lastDecreaseAt_ = at;
    clamp();
    // A collapse is the link's: what arrives falls well under what it carried
    // before, not only the estimate (a queue drained, a loss).
    const bool collapsed = receivedBps && *receivedBps < kLinkCollapse * episodeCarriedBps_;
    if (collapsed && estimateBps_ < kLargeDrop * episodeFromBps_) {
      const bool remembered = recoverToBps_ && recoverUntil_ && at < *recoverUntil_;
      recoverToBps_ = remembered ? std::max(*recoverToBps_, episodeFromBps_) : episodeFromBps_;
      recoverUntil_ = at + kRecoveryMemory;
    }
    return;
  }
  if (holding) return;
  if (lossShare >= kLossIncreaseShare) return;  // hold
  const double seconds = std::min(std::chrono::duration<double>(elapsed).count(), 1.0);
  if (recoverToBps_ && (at >= *recoverUntil_ || estimateBps_ >= *recoverToBps_)) {
    recoverToBps_.reset();
    recoverUntil_.reset();
    // What the link carried while it was down says nothing of it now.
    capacityBps_.reset();
  }
  if (!recoverToBps_) attemptFromBps_.reset();
  // Back from a collapse: quickly, once the queue it left has drained, to a
  // rate the link carried before (a sender that leaves room for repairs, or
  // whose screen gives less, uses less of it: that proves nothing against it).
  if (recoverToBps_ && !queueShows && (!lastDecreaseAt_ || at - *lastDecreaseAt_ >= kRecoveryQuiet)) {
    if (!attemptFromBps_) attemptFromBps_ = estimateBps_;
    estimateBps_ = std::min(*recoverToBps_, estimateBps_ * std::pow(kRecoveryGrowthPerSecond, seconds));
    clamp();
    return;
  }
  // Probing needs traffic: a sender far below the estimate learns nothing new.
  if (sentBps && *sentBps < kApplicationLimitedShare * estimateBps_) return;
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
