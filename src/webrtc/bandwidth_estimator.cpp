#include "webrtc/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>

#include "webrtc/packet_pacer.h"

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
// Below this share it is far under the estimate: a queue it meets is a
// burst's (a key frame's), not its rate's.
constexpr double kFarUnderShare = 0.5;
// The rates of the feedback over this long (and at least kLossSamplePackets) are judged together.
constexpr auto kDelayWindow = 500ms;
// The least one-way delay of kQueueSpan above the least of kBaseDelaySpan is
// a queue that stands: the link carries less than is sent, whether the queue
// still grows or is full (a full queue no longer grows; it drops).
constexpr auto kQueueSpan = 500ms;
constexpr auto kBaseDelaySpan = 30s;
constexpr auto kStandingQueue = 25ms;
// One feedback whose least delay stands this far above the least of
// kBaseDelaySpan ends a climb back from a collapse (which climbs quickly: it
// is to stop at the first sign), and twice as far holds any climb.
constexpr auto kQueueShows = 25ms;
constexpr auto kQueueHolds = 50ms;
// Packet delays older than this say nothing about the queue now.
constexpr auto kDelayFresh = 1s;
// The link's rate now: the packets that arrived over this much of the
// viewer's clock, once they span kLeastArrivalSpan (at 300 kbit/s a
// feedback's packets come a few tens of milliseconds apart).
constexpr auto kArrivalSpan = 300ms;
constexpr auto kLeastArrivalSpan = 150ms;
// A packet takes its own time to cross the link: a 1,200-byte packet 32 ms
// at 300 kbit/s, which the path's least delay, seen at megabits, does not
// hold. That much of a delay (up to this) is no queue: read as one, it held
// the estimate at half a dip's rate, and took it lower, long after the
// queue had drained.
constexpr auto kLongestPacketTime = 50ms;
constexpr int kOveruseSamples = 2;
// A link that collapses far under what is sent, read from the newest
// feedback alone: what arrived over the last kCollapseArrivalSpan of the
// viewer's clock is under kLinkCollapse of what was sent while its
// greatest delay stands kQueueHolds over the path's least (a burst that
// meets a narrow link waits too, but arrives at about the sender's mean
// rate), or under kLinkGone of it while the sender used the estimate. The
// back-off goes to what arrived over the last kNewestArrivalSpan.
constexpr auto kCollapseArrivalSpan = 150ms;
constexpr auto kLeastCollapseArrivalSpan = 90ms;
// What arrived while the newest packets waited in a queue is the link's
// rate, over as little as this: the link was busy all that time.
constexpr auto kLeastBusyArrivalSpan = 30ms;
constexpr double kLinkGone = 0.25;
constexpr auto kNewestArrivalSpan = 80ms;
constexpr auto kLeastNewestArrivalSpan = 50ms;
// The viewer receiving less than this share of what was sent: the link is full.
constexpr double kReceivedShareOfSent = 0.8;
// One back-off per this long: a reaction needs a round trip to show.
constexpr auto kDecreaseSpacing = 300ms;
// Transport-wide feedback this recent makes receiver reports redundant, but
// for the share lost they say, which counts for this long.
constexpr auto kTransportFeedbackFresh = 2s;
constexpr auto kReportedLossFresh = 2s;
// With receiver reports only: kRoundTripOveruseReports in a row with a round
// trip this much above the least of kBaseDelaySpan are a queue that stands;
// half of it is one that may (no probing up).
constexpr double kQueueRoundTripMs = 60;
constexpr int kRoundTripOveruseReports = 2;
// A report this long after the one before has given a queue its time to
// show: one above the line is judged at once.
constexpr auto kSparseReports = 1s;
// The newest packet's delay over this long, against its least of
// kBaseDelaySpan, shows a queue that ends a climb back (as kQueueShows).
constexpr auto kFreshQueueSpan = 200ms;
// ...and kQueueRoundTripMs over it, while what arrived meanwhile is under
// this share of the estimate, backs off at once, to what arrived.
constexpr double kArrivingShareOfEstimate = 0.8;
// Back-offs no further apart than this are one run; one that ends under
// kLargeDrop of where the run started is a collapse of the link, from which
// the estimate climbs back kRecoveryGrowthPerSecond times a second once no
// queue has shown for kRecoveryQuiet, for kRecoveryMemory.
constexpr auto kEpisodeGap = 2s;
constexpr double kLargeDrop = 0.5;
constexpr double kLinkCollapse = 0.5;  // of what the viewer received before the run (or was sent)
constexpr auto kRecoveryQuiet = 300ms;
constexpr auto kRecoveryMemory = 10s;
constexpr double kRecoveryGrowthPerSecond = 3.0;
// What arrives at this multiple of where the climb back started and of
// what the link carried while down, with no queue, is a link that came back.
constexpr double kRecoveryProof = 1.5;
// A climb back goes no further than this multiple of what arrives.
constexpr double kRecoveryLead = 2.0;
// A back-off on a queue goes under what arrives by the queue's share of
// kDrainSpan (at least to kDelayBackoff of it, at most to kDeepestBackoff):
// a queue of seconds, left at 0.85 of the link, would take many more to drain.
constexpr auto kDrainSpan = 1s;
constexpr double kDeepestBackoff = 0.5;
// A run of back-offs starts from the estimate, or from what the link
// carried over the kCarriedSpan before over this share when that is less: a
// sender keeps a quarter of the estimate for repairs, and its encoder meets
// its rate from under, so a link it fills carries about two thirds of the
// estimate. A start from more is a rate the link never carried (the
// sender's lowest rate, 1.2 Mbit/s, on a link of 600 kbit/s: at half, the
// climb back after the queue it built went to 1.6 times the link).
constexpr auto kCarriedSpan = 2s;
constexpr double kCarriedShare = 2.0 / 3;
constexpr double kRampGrowthPerSecond = 2.0;
// Near what the link carried, the estimate climbs while the link carried
// kNearCapacity of it within kProofFresh; a sender that cannot show that by
// itself probes for kProbeSpan (long enough for a window of feedback to see
// nothing but the probe), at most once per kProbeSpacing.
constexpr auto kProofFresh = 2500ms;
constexpr auto kProbeSpan = 750ms;
constexpr auto kProbeSpacing = 2s;
// A probe asks for a little more than the estimate: filler follows the
// media frame by frame, and what the feedback sees of a probe falls short of
// what it asked for (it came to 0.87 of it on link a).
constexpr double kProbeGain = 1.15;
// Loss is judged over at least this many packets and this long: one feedback
// covers a frame's few packets, where a single packet lost at random reads as
// 20 to 100 % loss.
constexpr std::int64_t kLossSamplePackets = 20;
constexpr auto kLossSampleSpan = 500ms;
// Requests for lost packets between receiver reports are judged over at
// least this long.
constexpr auto kRepairSampleSpan = 1s;
// A request sooner than this share of the reports' least round trip after
// its packet left is no round trip.
constexpr double kSoonestRequestShare = 0.5;
// Requests are taken at the share of them the reports say was lost once the
// reports count this many, and never at less than kLeastLostShareOfRequested
// (an overflowing queue loses what the viewer asks for, overtaken or not).
constexpr double kRequestsToJudge = 20;
constexpr double kLeastLostShareOfRequested = 0.2;
// Once feedback comes, the estimate goes as low as this (or the bounds' minimum, when lower).
constexpr double kLowestBps = 100'000;

}  // namespace

BandwidthEstimator::BandwidthEstimator(BandwidthBounds bounds) : bounds_(bounds), estimateBps_(0) { start(); }

void BandwidthEstimator::setBounds(BandwidthBounds bounds) {
  bounds_ = bounds;
  if (!lastUpdateAt_) {
    start();
    return;
  }
  clamp();
  if (rampToBps_) rampToBps_ = std::min(*rampToBps_, static_cast<double>(std::max(bounds_.maxBps, bounds_.minBps)));
}

void BandwidthEstimator::start() {
  estimateBps_ = static_cast<double>(bounds_.startBps);
  clamp();
  const double modest = std::max(static_cast<double>(kRampStartBps), static_cast<double>(bounds_.minBps));
  if (estimateBps_ > modest) {
    rampToBps_ = estimateBps_;
    estimateBps_ = modest;
  } else {
    rampToBps_.reset();
  }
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

double BandwidthEstimator::repairShare() const {
  return sparseReportsOnly_ ? kSparseReportsRepairShare : PacketPacer::kRetransmissionShare;
}

std::optional<std::int64_t> BandwidthEstimator::probeRateBps(std::chrono::nanoseconds at) const {
  if (!probeUntil_ || at >= *probeUntil_) return std::nullopt;
  return static_cast<std::int64_t>(kProbeGain * estimateBps_);
}

void BandwidthEstimator::wantProbe(std::chrono::nanoseconds at, bool continuous) {
  if (probeUntil_ && at < *probeUntil_) {
    if (continuous) probeUntil_ = at + kProbeSpan;
    return;
  }
  if (!continuous && probeStartedAt_ && at - *probeStartedAt_ < kProbeSpacing) return;
  probeStartedAt_ = at;
  probeUntil_ = at + kProbeSpan;
}

void BandwidthEstimator::onTransportFeedback(const TransportFeedbackSample& sample) {
  if (sample.packetsSent <= 0) return;
  lastTransportFeedbackAt_ = sample.at;
  sparseReportsOnly_ = false;
  const double lossShare = std::clamp(sample.packetLossPercent / 100.0, 0.0, 1.0);
  const double packets = static_cast<double>(sample.packetsSent);
  recent_.push_back({.at = sample.at,
                     .packets = packets,
                     .sentBps = sample.bitrateSentBps,
                     .receivedBps = sample.bitrateReceivedBps,
                     .lost = packets * lossShare});
  while (recent_.size() > 1 && recent_.front().at <= sample.at - kDelayWindow) {
    recentFrom_ = recent_.front().at;
    recent_.pop_front();
  }
  double windowPackets = 0, windowSent = 0, windowReceived = 0, windowLost = 0;
  for (const auto& reading : recent_) {
    windowPackets += reading.packets;
    windowSent += reading.sentBps * reading.packets;
    windowReceived += reading.receivedBps * reading.packets;
    windowLost += reading.lost;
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
    // While a queue stands the link is full, and what arrived over the last
    // moments is what it carries now: a window's rate still counts the link
    // as it was before it narrowed, and a back-off to it leaves the queue
    // growing until the next.
    if (overuse) {
      if (const auto arriving = arrivalRateBps(sample.at, kArrivalSpan, kLeastArrivalSpan)) {
        receivedBps = std::min(*receivedBps, *arriving);
      }
    }
  }
  if (recentFrom_ && windowPackets >= kLossSamplePackets) {
    // Retransmissions after a loss also read as less received than sent:
    // only with a queue building is it the link that is full. What the
    // feedback names lost is not what a queue holds back: a packet that
    // another overtook is named lost (on a link that reorders, a fifth of
    // them at times), and with the jitter of such a link the newest
    // feedback's least delay stood 25 ms over the path's now and then, which
    // backed the estimate off to a fifth of the link.
    const double notLost = 1 - std::clamp(windowLost / windowPackets, 0.0, 1.0);
    overuse = overuse || (windowSent > 0 && windowReceived < kReceivedShareOfSent * windowSent * notLost &&
                          newestQueueingDelay(sample.at).value_or(kStandingQueue) >= kStandingQueue);
  }
  overuseCount_ = overuse ? overuseCount_ + 1 : 0;
  // A link that collapsed shows in the newest feedback: half a second of
  // delays (above) sees it only once the sender has put out its old rate
  // for that long into a link a tenth as wide, a queue of seconds. What
  // arrived over the last moments is a small share of what was sent, and
  // the newest packets wait in a queue (or, under a quarter of it while the
  // sender used the estimate, before they could: the viewer sends its
  // feedback as frames complete, which on a link a tenth as wide comes a
  // few tenths of a second apart). The back-off goes to what arrives now.
  std::optional<std::chrono::nanoseconds> collapseQueue;
  if (recentFrom_ && windowPackets > 0 && windowSent > 0) {
    const double windowSentBps = windowSent / windowPackets;
    // Without a queue, only what the newest feedback's packets were sent at
    // says the link carries a small share of it: a sender that has just come
    // down to a back-off sends a small share of the window's rate itself
    // (after a rate step, that read as the link gone, and the estimate went
    // to its floor, from which a climb back took it to three times the link
    // and back, again and again).
    const double newestSentBps =
        sample.bitrateSentBps > 0 ? std::min(windowSentBps, sample.bitrateSentBps) : windowSentBps;
    auto arriving = arrivalRateBps(sample.at, kCollapseArrivalSpan, kLeastCollapseArrivalSpan);
    // The newest packet waited in a queue (its delay over the path's least,
    // its own time on the link included), so the link was busy all the
    // while: what arrived over that time is what it carries, from as few as
    // two packets. The span above
    // still counts packets that came at the old rate: at a dip's start the
    // feedback that first showed the queue (one packet that waited 70 ms)
    // was let pass, or cut to three times the dip's rate, and the sender put
    // out its old rate 40-80 ms longer.
    if (const auto waited = newestWait(sample.at); waited && *waited > kQueueShows) {
      const auto span = std::min(*waited, std::chrono::nanoseconds(kCollapseArrivalSpan));
      if (const auto busy = arrivalRateBps(sample.at, span, kLeastBusyArrivalSpan)) {
        arriving = std::min(arriving.value_or(*busy), *busy);
      }
    }
    const auto greatest = greatestQueueingDelay(sample.at);
    if (arriving && greatest &&
        ((*greatest > kQueueHolds && *arriving < kLinkCollapse * windowSentBps) ||
         (*arriving < kLinkGone * newestSentBps && newestSentBps >= kApplicationLimitedShare * estimateBps_))) {
      collapseQueue = *greatest;
      // The newest packets of all came at the narrowed link's rate, where
      // the span before may still hold some that came at the old rate.
      const auto newest = arrivalRateBps(sample.at, kNewestArrivalSpan, kLeastNewestArrivalSpan);
      receivedBps = std::min({receivedBps.value_or(*arriving), *arriving, newest.value_or(*arriving)});
    }
  }

  lossSample_.sent += sample.packetsSent;
  lossSample_.lost += packets * lossShare;
  if (!lossSample_.from) lossSample_.from = sample.at;
  bool lossJudged = false;
  if (lossSample_.sent >= kLossSamplePackets && sample.at - *lossSample_.from >= kLossSampleSpan) {
    lossShare_ = lossSample_.lost / static_cast<double>(lossSample_.sent);
    // A packet another overtook is named lost here, not in the reports.
    if (reportedLoss_ && sample.at - reportedLoss_->first <= kReportedLossFresh) {
      lossShare_ = std::min(lossShare_, reportedLoss_->second);
    }
    lossSample_ = {.from = sample.at};
    // Nor does the start-up ramp end on the feedback's share while the
    // delays show no queue (what overflows a queue waited in it first),
    // before the reports have said what was lost: on a link that reorders
    // it read over 10 % in the first second, and the ramp ended at a fifth
    // of the link, under 150 kbit/s for seconds. It holds until they say.
    const auto queue = newestQueueingDelay(sample.at);
    lossJudged = reportedLoss_.has_value() || !rampToBps_ || !queue || *queue > kQueueShows;
  }
  // The window's rates once it is whole: the first readings say little of
  // what the sender puts out.
  std::optional<double> sentBps = sample.bitrateSentBps;
  if (recentFrom_ && windowPackets > 0) sentBps = windowSent / windowPackets;
  update({.at = sample.at,
          .lossShare = lossShare_,
          .lossJudged = lossJudged,
          .congested = overuseCount_ >= kOveruseSamples || collapseQueue.has_value(),
          .collapse = collapseQueue.has_value(),
          .receivedBps = receivedBps,
          .sentBps = sentBps,
          // At once, but beyond the odd late packet of a burst or a busy sender.
          .queueShows = newestQueueingDelay(sample.at).value_or(0ns) > kQueueShows,
          .queueHolds = newestQueueingDelay(sample.at).value_or(0ns) > kQueueHolds,
          .queue = std::max(queueingDelay(sample.at).value_or(0ns), collapseQueue.value_or(0ns)),
          .drainSpan = kDrainSpan,
          .transportWide = true,
          .probing = canProbe_});
}

void BandwidthEstimator::onPacketDelay(std::chrono::nanoseconds at, std::chrono::nanoseconds oneWayDelay,
                                       std::optional<std::chrono::nanoseconds> greatestDelay) {
  greatestDelay_.emplace(at, std::max(oneWayDelay, greatestDelay.value_or(oneWayDelay)));
  recentDelays_.note(at, oneWayDelay, kQueueSpan);
  baseDelays_.note(at, oneWayDelay, kBaseDelaySpan);
}

void BandwidthEstimator::onPacketArrivals(
    std::chrono::nanoseconds at, const std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>>& arrivals) {
  for (const auto& arrival : arrivals) {
    // The viewer's clock restarted, or a packet reordered far: start afresh.
    if (!arrivals_.empty() && arrival.first < arrivals_.back().first - kArrivalSpan) arrivals_.clear();
    arrivals_.push_back(arrival);
  }
  if (arrivals_.empty()) return;
  arrivalsAt_ = at;
  std::sort(arrivals_.begin(), arrivals_.end());
  while (arrivals_.front().first < arrivals_.back().first - kArrivalSpan) arrivals_.pop_front();
}

std::optional<double> BandwidthEstimator::arrivalRateBps(std::chrono::nanoseconds at, std::chrono::nanoseconds over,
                                                         std::chrono::nanoseconds least) const {
  if (arrivals_.size() < 2 || !arrivalsAt_ || at - *arrivalsAt_ > kDelayFresh) return std::nullopt;
  auto first = std::lower_bound(arrivals_.begin(), arrivals_.end(), arrivals_.back().first - over,
                                [](const auto& arrival, auto from) { return arrival.first < from; });
  if (first == arrivals_.end()) return std::nullopt;
  const auto span = arrivals_.back().first - first->first;
  if (span < least) return std::nullopt;
  // The first packet's bytes arrived before the span began.
  double bytes = 0;
  for (auto arrival = std::next(first); arrival != arrivals_.end(); ++arrival) {
    bytes += static_cast<double>(arrival->second);
  }
  return bytes * 8 / std::chrono::duration<double>(span).count();
}

std::chrono::nanoseconds BandwidthEstimator::packetTime(std::chrono::nanoseconds at) const {
  const auto rate = arrivalRateBps(at, kArrivalSpan, kLeastArrivalSpan);
  if (!rate || *rate <= 0) return 0ns;
  double bytes = 0;
  for (const auto& arrival : arrivals_) bytes += static_cast<double>(arrival.second);
  bytes /= static_cast<double>(arrivals_.size());
  return std::min<std::chrono::nanoseconds>(
      kLongestPacketTime,
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bytes * 8 / *rate)));
}

std::optional<std::chrono::nanoseconds> BandwidthEstimator::greatestQueueingDelay(std::chrono::nanoseconds at) const {
  if (!greatestDelay_ || baseDelays_.empty() || at - greatestDelay_->first > kDelayFresh) return std::nullopt;
  return std::max(greatestDelay_->second - baseDelays_.least() - packetTime(at), 0ns);
}

std::optional<std::chrono::nanoseconds> BandwidthEstimator::newestWait(std::chrono::nanoseconds at) const {
  if (recentDelays_.empty() || at - recentDelays_.newestAt() > kDelayFresh) return std::nullopt;
  return recentDelays_.newest() - baseDelays_.least();
}

std::optional<std::chrono::nanoseconds> BandwidthEstimator::newestQueueingDelay(std::chrono::nanoseconds at) const {
  const auto waited = newestWait(at);
  if (!waited) return std::nullopt;
  return std::max(*waited - packetTime(at), 0ns);
}

std::optional<std::chrono::nanoseconds> BandwidthEstimator::queueingDelay(std::chrono::nanoseconds at) const {
  if (recentDelays_.empty() || at - recentDelays_.newestAt() > kDelayFresh) return std::nullopt;
  return std::max(recentDelays_.least() - baseDelays_.least() - packetTime(at), 0ns);
}

void BandwidthEstimator::onReceiverReport(const ReceiverReportSample& sample) {
  if (lastTransportFeedbackAt_ && sample.at - *lastTransportFeedbackAt_ < kTransportFeedbackFresh) {
    // Only what was lost, which the feedback overstates where packets overtake.
    const auto countedBefore = std::exchange(
        reportedPacketsLost_,
        sample.packetsLost ? std::optional(std::pair(sample.at, *sample.packetsLost)) : std::nullopt);
    if (sample.packets <= 0 || !sample.fractionLost) return;
    if (!reportedLossSample_.from) reportedLossSample_.from = sample.at - sample.span;
    reportedLossSample_.sent += sample.packets;
    // From the count of packets lost, where the report before is the one
    // this report's span starts from: a packet that another overtook and
    // that came after the report before is lost in that report's fraction,
    // and nothing in this one's takes it back. Reports 50 ms apart on link
    // a that reorders said 2.3 to 2.5 % lost by their fractions where 1.2 %
    // was, and held the climb in half the samples.
    if (countedBefore && sample.packetsLost && sample.span > 0ns && countedBefore->first >= sample.at - sample.span) {
      reportedLossSample_.lost += static_cast<double>(*sample.packetsLost - countedBefore->second);
    } else {
      reportedLossSample_.lost += std::clamp(*sample.fractionLost, 0.0, 1.0) * static_cast<double>(sample.packets);
    }
    if (reportedLossSample_.sent >= kLossSamplePackets && sample.at - *reportedLossSample_.from >= kLossSampleSpan) {
      const double share = reportedLossSample_.lost / static_cast<double>(reportedLossSample_.sent);
      reportedLoss_.emplace(sample.at, std::clamp(share, 0.0, 1.0));  // a late packet may outweigh the lost
      reportedLossSample_ = {.from = sample.at};
    }
    return;
  }
  const auto previous = std::exchange(lastReportAt_, sample.at);
  // How long the report's figures cover: from the report before, or as the sample says.
  const auto span = sample.span > 0ns ? sample.span : previous ? std::max(sample.at - *previous, 0ns) : 0ns;
  const bool sparse = span >= kSparseReports;
  sparseReportsOnly_ = sparse;
  Reading reading{.at = sample.at,
                  .receivedBps = sample.receivedBps,
                  .sentBps = sample.bitrateSentBps,
                  .drainSpan = std::max<std::chrono::nanoseconds>(kDrainSpan, span)};
  const double fraction = std::clamp(sample.fractionLost.value_or(0), 0.0, 1.0);
  if (sparse && sample.receivedBps && *sample.receivedBps > 0 && fraction < 1) {
    // What was lost over a span in which the estimate backed off is what its
    // queue's overflow lost, which the link never carried: counted, a climb
    // went to 1.26 times a link that had stepped down, and stood there for 2 s.
    const bool overflowed = lastDecreaseAt_ && *lastDecreaseAt_ > sample.at - span;
    reading.passedBps = *sample.receivedBps / (overflowed ? 1 : 1 - fraction) + std::max(sample.repairsSentBps, 0.0);
  }
  bool queueAbove = false;
  bool growing = false;
  if (sample.roundTripMs) {
    const double roundTrip = *sample.roundTripMs;
    baseRoundTrips_.note(sample.at, roundTrip, kBaseDelaySpan);
    const double queueMs = roundTrip - baseRoundTrips_.least();
    queueAbove = queueMs >= kQueueRoundTripMs;
    roundTripOveruseCount_ = queueAbove ? roundTripOveruseCount_ + 1 : 0;
    reading.holding = queueMs >= kQueueRoundTripMs / 2;
    reading.queue = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(queueMs));
  }
  // Over a second or more, what passed the viewer's highest sequence number
  // (lost or not) well under what was sent is a queue that grew by the rest,
  // whatever the round trip says (the second report's round trip may be
  // the least so far, queue and all). Not over the first report's span,
  // which starts with the stream: its opening key frame, paced out at a
  // multiple of the rate, is still on its way, and a queue of seconds read
  // there on a link whose queue holds half a second took the estimate to
  // its floor, from which it climbed 2 kbit/s a report.
  if (sparse && previous && sample.receivedBps && sample.bitrateSentBps && *sample.bitrateSentBps > 0 &&
      fraction < 1) {
    const double passed = *sample.receivedBps / (1 - fraction);
    if (passed < kReceivedShareOfSent * *sample.bitrateSentBps && passed > 0) {
      const double grewSeconds =
          (*sample.bitrateSentBps - passed) * std::chrono::duration<double>(span).count() / passed;
      reading.queue = std::max(reading.queue, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(grewSeconds)));
      reading.holding = true;
      queueAbove = true;
      growing = true;
    }
  }
  // A report without a round trip says nothing of the queue: the count
  // stands. A sparse report has given a queue its time to show: one alone
  // is judged, unless the sender used little of the estimate (a key frame's
  // burst makes a queue for a moment on a narrow link, and the round trip of
  // the one sender report the viewer names may have met it).
  const bool used = !sample.bitrateSentBps || *sample.bitrateSentBps >= kApplicationLimitedShare * estimateBps_;
  // A round trip read from a sender report sent before the last back-off
  // is the queue that back-off drains, however many reports name it (a
  // viewer reports every 50 ms, the sender every second or so): judged
  // again, one queue of 240 ms backed the estimate off three times, each to
  // under what the link carried over a second in which the sender had
  // already come down, and what the link was then taken to carry held the
  // estimate at two thirds of the link for the minute. One no longer than
  // it was then, sent before then, reads the same queue; a longer one, a
  // queue that grew past the back-off.
  // So is one read from a sender report sent before the newest packets'
  // delays backed off from a queue (below), or within kDrainSpan after,
  // while that back-off drains it: read again from the next sender report,
  // it took the estimate to 0.6 of a link that had stepped down.
  const bool drainedQueue = (sample.roundTripSentAt && sample.roundTripMs && roundTripJudged_ &&
                             *sample.roundTripSentAt < roundTripJudged_->first &&
                             *sample.roundTripMs < roundTripJudged_->second + kQueueRoundTripMs / 2) ||
                            (sample.roundTripSentAt && reportQueueJudgedAt_ &&
                             *sample.roundTripSentAt < *reportQueueJudgedAt_ + kDrainSpan);
  reading.congested =
      (!drainedQueue && (roundTripOveruseCount_ >= kRoundTripOveruseReports || (queueAbove && sparse && used))) ||
      growing;
  // Over the first second of reports a few tens of milliseconds apart, what
  // the viewer received still counts from the first packet sent, before the
  // path carried any (the first report came 1.3 s after it, naming that
  // packet alone): 370 kbit/s on a link of 1 Mbit/s it was filling. Taken
  // for what the link carries, at the start's first queue, it held the
  // estimate at 1.2 times that for the minute. A queue holds the estimate
  // until the reports cover a second of their own.
  if (!firstReportAt_) firstReportAt_ = std::make_pair(sample.at, span);
  const bool opening =
      !sparse && firstReportAt_->second >= kSparseReports && sample.at - firstReportAt_->first < kSparseReports;
  if (opening) reading.congested = false;
  reading.queueShows = reading.holding;
  // The round trip changes only as often as the sender reports (every
  // second or so, and then as late as the queue holds that report); the
  // newest packet's delay, read in each of reports a few tens of
  // milliseconds apart, shows a queue as it builds. The least of a few
  // reports, as the viewer reports at its own moments after a packet.
  bool delayQueue = false;
  if (sample.newestPacketDelay && !sparse) {
    recentReportDelays_.note(sample.at, *sample.newestPacketDelay, kFreshQueueSpan);
    baseReportDelays_.note(sample.at, *sample.newestPacketDelay, kBaseDelaySpan);
    const auto standing = recentReportDelays_.least() - baseReportDelays_.least();
    if (standing > kQueueShows) reading.queueShows = true;
    // A link that stepped far under the estimate shows in them within a few
    // hundred milliseconds, where the round trip waits for the next sender
    // report (the estimate stood at 4.7 times a link that had stepped down
    // for 0.9 s), and the received rate over a second still counts the old
    // rate for most of it. While every report of kFreshQueueSpan showed the
    // queue, the link was busy: what arrived over them is its rate. Once per
    // queue, until it drains: the sender follows a back-off late, and the
    // queue grows on meanwhile, which the next report, 50 ms later, is no new
    // reading of. Not over the reports' first second, as above.
    if (standing <= kQueueShows) reportQueueDrained_ = true;
    reportArrivals_.note(sample.at, sample.receivedBytes);
    const auto arrived = reportArrivals_.rateBps(sample.at, kFreshQueueSpan);
    const bool stands = std::chrono::duration<double, std::milli>(standing).count() >= kQueueRoundTripMs;
    if (reportQueueDrained_ && !opening && stands && reportArrivals_.covered(sample.at) >= kFreshQueueSpan &&
        arrived) {
      if (*arrived > 0 && *arrived < kArrivingShareOfEstimate * estimateBps_) {
        reading.congested = true;
        reading.collapse = true;
        reading.receivedBps = *arrived;
        reading.queue = std::max(reading.queue, standing);
        delayQueue = true;
      }
    }
  } else {
    reportArrivals_.clear();
  }
  reading.queueHolds = reading.holding;
  // The start-up ramp that meets a round trip on the rise has met the link:
  // what arrives is about what it carries. It ends there, near what
  // arrived, rather than taking one more step over it that stands until the
  // next report, seconds later, tells of the queue overflowing.
  if (rampToBps_ && reading.holding && !reading.congested && used && opening) {
    // ...but what arrives is not known yet: it ends where it stands, and
    // the first report with a second of its own judges the queue.
    rampToBps_.reset();
  } else if (rampToBps_ && reading.holding && !reading.congested && used && sample.receivedBps &&
             *sample.receivedBps > 0) {
    if (sample.roundTripMs) roundTripJudged_.emplace(sample.at, *sample.roundTripMs);
    endRampNear(*sample.receivedBps);
  }
  // Over seconds, loss with the round trip at its least is the link's own,
  // not a queue's: no reason to hold (reports a fraction of a second apart
  // come with a share under 2 % now and then; each of a few seconds on a link
  // that loses a few packets in a hundred would hold the estimate for good).
  reading.randomLoss = sparse && sample.roundTripMs && !reading.holding && !reading.congested;
  // A report's loss covers the packets since the report before: judged once
  // a sample is whole, as the feedback's is (reports a few packets apart
  // read one packet lost at random as a heavy loss).
  if (sample.packets > 0) {
    if (!reportLossSample_.from) reportLossSample_.from = previous.value_or(sample.at - span);
    reportLossSample_.sent += sample.packets;
    reportLossSample_.lost += fraction * static_cast<double>(sample.packets);
    if (reportLossSample_.sent >= kLossSamplePackets && sample.at - *reportLossSample_.from >= kLossSampleSpan) {
      lossShare_ = reportLossSample_.lost / static_cast<double>(reportLossSample_.sent);
      reportLossSample_ = {.from = sample.at};
      reading.lossJudged = true;
    }
  } else {
    lossShare_ = fraction;
    reading.lossJudged = true;
  }
  // The requests for lost packets since the report before told of this loss already.
  if (std::exchange(repairBackOffSinceReport_, false)) reading.lossJudged = false;
  restartRepairSample(std::nullopt);
  // What was asked for against what was lost, for the requests to come.
  if (sample.packets > 0) {
    requestsAndLoss_.push_back({.at = sample.at,
                                .requested = static_cast<double>(std::max<std::int64_t>(sample.requested, 0)),
                                .lost = fraction * static_cast<double>(sample.packets)});
    while (requestsAndLoss_.front().at < sample.at - kBaseDelaySpan) requestsAndLoss_.pop_front();
  }
  reading.lossShare = lossShare_;
  const bool rampBefore = rampToBps_.has_value();
  update(reading);
  // A report seconds long whose round trip shows a queue standing, not yet
  // judged, while the sender used the estimate: the link was full over it,
  // and carried what passed (media and repairs). The climb near that goes no
  // further than it does near any queue's figure (a figure taken from a
  // back-off on requests was 1.3 times link b, and the estimate stood at 1.29
  // times the link for 10 s with a queue of 40 ms, under the line, until the
  // queue overflowed).
  if (sparse && !rampBefore && reading.holding && !reading.congested && used && reading.passedBps) {
    setCapacity(*reading.passedBps);
    estimateBps_ = std::min(estimateBps_, kBeyondCapacity * *reading.passedBps);
    clamp();
  } else if (sparse && capacityFromRequests_ && sample.roundTripMs && !reading.holding && !reading.congested && used) {
    // What a back-off on requests left was a guess at what the link
    // carries, for until a report says: one seconds long with no queue
    // while the sender used the estimate says it carried all of that. Kept,
    // a guess from a lone late request held the estimate at half of link a,
    // climbing by 1.5 % of the guess a report, for the minute.
    setCapacity(std::nullopt);
  }
  if (reading.congested && lastDecreaseAt_ == sample.at && sample.roundTripMs) {
    roundTripJudged_.emplace(sample.at, *sample.roundTripMs);
  }
  if (delayQueue && lastDecreaseAt_ == sample.at) {
    reportQueueJudgedAt_ = sample.at;
    reportQueueDrained_ = false;
  }
  // The start-up ramp also ends, near what arrived, at a first report that
  // shows well under what the sender put out passing while it sent over half
  // of the estimate (once the report is read: until feedback comes, the
  // bounds' minimum holds). A sender at its lowest rate
  // of twice link d put 0.56 to 0.76 of it out, half of that passed, and the
  // estimate stood at twice the link until the next report or request told
  // of the queue, seconds later. The first report's round trip is the least
  // so far; one that covers a few packets, sent as the first came, said a
  // tenth passed on link a; a sender far under the estimate, its opening key
  // frame still on the way, is left to the reports that follow.
  if (rampToBps_ && !previous && sample.roundTripMs && sample.packets >= kLossSamplePackets &&
      sample.bitrateSentBps && *sample.bitrateSentBps >= kFarUnderShare * estimateBps_ && sample.receivedBps &&
      *sample.receivedBps > 0 && fraction < 1 &&
      *sample.receivedBps / (1 - fraction) < kReceivedShareOfSent * *sample.bitrateSentBps) {
    endRampNear(*sample.receivedBps);
  }
}

void BandwidthEstimator::setCapacity(std::optional<double> bps, bool fromRequests) {
  capacityBps_ = bps;
  capacityFromRequests_ = bps && fromRequests;
}

void BandwidthEstimator::endRampNear(double receivedBps) {
  rampToBps_.reset();
  setCapacity(receivedBps);
  estimateBps_ = std::min(estimateBps_, receivedBps / kDelayBackoff);
  clamp();
}

void BandwidthEstimator::restartRepairSample(std::optional<std::chrono::nanoseconds> from) {
  repairSample_ = {.from = from};
  repairSampleBytes_ = 0;
  repairSampleDelay_.reset();
  repairSampleDelays_ = 0;
}

double BandwidthEstimator::lostShareOfRequested() const {
  double requested = 0, lost = 0;
  for (const auto& report : requestsAndLoss_) {
    requested += report.requested;
    lost += report.lost;
  }
  if (requested < kRequestsToJudge) return 1;
  return std::clamp(lost / requested, kLeastLostShareOfRequested, 1.0);
}

void BandwidthEstimator::onRepairRequests(const RepairRequestSample& sample) {
  if (lastTransportFeedbackAt_ && sample.at - *lastTransportFeedbackAt_ < kTransportFeedbackFresh) return;
  if (!repairSample_.from) repairSample_.from = lastReportAt_.value_or(sample.at);
  repairSample_.sent += std::max<std::int64_t>(sample.sent, 0);
  // Requests for packets sent before the newest back-off name what the
  // queue it judged lost. Counted against the packets sent since, at the
  // rate it left, the overflow of a step down that its draining queue
  // revealed read as 94 % of them asked for again, and the estimate went on
  // to a third of the link.
  const bool judgedAlready =
      lastDecreaseAt_ && sample.leastDelay && sample.at - *sample.leastDelay < *lastDecreaseAt_;
  if (!judgedAlready) repairSample_.lost += static_cast<double>(std::max<std::int64_t>(sample.requested, 0));
  repairSampleBytes_ += static_cast<double>(std::max<std::int64_t>(sample.sentBytes, 0));
  if (lastDecreaseAt_ && sample.at >= *lastDecreaseAt_ + kDecreaseSpacing) {
    if (!sentAfterBackoff_) {
      // Its bytes were sent before: the count starts here.
      sentAfterBackoff_ = SentAfterBackoff{.from = sample.at};
    } else {
      sentAfterBackoff_->bytes += static_cast<double>(std::max<std::int64_t>(sample.sentBytes, 0));
    }
  }
  // A request well under the reports' least round trip after its packet
  // left names a packet the viewer asked for before it could have come: its
  // jitter buffer expects each packet by the stream's timing and asks for a
  // late one, overtaken or not yet sent. Taken for the path's least, one of
  // 20 ms on a path of 40 ms read every ordinary request after it as a queue of
  // 60 ms, and the estimate went to its floor. (The reports' first round
  // trips may hold the start's queue: 64 ms on that path, under which a
  // request of 58 ms was the path's own.)
  baseRoundTrips_.expire(sample.at, kBaseDelaySpan);
  const bool possible = sample.leastDelay && *sample.leastDelay >= 0ns &&
                        (baseRoundTrips_.empty() ||
                         std::chrono::duration<double, std::milli>(*sample.leastDelay).count() >=
                             kSoonestRequestShare * baseRoundTrips_.least());
  if (possible) {
    const auto delay = *sample.leastDelay;
    repairSampleDelay_ = std::min(repairSampleDelay_.value_or(delay), delay);
    ++repairSampleDelays_;
    baseRequestDelays_.note(sample.at, delay, kBaseDelaySpan);
  }
  // The requests' least round trip above the least of 30 s: a queue. A
  // request takes a round trip at least, and the time the viewer takes to
  // find the gap, so the least round trip of the reports, and as much again
  // as the line, counts too: the first requests of a stream may all have met
  // the queue its start built (on a link of 600 kbit/s, under a sender's
  // lowest rate of twice that, they took 730 ms where the round trip was 60,
  // and the next report came seven seconds later).
  std::optional<std::chrono::nanoseconds> least;
  baseRequestDelays_.expire(sample.at, kBaseDelaySpan);
  if (!baseRequestDelays_.empty()) least = baseRequestDelays_.least();
  if (!baseRoundTrips_.empty()) {
    const auto roundTrip = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(baseRoundTrips_.least() + kQueueRoundTripMs));
    least = std::min(least.value_or(roundTrip), roundTrip);
  }
  const auto queueLine = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(kQueueRoundTripMs));
  // A queue shows in more than one request: the viewer asks late now and
  // then (one request 430 ms after the packet that showed its gap, between
  // requests of 60 ms on link b with no queue, took the estimate from 0.75 of
  // the link to a third). So one that shows a queue alone in its sample,
  // the request before it (within two seconds) showing none, waits for the
  // next, which says whether it stands, before anything is judged. Not
  // during the start-up ramp, whose steps of twice what a report showed
  // arriving are what meets the link: the first request after one that
  // showed its queue was read at once, 0.7 s sooner than the next.
  const bool queueShownBefore = lastRequestQueueAt_ && sample.at - *lastRequestQueueAt_ <= kEpisodeGap;
  const bool shows = possible && least && *sample.leastDelay - *least >= queueLine;
  if (possible) lastRequestQueueAt_ = shows ? std::optional(sample.at) : std::nullopt;
  if (shows && repairSampleDelays_ == 1 && !queueShownBefore && !rampToBps_) return;
  const auto span = sample.at - *repairSample_.from;
  if (repairSample_.sent < kLossSamplePackets || span < kLossSampleSpan) return;
  std::optional<std::chrono::nanoseconds> queue;
  if (repairSampleDelay_ && least) queue = *repairSampleDelay_ - *least;
  // Within kDrainSpan of a back-off the queue it drains still stands: read
  // again, it took a link that had stepped down to 1.5 Mbit/s from 0.95 of
  // it to 0.38, and the climb back from there to 1.36 times it.
  // Nor, for a while after, is one that has fallen well under the queue a
  // back-off on requests read: the requests of a queue draining come with
  // delays that fall, and one just over the line 1.04 s after a back-off on
  // a queue of half a second took the estimate from 0.58 of the link to a
  // fifth. (A full queue that still stands does not grow: after a step
  // down, the first back-off left the sender at twice the link, and the
  // queue stood at its 400 ms.)
  // ...unless the packets the sender put out once it had come down met
  // that queue as full as the back-off found it: a link that carries less
  // than the sender came down to (a step from 8 to 1.5 Mbit/s, read at
  // one back-off a second, stood over 1.25 times the link for 3 s).
  const bool draining = lastDecreaseAt_ && sample.at - *lastDecreaseAt_ < kDrainSpan;
  std::optional<double> cameDownBps;
  if (draining && sentAfterBackoff_ && sample.at > sentAfterBackoff_->from) {
    const auto since = std::chrono::duration<double>(sample.at - sentAfterBackoff_->from).count();
    cameDownBps = sentAfterBackoff_->bytes * 8 / since;
  }
  const bool undrained = draining && queue && backoffQueue_ && cameDownBps && sample.leastDelay &&
                         sample.at - *sample.leastDelay >= *lastDecreaseAt_ + kDecreaseSpacing &&
                         *cameDownBps <= backoffQueue_->second && *queue >= backoffQueue_->first - queueLine / 2;
  const bool queueStands = queue && *queue >= queueLine && (!draining || undrained) &&
                           !(requestQueueJudged_ && sample.at - requestQueueJudged_->first < kEpisodeGap &&
                             *queue < requestQueueJudged_->second - queueLine / 2);
  // The share asked for is judged over a second; a queue that overflows
  // over half of one already (the requests' least round trip is the queue
  // itself, not a share that a few packets sway). On link a, after the
  // start-up ramp's step to twice what a report showed arriving, the
  // requests showed the queue 0.9 s into their sample; at the second's end
  // a request just under the line was the sample's least, and the estimate
  // stood a third over the link 1.3 s longer, 3.5 s in all.
  if (!queueStands && span < kRepairSampleSpan) return;
  const double asked = std::min(1.0, repairSample_.lost / static_cast<double>(repairSample_.sent));
  const double share = asked * lostShareOfRequested();
  const double sentBps = repairSampleBytes_ * 8 / std::chrono::duration<double>(span).count();
  restartRepairSample(sample.at);
  // A sender far under the estimate overflows nothing; most of it is no
  // longer needed where the requests show the queue (a sender held at its
  // lowest rate of twice link d, its encoder given three quarters of it,
  // sent 0.56 to 0.6 of it, and the estimate stood at twice the link until
  // the next report, seconds later).
  const bool used = sentBps >= kApplicationLimitedShare * estimateBps_;
  Reading reading{.at = sample.at, .lossShare = share, .lossJudged = true, .drainSpan = kDrainSpan};
  if (queueStands && sentBps >= kFarUnderShare * estimateBps_) {
    // A queue that overflows while the sender was not far under the estimate:
    // what got through is what the link carries, and the next report may be
    // seconds away.
    reading.congested = true;
    reading.receivedBps = (undrained ? *cameDownBps : sentBps) * (1 - asked);
    reading.sentLessRequested = true;
    reading.queue = *queue;
    // A viewer that asked for few of what a full queue loses leaves what it
    // passed unknown: the queue drains in what is left of the span the
    // back-off before gave it.
    if (undrained && asked <= kLossDecreaseShare) {
      reading.drainSpan = std::max<std::chrono::nanoseconds>(kDrainSpan - (sample.at - *lastDecreaseAt_), 1ms);
    }
    reading.lossJudged = share > kLossDecreaseShare;
  } else if (share <= kLossDecreaseShare) {
    return;
  } else if (!queue && used) {
    // Without the requests' round trips, a burst of them is taken for a queue
    // that overflows. (A lossy link asks for a few of each hundred packets,
    // under the share judged here.)
    reading.congested = true;
    reading.receivedBps = sentBps * (1 - share);
  }
  const double before = estimateBps_;
  update(reading);
  if (estimateBps_ < before) {
    repairBackOffSinceReport_ = true;
    if (queueStands) requestQueueJudged_.emplace(sample.at, *queue);
    // A queue that grew over the sample stood at its newest request's delay,
    // over the sample's least: the queue a back-off finds still standing
    // after it is held against that (held against the least, 135 ms on link
    // b, where a queue of 183 ms had fallen to it, read as no drain at all,
    // and the estimate went to 0.43 of the link).
    if (queueStands && backoffQueue_ && sample.leastDelay && least) {
      backoffQueue_->first = std::max(backoffQueue_->first, *sample.leastDelay - *least);
    }
  }
}

void BandwidthEstimator::update(const Reading& reading) {
  const auto at = reading.at;
  const auto elapsed = lastUpdateAt_ ? std::max(at - *lastUpdateAt_, 0ns) : 0ns;
  lastUpdateAt_ = at;
  const bool mayDecrease = !lastDecreaseAt_ || at - *lastDecreaseAt_ >= kDecreaseSpacing;
  const bool lossy = reading.lossJudged && reading.lossShare > kLossDecreaseShare;
  // A climb back that meets a queue ends at once where it began: the link is
  // still narrow, and the next try waits for the queue to drain.
  if (attemptFromBps_ && (reading.congested || reading.queueShows || lossy)) {
    estimateBps_ = std::min(estimateBps_, *attemptFromBps_);
    attemptFromBps_.reset();
    lastDecreaseAt_ = at;
    backoffQueue_.reset();
    sentAfterBackoff_.reset();
    probeUntil_.reset();
    clamp();
    return;
  }
  if (reading.receivedBps && *reading.receivedBps > 0 && !reading.congested) {
    carried_.emplace_back(at, *reading.receivedBps);
    while (carried_.front().first < at - kCarriedSpan) carried_.pop_front();
  }
  if (reading.congested || lossy) {
    // A collapse read from what arrives now may go lower at each feedback:
    // its figure is no reaction to the back-off before, which a round trip
    // has yet to show.
    if (!mayDecrease && !reading.collapse) return;
    drainedFromBps_.reset();
    double target = estimateBps_;
    bool deepQueue = false;
    backoffQueue_.reset();
    sentAfterBackoff_.reset();
    if (lossy) target = estimateBps_ * (1 - 0.5 * reading.lossShare);
    if (reading.congested) {
      // What arrived; without a figure of it, what was sent (never the
      // estimate itself: halving an estimate the sender never used says nothing).
      const bool known = reading.receivedBps && *reading.receivedBps > 0;
      const double sent = reading.sentBps && *reading.sentBps > 0 ? *reading.sentBps : estimateBps_;
      const double delivered = known ? *reading.receivedBps : std::min(estimateBps_, sent);
      // Under what arrives by enough to drain the queue before the next judgement can come.
      const double drain = 1 - std::chrono::duration<double>(reading.queue).count() /
                                   std::chrono::duration<double>(reading.drainSpan).count();
      target = std::min(target, std::clamp(drain, kDeepestBackoff, kDelayBackoff) * delivered);
      backoffQueue_.emplace(reading.queue, delivered);
      const bool arrived = known && !reading.sentLessRequested;
      if (arrived) setCapacity(*reading.receivedBps);
      // Once the queue is gone, the estimate goes back to under what the
      // link carried at once (receiver reports say so only seldom, and a
      // climb back from a collapse starts from there).
      if (drain < kDelayBackoff && arrived) drainedFromBps_ = kDelayBackoff * delivered;
      // A receiver report's received rate covers seconds, of which the link
      // may have carried its old rate for most: a queue that grew by more
      // than the back-off to 0.85 drains in that time is what tells of a
      // collapse there.
      deepQueue = !reading.transportWide && drain < kDelayBackoff;
    }
    // The ramp ends at what the path carried, or half its rate when the
    // readings of its first moments say less (their windows are still filling).
    if (rampToBps_ && reading.transportWide) {
      const double carried = reading.receivedBps && *reading.receivedBps > 0
                                 ? std::min(*reading.receivedBps, estimateBps_)
                                 : estimateBps_;
      target = std::max(kDelayBackoff * carried, 0.5 * estimateBps_);
    }
    rampToBps_.reset();
    if (!lastDecreaseAt_ || at - *lastDecreaseAt_ > kEpisodeGap) {
      // Where the run starts: the estimate in use, as far as the link was
      // seen to carry a good share of it lately (never a rate the sender
      // did not put to the test: an unused start value, a still screen's).
      episodeCarriedBps_ = 0;
      for (const auto& carried : carried_) episodeCarriedBps_ += carried.second;
      if (!carried_.empty()) episodeCarriedBps_ /= static_cast<double>(carried_.size());
      episodeFromBps_ = std::min(estimateBps_, episodeCarriedBps_ / kCarriedShare);
    }
    estimateBps_ = std::min(estimateBps_, target);
    lastDecreaseAt_ = at;
    probeUntil_.reset();
    clamp();
    // Requests say nothing of what arrived: where no report said yet, the
    // link is taken to carry what the back-off leaves to a sender that fills
    // it, and the climb near it is slow (between reports seconds apart, 8 %
    // at each took the estimate a third over the link before the next could
    // show the queue).
    if (reading.sentLessRequested && !capacityBps_) setCapacity(estimateBps_ / kDelayBackoff, true);
    // A collapse is the link's: what arrives falls well under what it carried
    // before, not only the estimate (a queue drained, a loss).
    const bool collapsed =
        deepQueue || (reading.receivedBps && *reading.receivedBps < kLinkCollapse * episodeCarriedBps_);
    if (collapsed && estimateBps_ < kLargeDrop * episodeFromBps_) {
      const bool remembered = recoverToBps_ && recoverUntil_ && at < *recoverUntil_;
      recoverToBps_ = remembered ? std::max(*recoverToBps_, episodeFromBps_) : episodeFromBps_;
      recoverUntil_ = at + kRecoveryMemory;
    }
    return;
  }
  // What arrives with no queue at well over what the link was taken to
  // carry says that figure was wrong, whatever else holds the climb. On link
  // a reordering, with the viewer's cores busy (it stamps its packets in
  // bursts), three packets over 30 ms that seemed to wait in a queue read
  // as the link down to 967 kbit/s; the climb near that figure (1.5 % of it
  // a second, and no further than 1.2 times it while the sender, at three
  // quarters of the estimate, never showed more arriving) left the sender at
  // 54 % of the link at the minute's end.
  if (capacityBps_ && reading.transportWide && !reading.queueShows) {
    const auto arriving = arrivalRateBps(at, kArrivalSpan, kLeastArrivalSpan);
    if (arriving && *arriving >= kRecoveryProof * *capacityBps_) setCapacity(std::nullopt);
  }
  if (reading.holding) return;
  if (reading.lossShare >= kLossIncreaseShare && !reading.randomLoss) return;  // hold
  climb(reading, std::chrono::duration<double>(elapsed).count());
}

void BandwidthEstimator::climb(const Reading& reading, double elapsedSeconds) {
  const auto at = reading.at;
  // A reading seconds after the last proves no more than one a second after
  // it; but a receiver report seconds long covers all that time, and the
  // climb on it goes no further than what it showed the link carrying allows
  // (below): at 8 % a report, 6 s apart, a viewer on link a that reorders
  // took 40 s to come back from a third of the link.
  const double seconds = std::min(elapsedSeconds, 1.0);
  const bool sparseReport = reading.passedBps.has_value();
  const double reportSeconds = sparseReport ? elapsedSeconds : seconds;
  // The queue a deep back-off was to drain is gone.
  if (drainedFromBps_ && !reading.queueShows) {
    estimateBps_ = std::max(estimateBps_, *drainedFromBps_);
    drainedFromBps_.reset();
    clamp();
    // A climb back that fails returns here, not under it: the link carries
    // this (in a dip, where a climb back from half the dip's rate failed
    // again and again, the sender stood under half of it for seconds).
    attemptFromBps_.reset();
  }
  if (recoverToBps_ && (at >= *recoverUntil_ || estimateBps_ >= *recoverToBps_)) {
    // What the link carried while it was down says nothing of it once it is
    // back; a link that never came back (a step down for good) carries that
    // still, and the climb near it stays slow.
    if (estimateBps_ >= *recoverToBps_) setCapacity(std::nullopt);
    recoverToBps_.reset();
    recoverUntil_.reset();
  }
  if (!recoverToBps_) attemptFromBps_.reset();
  // Back from a collapse: quickly, once the queue it left has drained, to a
  // rate the link carried before (a sender that leaves room for repairs, or
  // whose screen gives less, uses less of it: that proves nothing against it).
  if (recoverToBps_ && !reading.queueShows && (!lastDecreaseAt_ || at - *lastDecreaseAt_ >= kRecoveryQuiet)) {
    if (!attemptFromBps_) attemptFromBps_ = estimateBps_;
    // A receiver report seconds after the last, with the round trip back at
    // its least, says the queue the collapse left drained in that time: the
    // link is back, and the next report may be seconds away again.
    const double climbing = reading.transportWide ? seconds : elapsedSeconds;
    const double climbed = std::min(*recoverToBps_, estimateBps_ * std::pow(kRecoveryGrowthPerSecond, climbing));
    // Never far past what arrives: an encoder follows its rate a second or
    // more late, and a climb that ran ahead of what the link was shown to
    // carry stood at two to four times a link that had stepped down for good
    // before the first queue could show. A sender able to probe does, which
    // shows a link that came back within a feedback or two. Reports a few
    // tens of milliseconds apart show what arrives too: three times over a
    // second took the estimate to four times a link that had stepped down
    // before the next sender report could show the queue; what they show
    // arriving, and the newest packet's delay in each, end it sooner.
    const auto arriving =
        reading.transportWide ? arrivalRateBps(at, kArrivalSpan, kLeastArrivalSpan) : std::nullopt;
    auto shown = arriving;
    if (!shown && elapsedSeconds < std::chrono::duration<double>(kSparseReports).count() && reading.receivedBps &&
        *reading.receivedBps > 0) {
      shown = reading.receivedBps;
    }
    estimateBps_ = shown ? std::max(estimateBps_, std::min(climbed, kRecoveryLead * *shown)) : climbed;
    if (arriving) {
      // The queue the collapse left drained at the link's rate again, and
      // what arrived while it did is what the link carries now: no need to
      // climb there step by step from the dip's rate.
      estimateBps_ = std::max(estimateBps_, std::min(*recoverToBps_, kDelayBackoff * *arriving));
      // The link carried well over what it did while it was down (and over
      // where the climb started, which a back-off to drain a queue left
      // under it), with no queue: it is back. A queue left by the collapse is seldom there to
      // say so any more (the collapse is read soon, and the queue drains
      // before the link comes back), and three times over a second from the
      // dip's rate took two seconds and more to return; were the link back
      // only in part, the collapse is read again within a feedback or two.
      if (*arriving >= kRecoveryProof * std::max(*attemptFromBps_, capacityBps_.value_or(0))) {
        estimateBps_ = std::max(estimateBps_, kDelayBackoff * *recoverToBps_);
      }
      // Until then; a probe on top of the sender's own climb to a rate ten
      // times what it sent makes a queue of its own, which ends the climb.
      if (reading.probing && estimateBps_ < kDelayBackoff * *recoverToBps_) {
        wantProbe(at, true);
      } else {
        probeUntil_.reset();
      }
    }
    clamp();
    return;
  }
  // Nor any other climb while the newest feedback shows a queue.
  if (reading.queueHolds) return;
  // Probing needs traffic: a sender far below the estimate learns nothing
  // new (but under the modest start any path is taken to carry it).
  const bool used = !reading.sentBps || *reading.sentBps >= kApplicationLimitedShare * estimateBps_;
  if (rampToBps_) {
    // Only a sender that uses the ramp's rate learns that the path carries it.
    if (used) {
      double ramped = estimateBps_ * std::pow(kRampGrowthPerSecond, seconds);
      // A receiver report comes seconds after the last: no further than
      // twice what it showed arriving, so that an overshoot is not a
      // doubling left standing for all that time.
      if (!reading.transportWide && reading.receivedBps && *reading.receivedBps > 0) {
        ramped = std::min(ramped, std::max(estimateBps_, 2 * *reading.receivedBps));
      }
      estimateBps_ = std::min(*rampToBps_, ramped);
      if (estimateBps_ >= *rampToBps_) rampToBps_.reset();
    } else if (reading.probing) {
      wantProbe(at, true);
    }
    clamp();
    return;
  }
  if (!used && estimateBps_ >= static_cast<double>(kRampStartBps)) return;
  // Near what the link carried when it last filled, slowly, and only while
  // the link was lately seen to carry about the estimate: what a probe
  // sends counts, and a sender that cannot show it by itself probes.
  if (capacityBps_ && estimateBps_ > kNearCapacity * *capacityBps_) {
    // What the link carried, where a report seconds long says (the media
    // alone left out the repairs: on link a that reorders, a figure taken
    // from a round trip the path's jitter made long held the estimate at a
    // quarter of the link for 35 s, the media never arriving at more).
    const double arriving = reading.passedBps.value_or(reading.receivedBps.value_or(reading.sentBps.value_or(0)));
    if (reading.probing) {
      if (arriving >= kNearCapacity * estimateBps_) provenAt_ = at;
      if (!provenAt_ || at - *provenAt_ > kProofFresh) {
        wantProbe(at, false);
        return;
      }
    } else if (reading.sentBps && *reading.sentBps >= kNearCapacity * *capacityBps_ &&
               arriving < kNearCapacity * *capacityBps_) {
      return;  // the link did not carry what was sent: hold
    }
    estimateBps_ += kNearCapacityIncreasePerSecond * *capacityBps_ * reportSeconds;
    // Past it only once the link is seen to carry more than it did then:
    // a sender whose media take three quarters of the estimate shows no
    // queue until the estimate stands a third over the link, and one that
    // climbed on at 8 % a second stood over it by a third and more for
    // seconds at a time (16 s of a minute on link b, between reports at
    // rtpbin's default interval that each found the queue late).
    if (estimateBps_ > kBeyondCapacity * *capacityBps_) {
      if (arriving > *capacityBps_) {
        setCapacity(std::nullopt);  // the link got better
      } else {
        estimateBps_ = kBeyondCapacity * *capacityBps_;
      }
    }
  } else {
    double climbed = estimateBps_ * std::pow(1 + kIncreasePerSecond, reportSeconds);
    // A sender that can probe climbs no further than a little over what
    // arrives, and probes past it: its encoder follows the estimate seconds
    // late, and a climb of 8 % a second ahead of it stood at 1.6 times a
    // link of 3 Mbit/s before the sender filled it.
    if (reading.probing) {
      if (const auto arriving = arrivalRateBps(at, kArrivalSpan, kLeastArrivalSpan);
          arriving && climbed > kBeyondCapacity * *arriving) {
        climbed = std::max(estimateBps_, kBeyondCapacity * *arriving);
        wantProbe(at, false);
      }
    }
    // Between receiver reports seconds apart nothing shows a climb past the
    // link (the sender follows it, and the next report is the first to
    // show the queue): no further than a little over what the last showed
    // passing. A sender that fills most of the estimate (repairShare) still
    // climbs by a few percent a report; its retransmissions count (on link a
    // reordering they took 17 % of the estimate, and the media alone held
    // the climb at 34 % of the link for 40 s).
    if (sparseReport) {
      climbed = std::min(climbed, std::max(estimateBps_, kBeyondCapacity * *reading.passedBps));
    }
    estimateBps_ = climbed;
  }
  clamp();
}

}  // namespace tessaran
