#include "webrtc/bandwidth_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// Started where a sender's ramp starts, so that no ramp runs.
constexpr BandwidthBounds kBounds{.minBps = 200'000, .startBps = 1'000'000, .maxBps = 8'000'000};

TransportFeedbackSample feedback(std::chrono::nanoseconds at, double sent, double received, double lossPercent = 0,
                                 std::int64_t packets = 40) {
  return {.at = at,
          .bitrateSentBps = sent,
          .bitrateReceivedBps = received,
          .packetLossPercent = lossPercent,
          .packetsSent = packets};
}

// Each case feeds the same reading every 100 ms for `span`, starting from the
// start value, and names where the estimate ends.
TEST(BandwidthEstimator, FollowsDelayLossAndUseOfTheEstimate) {
  const struct {
    const char* name;
    double sentShare;      // of the estimate at each reading
    double receivedShare;  // of what was sent
    double lossPercent;
    std::chrono::milliseconds span;
    std::int64_t low, high;  // where the estimate ends
  } cases[] = {
      // 8 % a second for 5 s from 1 Mbit/s: about 1.46 Mbit/s.
      {"a clear path probes up", 1.0, 1.0, 0, 5s, 1'425'000, 1'495'000},
      {"and stops at the maximum", 1.0, 1.0, 0, 30s, 8'000'000, 8'000'000},
      {"a sender far below the estimate proves nothing", 0.3, 1.0, 0, 5s, 1'000'000, 1'000'000},
      // (up until the first loss sample, half a second in)
      {"loss between 2 and 10 % holds", 1.0, 1.0, 5, 5s, 1'000'000, 1'040'000},
      {"loss under 2 % still probes", 1.0, 1.0, 1.5, 1s, 1'050'000, 1'100'000},
      // Up 8 % a second until the first loss sample (from the first reading,
      // half a second) says otherwise, then half the loss share off per sample:
      // 1.04 * 0.9 at 600 ms, * 0.81 at 1.1 s, down to the lowest.
      {"heavy loss for a second", 1.0, 1.0, 20, 1100ms, 830'000, 845'000},
      {"heavy loss backs off to the lowest", 1.0, 1.0, 20, 15s, 100'000, 100'000},
      // A full link, once half a second of feedback shows it: 0.85 of what arrived.
      {"a full link backs off below what arrives", 1.0, 0.5, 0, 800ms, 430'000, 440'000},
  };
  for (const auto& c : cases) {
    BandwidthEstimator estimator(kBounds);
    for (auto at = 100ms; at <= c.span; at += 100ms) {
      const double sent = c.sentShare * static_cast<double>(estimator.estimateBps());
      estimator.onTransportFeedback(feedback(at, sent, sent * c.receivedShare, c.lossPercent));
    }
    EXPECT_GE(estimator.estimateBps(), c.low) << c.name;
    EXPECT_LE(estimator.estimateBps(), c.high) << c.name;
  }
}

// A viewer sends feedback per frame: every 33 ms, a few packets, each with
// the least one-way delay of its packets. Each case names what the path does
// over `span` and where the estimate ends; the sender uses all it may.
TEST(BandwidthEstimator, JudgesLossOverSamplesAndTheQueueByItsDelay) {
  using Delay = std::chrono::milliseconds;
  const struct {
    const char* name;
    BandwidthBounds bounds;
    double linkBps;       // what arrives at most (of what was sent, less 3 % when lossy)
    int lossEvery;        // one of a reading's 3 packets lost every this many readings (0: none)
    bool jitter;          // the delay varies by ± 10 ms
    Delay queue;          // how far the delay stands above the path's...
    Delay queueFrom, queueTo;  // ...over this stretch
    double receivedShare;      // of what the link carried arrives, over that stretch (retransmissions sent)
    std::chrono::milliseconds span;
    std::int64_t low, high;
  } cases[] = {
      // One packet in 33 lost: single readings say 33 %, a sample 2 to 7 %
      // (it probes up only until the first sample).
      {"3 % loss a packet at a time holds", kBounds, 100e6, 11, false, 0ms, 0ms, 0ms, 1.0, 10s, 1'000'000, 1'040'000},
      // 8 % a second for 2.97 s from 1 Mbit/s: 1.26 Mbit/s.
      {"a jitter of 10 ms is no queue", kBounds, 100e6, 0, true, 0ms, 0ms, 0ms, 1.0, 3s, 1'200'000, 1'300'000},
      {"nor is a key frame's burst", kBounds, 100e6, 0, true, 300ms, 2s, 2250ms, 1.0, 3s, 1'200'000, 1'300'000},
      {"nor retransmissions without a queue", kBounds, 100e6, 0, true, 0ms, 1s, 2s, 0.7, 3s, 1'200'000, 1'300'000},
      {"but with a queue building", kBounds, 100e6, 0, true, 150ms, 1s, 2s, 0.7, 3s, 400'000, 950'000},
      // A sender's minimum above a 1 Mbit/s link: its queue fills (to 500 ms,
      // then drops what it cannot hold) and drains as the link carries it.
      {"a queue that stands takes the estimate under the link, whatever the minimum",
       {.minBps = 1'200'000, .startBps = 1'200'000, .maxBps = 12'000'000}, 1e6, 11, true, 0ms, 0ms, 0ms, 1.0, 6s,
       600'000, 999'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator(c.bounds);
    int reading = 0;
    double linkQueueMs = 0;
    for (auto at = 33ms; at <= c.span; at += 33ms, ++reading) {
      const bool during = at >= c.queueFrom && at < c.queueTo;
      const auto jitter = c.jitter ? Delay((reading * 7) % 21 - 10) : 0ms;
      const double sent = static_cast<double>(estimator.sendingRateBps());
      linkQueueMs = std::clamp(linkQueueMs + (sent - c.linkBps) / c.linkBps * 33, 0.0, 500.0);
      estimator.onPacketDelay(at, 40ms + jitter + (during ? c.queue : 0ms) + Delay(static_cast<int>(linkQueueMs)));
      const bool lost = c.lossEvery > 0 && reading % c.lossEvery == 0;
      const double carried = std::min(sent, c.linkBps);
      const double lossPercent = std::max(lost ? 100.0 / 3 : 0, 100 * (1 - carried / sent));
      estimator.onTransportFeedback(feedback(at, sent, carried * (during ? c.receivedShare : 1.0), lossPercent, 3));
    }
    EXPECT_GE(estimator.estimateBps(), c.low);
    EXPECT_LE(estimator.estimateBps(), c.high);
  }
}

// A sender above a 1 Mbit/s link, whose queue fills and drains as it sends
// more or less than the link carries: after the first back-off the estimate
// climbs at 8 % a second only to near what the link carried then, and on by
// 1.5 % of that a second, so that it overshoots the link little and seldom.
// A sender whose media leave a quarter of the estimate for repairs proves
// nothing near the link: there the estimate holds rather than climbing to
// where the next burst of repairs or key frame overfills the link's queue.
TEST(BandwidthEstimator, NearWhatTheLinkCarriedItClimbsSlowlyAndOnlyOnWhatArrives) {
  const struct {
    const char* name;
    double used;  // of the sending rate
    std::chrono::seconds span;
    std::int64_t lowest, highest;
  } cases[] = {
      {"a sender that uses all it may", 1.0, 20s, 750'000, 1'100'000},
      // Climbing all the while, it would pass 1.2 Mbit/s within a minute,
      // climb on at 8 % a second and overfill the link again and again.
      {"media that leave room for repairs", 0.75, 60s, 750'000, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 150'000, .startBps = 1'200'000, .maxBps = 12'000'000});
    double queueMs = 0;
    std::int64_t highest = 0;
    std::int64_t lowest = INT64_MAX;
    // The first seconds use it all, so that the link fills once.
    for (auto at = 33ms; at <= c.span; at += 33ms) {
      const double sent = (at < 3s ? 1.0 : c.used) * static_cast<double>(estimator.sendingRateBps());
      queueMs = std::clamp(queueMs + (sent - 1e6) / 1e6 * 33, 0.0, 500.0);
      estimator.onPacketDelay(at, 40ms + std::chrono::milliseconds(static_cast<int>(queueMs)));
      estimator.onTransportFeedback(feedback(at, sent, std::min(sent, 1e6), 0, 3));
      if (at >= 5s) {
        highest = std::max(highest, estimator.estimateBps());
        lowest = std::min(lowest, estimator.estimateBps());
      }
    }
    EXPECT_LE(highest, c.highest);
    EXPECT_GE(lowest, c.lowest);  // one back-off to 0.85 of what arrived, no collapse
  }
}

// A start value far above the link (12 Mbit/s): what the sender may use starts
// at 1 Mbit/s and doubles each second while the feedback shows it arriving;
// the estimate itself stays where it was until the ramp meets it, or falls to
// what the path carried when the ramp meets congestion. The sender uses all
// it may.
TEST(BandwidthEstimator, ASenderRampsUpFromAModestRateRatherThanTheStartValue) {
  const struct {
    const char* name;
    double linkBps;  // what the path carries; above it, the rest is lost
    std::chrono::milliseconds span;
    std::int64_t sendingLow, sendingHigh;
    std::int64_t estimateLow, estimateHigh;
  } cases[] = {
      {"before any feedback", 100e6, 0ms, 1'000'000, 1'000'000, 12'000'000, 12'000'000},
      // The first reading starts the ramp's clock: 1.9 s of doubling.
      {"a clear path: doubling each second", 100e6, 2s, 3'700'000, 3'750'000, 12'000'000, 12'000'000},
      {"until it meets the estimate", 100e6, 4s, 12'000'000, 12'000'000, 12'000'000, 12'000'000},
      // At 3 Mbit/s the ramp passes the link within a second; two lossy
      // readings later the estimate is 0.85 of what arrived and rules alone,
      // probing back towards the link.
      {"a slower link ends it", 3e6, 3s, 2'550'000, 3'100'000, 2'550'000, 3'100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 150'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    for (auto at = 100ms; at <= c.span; at += 100ms) {
      const double sent = static_cast<double>(estimator.sendingRateBps());
      const double received = std::min(sent, c.linkBps);
      estimator.onTransportFeedback(feedback(at, sent, received, 100 * (sent - received) / sent));
    }
    EXPECT_GE(estimator.sendingRateBps(), c.sendingLow);
    EXPECT_LE(estimator.sendingRateBps(), c.sendingHigh);
    EXPECT_GE(estimator.estimateBps(), c.estimateLow);
    EXPECT_LE(estimator.estimateBps(), c.estimateHigh);
  }

  // A sender that does not use the ramp's rate does not raise it; a start
  // at or below the ramp's own start has no ramp.
  BandwidthEstimator idle({.minBps = 150'000, .startBps = 12'000'000, .maxBps = 12'000'000});
  for (auto at = 100ms; at <= 3s; at += 100ms) idle.onTransportFeedback(feedback(at, 5e5, 5e5));
  EXPECT_EQ(idle.sendingRateBps(), BandwidthEstimator::kRampStartBps);
  EXPECT_EQ(BandwidthEstimator({.minBps = 200'000, .startBps = 2'000'000, .maxBps = 8'000'000}).sendingRateBps(),
            BandwidthEstimator::kRampStartBps);
  EXPECT_EQ(BandwidthEstimator({.minBps = 0, .startBps = 800'000, .maxBps = 8'000'000}).sendingRateBps(), 800'000);
}

TEST(BandwidthEstimator, OneLateReadingIsNoCongestion) {
  BandwidthEstimator estimator(kBounds);
  estimator.onTransportFeedback(feedback(100ms, 2e6, 2e6));
  estimator.onTransportFeedback(feedback(200ms, 2e6, 1e6));  // one window of jitter
  estimator.onTransportFeedback(feedback(300ms, 2e6, 2e6));
  EXPECT_GE(estimator.estimateBps(), kBounds.startBps);
  // A reading without packets says nothing.
  estimator.onTransportFeedback({.at = 400ms, .bitrateSentBps = 2e6, .bitrateReceivedBps = 0, .packetsSent = 0});
  EXPECT_TRUE(estimator.hasFeedback());
  EXPECT_GE(estimator.estimateBps(), kBounds.startBps);
}

TEST(BandwidthEstimator, BoundsHoldTheEstimateAndTheStartCountsOnlyBeforeFeedback) {
  BandwidthEstimator estimator({.minBps = 150'000, .startBps = 1'000'000, .maxBps = 1'000'000});
  EXPECT_EQ(estimator.estimateBps(), 1'000'000);
  EXPECT_FALSE(estimator.hasFeedback());
  estimator.setBounds({.minBps = 300'000, .startBps = 3'000'000, .maxBps = 4'000'000});
  EXPECT_EQ(estimator.estimateBps(), 3'000'000);
  estimator.onTransportFeedback(feedback(100ms, 3e6, 3e6));
  estimator.setBounds({.minBps = 300'000, .startBps = 4'000'000, .maxBps = 4'000'000});
  EXPECT_LT(estimator.estimateBps(), 3'100'000);  // no jump to the new start
  estimator.setBounds({.minBps = 300'000, .startBps = 500'000, .maxBps = 500'000});
  EXPECT_EQ(estimator.estimateBps(), 500'000);
  // Once feedback comes, the minimum is no floor: what the path shows rules, down to 100 kbit/s.
  for (auto at = 200ms; at < 5s; at += 100ms) estimator.onTransportFeedback(feedback(at, 5e5, 1e5, 30));
  EXPECT_EQ(estimator.estimateBps(), 100'000);
  estimator.setBounds({.minBps = 300'000, .startBps = 500'000, .maxBps = 500'000});
  EXPECT_EQ(estimator.estimateBps(), 100'000);
  // A start outside the bounds is moved inside.
  EXPECT_EQ(BandwidthEstimator({.minBps = 100, .startBps = 50, .maxBps = 1000}).estimateBps(), 100);
  EXPECT_EQ(BandwidthEstimator({.minBps = 100, .startBps = 5000, .maxBps = 1000}).estimateBps(), 1000);
}

TEST(BandwidthEstimator, WithoutTransportFeedbackReceiverReportsCarryLossAndQueueing) {
  const struct {
    const char* name;
    std::optional<double> fractionLost;
    std::optional<double> roundTripMs;
    std::int64_t low, high;
  } cases[] = {
      {"clear", 0.0, 40, 1'050'000, 1'100'000},
      {"heavy loss", 0.2, 40, 800'000, 825'000},
      {"moderate loss holds", 0.05, 40, 1'000'000, 1'000'000},
      // 360 ms of queue, and no figure of what arrived: half off at each
      // back-off (at 500 ms and 1 s), to drain it.
      {"a queue in the round trip", 0.0, 400, 400'000, 420'000},
      {"no figures probe", std::nullopt, std::nullopt, 1'050'000, 1'100'000},
  };
  for (const auto& c : cases) {
    BandwidthEstimator estimator(kBounds);
    estimator.onReceiverReport({.at = 0ms, .fractionLost = 0.0, .roundTripMs = 40.0, .bitrateSentBps = 2e6});
    for (auto at = 250ms; at <= 1s; at += 250ms) {
      estimator.onReceiverReport({.at = at, .fractionLost = c.fractionLost, .roundTripMs = c.roundTripMs,
                                  .bitrateSentBps = static_cast<double>(estimator.estimateBps())});
    }
    EXPECT_GE(estimator.estimateBps(), c.low) << c.name;
    EXPECT_LE(estimator.estimateBps(), c.high) << c.name;
  }

  // Transport-wide feedback, while it keeps coming, is the only input.
  BandwidthEstimator estimator(kBounds);
  estimator.onTransportFeedback(feedback(100ms, 2e6, 2e6));
  estimator.onReceiverReport({.at = 1s, .fractionLost = 0.5, .roundTripMs = 900.0});
  EXPECT_GE(estimator.estimateBps(), kBounds.startBps);
  estimator.onReceiverReport({.at = 3s, .fractionLost = 0.5, .roundTripMs = 900.0});
  EXPECT_LT(estimator.estimateBps(), kBounds.startBps);
}

// A link of 8 Mbit/s that drops to 1.5 Mbit/s after 20 s; the sender puts out
// what the estimate allows, the link delivers what it can and drops the rest
// once its queue is full. Within 2 s of the drop the estimate is below the
// new rate, and it stays near it afterwards: its climbs back towards the old
// rate (it collapsed) probe at most a third above the new one and end there.
TEST(BandwidthEstimator, FollowsALinkThatDropsWithinTwoSeconds) {
  BandwidthEstimator estimator({.minBps = 150'000, .startBps = 2'000'000, .maxBps = 12'000'000});
  double queueBits = 0;
  const double queueLimitBits = 1.5e6 * 0.5;  // half a second at the lower rate
  std::vector<std::int64_t> afterDrop;
  std::int64_t atDrop = 0;
  for (auto at = 100ms; at <= 40s; at += 100ms) {
    const double capacity = at <= 20s ? 8e6 : 1.5e6;
    const double sent = static_cast<double>(estimator.estimateBps());
    const double offeredBits = sent * 0.1;
    const double delivered = std::min(queueBits + offeredBits, capacity * 0.1);
    const double queueBefore = queueBits;
    queueBits = std::min(queueBits + offeredBits - delivered, queueLimitBits);
    const double dropped = std::max(0.0, queueBefore + offeredBits - delivered - queueLimitBits);
    estimator.onPacketDelay(at, std::chrono::nanoseconds(static_cast<std::int64_t>(40e6 + queueBits / capacity * 1e9)));
    estimator.onTransportFeedback(feedback(at, sent, delivered * 10, offeredBits > 0 ? dropped / offeredBits * 100 : 0));
    if (at == 20s) atDrop = estimator.estimateBps();
    if (at > 22s) afterDrop.push_back(estimator.estimateBps());
    if (at == 22s) {
      EXPECT_LT(estimator.estimateBps(), 1'500'000);
    }
  }
  EXPECT_GT(atDrop, 6'000'000);
  EXPECT_LT(*std::max_element(afterDrop.begin(), afterDrop.end()), 2'000'000);
  EXPECT_GT(*std::min_element(afterDrop.begin(), afterDrop.end()), 600'000);
}


// A link whose rate changes over time, behind a drop-tail queue, fed in
// 10 ms steps at the rate the estimator lets the sender use. The viewer's
// feedback comes as it would: transport-wide feedback every 33 ms on what
// arrived since (each arrival's one-way delay, what was sent and received,
// what the queue dropped), or a receiver report every 250 ms (the round
// trip of a sender report that waited in the queue as media did, what
// arrived over the last second, the share lost). Feedback leaves the queue
// with the media: it says what the queue was when that media entered it.
struct LinkRun {
  std::function<double(std::chrono::nanoseconds)> rateBps;
  double queueLimitBits;
  bool transportWide = true;
  std::chrono::milliseconds oneWay{40};
  double used = 1;  // the share of what it may use that the sender sends

  struct Point {
    std::chrono::nanoseconds at;
    double sendingBps;
    double queueDelayMs;  // of the media entering the queue now
    std::optional<double> reportedRoundTripMs;
    std::int64_t estimateBps;       // before this step's feedback
    std::int64_t estimateAfterBps;  // after it
  };
  std::vector<Point> points;

  void run(BandwidthEstimator& estimator, std::chrono::nanoseconds span) {
    using namespace std::chrono;
    struct Chunk {
      nanoseconds sentAt;
      double bits;
      double sentBps;
    };
    std::deque<Chunk> queue;
    double queuedBits = 0;
    std::vector<std::pair<nanoseconds, Chunk>> arrived;  // since the last feedback
    std::deque<std::pair<nanoseconds, double>> arrivedLastSecond;
    double offered = 0, dropped = 0;
    std::optional<nanoseconds> newestQueueDelay;
    constexpr auto kStep = 10ms;
    for (nanoseconds at = kStep; at <= span; at += kStep) {
      const double seconds = duration<double>(kStep).count();
      const double sending = used * static_cast<double>(estimator.sendingRateBps());
      const double bits = sending * seconds;
      const double accepted = std::clamp(queueLimitBits - queuedBits, 0.0, bits);
      offered += bits;
      dropped += bits - accepted;
      const double rate = rateBps(at);
      points.push_back({at, sending, queuedBits / rate * 1000, std::nullopt, estimator.estimateBps(), 0});
      if (accepted > 0) queue.push_back({at, accepted, sending});
      queuedBits += accepted;
      double budget = rate * seconds;
      while (budget > 0 && !queue.empty()) {
        Chunk& front = queue.front();
        const double served = std::min(budget, front.bits);
        budget -= served;
        front.bits -= served;
        queuedBits -= served;
        arrived.push_back({at, {front.sentAt, served, front.sentBps}});
        arrivedLastSecond.emplace_back(at, served);
        newestQueueDelay = at - front.sentAt;
        if (front.bits <= 1e-9) queue.pop_front();
      }
      while (!arrivedLastSecond.empty() && arrivedLastSecond.front().first <= at - 1s) arrivedLastSecond.pop_front();
      if (transportWide && at % 30ms == 0ns && !arrived.empty()) {
        double arrivedBits = 0, sentWeighted = 0;
        nanoseconds least = nanoseconds::max();
        for (const auto& [when, chunk] : arrived) {
          arrivedBits += chunk.bits;
          sentWeighted += chunk.sentBps * chunk.bits;
          least = std::min(least, when + oneWay - chunk.sentAt);
        }
        estimator.onPacketDelay(at + oneWay, least);
        const auto packets = std::max<std::int64_t>(1, static_cast<std::int64_t>(arrivedBits / 9600));
        estimator.onTransportFeedback({.at = at + oneWay,
                                       .bitrateSentBps = sentWeighted / arrivedBits,
                                       .bitrateReceivedBps = arrivedBits / duration<double>(30ms).count(),
                                       .packetLossPercent = offered > 0 ? 100 * dropped / offered : 0,
                                       .packetsSent = packets});
        arrived.clear();
        offered = dropped = 0;
      }
      if (!transportWide && at % 250ms == 0ns && newestQueueDelay) {
        double received = 0;
        for (const auto& entry : arrivedLastSecond) received += entry.second;
        const double roundTripMs = duration<double, std::milli>(2 * oneWay + *newestQueueDelay).count();
        points.back().reportedRoundTripMs = roundTripMs;
        estimator.onReceiverReport({.at = at + oneWay,
                                    .fractionLost = offered > 0 ? dropped / offered : 0,
                                    .roundTripMs = roundTripMs,
                                    .bitrateSentBps = sending,
                                    .receivedBps = received});
        arrived.clear();
        offered = dropped = 0;
      }
      points.back().estimateAfterBps = estimator.estimateBps();
    }
  }

  // The first instant in [from, to) from which the sending rate stays under `bps` for half a second.
  std::optional<std::chrono::nanoseconds> under(double bps, std::chrono::nanoseconds from,
                                                std::chrono::nanoseconds to) const {
    std::optional<std::chrono::nanoseconds> since;
    for (const auto& point : points) {
      if (point.at < from || point.at >= to) continue;
      if (point.sendingBps >= bps) {
        since.reset();
      } else if (!since) {
        since = point.at;
      } else if (point.at - *since >= std::chrono::milliseconds(500)) {
        return *since;
      }
    }
    return std::nullopt;
  }
  std::optional<std::chrono::nanoseconds> atLeast(double bps, std::chrono::nanoseconds from) const {
    for (const auto& point : points) {
      if (point.at >= from && point.sendingBps >= bps) return point.at;
    }
    return std::nullopt;
  }
  // The mean of one figure of the points in [from, to).
  double mean(double Point::*figure, std::chrono::nanoseconds from, std::chrono::nanoseconds to) const {
    double sum = 0;
    int count = 0;
    for (const auto& point : points) {
      if (point.at < from || point.at >= to) continue;
      sum += point.*figure;
      ++count;
    }
    return count > 0 ? sum / count : 0;
  }
  double meanSending(std::chrono::nanoseconds from, std::chrono::nanoseconds to) const {
    return mean(&Point::sendingBps, from, to);
  }
  double meanQueueDelayMs(std::chrono::nanoseconds from, std::chrono::nanoseconds to) const {
    return mean(&Point::queueDelayMs, from, to);
  }
};

// A queue of a thousand 1,200-byte packets: seconds at these rates.
constexpr double kDeepQueueBits = 1000 * 1200 * 8;

// With receiver reports only: a round trip growing from tens of milliseconds
// towards seconds is a queue. The estimate goes under the link's rate soon,
// keeps the queue short, and never climbs while the round trip stands above
// its least.
TEST(BandwidthEstimator, OnReceiverReportsARoundTripThatGrowsIsAQueue) {
  using namespace std::chrono;
  const struct {
    const char* name;
    double fromBps, toBps;  // the link's rate, before and after 20 s
  } cases[] = {
      {"a step from 8 to 1.5 Mbit/s", 8e6, 1.5e6},
      {"a narrow link", 600e3, 600e3},
      {"a link of 1 Mbit/s", 1e6, 1e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 150'000, .startBps = 2'500'000, .maxBps = 10'000'000});
    LinkRun link{.rateBps = [&](nanoseconds at) { return at < 20s ? c.fromBps : c.toBps; },
                 .queueLimitBits = kDeepQueueBits,
                 .transportWide = false};
    link.run(estimator, 60s);
    if (c.toBps < c.fromBps) {
      const auto under = link.under(c.toBps, 20s, 60s);
      ASSERT_TRUE(under);
      EXPECT_LE(*under - 20s, 3s);
    }
    EXPECT_LE(link.meanQueueDelayMs(0s, 60s), 300);
    EXPECT_LE(link.meanQueueDelayMs(20s, 60s), 300);
    // Never a climb on a report whose round trip stands 30 ms above the least so far.
    std::optional<double> least;
    for (const auto& point : link.points) {
      if (!point.reportedRoundTripMs) continue;
      least = std::min(least.value_or(*point.reportedRoundTripMs), *point.reportedRoundTripMs);
      if (*point.reportedRoundTripMs >= *least + 30) {
        EXPECT_LE(point.estimateAfterBps, point.estimateBps) << duration<double>(point.at).count() << " s";
      }
    }
    // And it still uses the link: not collapsed to the lowest.
    EXPECT_GE(link.meanSending(40s, 60s), 0.5 * c.toBps);
  }
}

// A link of 3 Mbit/s that collapses to 300 kbit/s for 5 s every 20 s, behind
// a deep queue, with either kind of feedback: within 2 s of the collapse the
// sender is under its rate, and within 5 s of its end back to 80 % of what it
// sent before it, also when it sends only part of what it may (room left for
// repairs, a screen that gives less).
TEST(BandwidthEstimator, FollowsADeepDipAndClimbsBackAfterIt) {
  using namespace std::chrono;
  const struct {
    const char* name;
    bool transportWide;
    double used;
    double startBps;
  } cases[] = {
      {"transport-wide feedback", true, 1, 2'500'000},
      {"receiver reports", false, 1, 2'500'000},
      {"a sender that uses two thirds of it", true, 0.65, 2'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator(
        {.minBps = 150'000, .startBps = static_cast<std::int64_t>(c.startBps), .maxBps = 10'000'000});
    auto inDip = [](nanoseconds at) { return at >= 20s && (at - 20s) % 20s < 5s; };
    LinkRun link{.rateBps = [&](nanoseconds at) { return inDip(at) ? 300e3 : 3e6; },
                 .queueLimitBits = kDeepQueueBits,
                 .transportWide = c.transportWide,
                 .used = c.used};
    link.run(estimator, 65s);
    for (const auto dip : {20s, 40s, 60s}) {
      SCOPED_TRACE(duration<double>(dip).count());
      const double before = link.meanSending(dip - 5s, dip);
      EXPECT_GE(before, c.used * 0.9 * c.startBps);
      const auto under = link.under(300e3, dip, dip + 5s);
      ASSERT_TRUE(under);
      EXPECT_LE(*under - dip, c.transportWide ? 2s : 3s);
      if (dip + 10s > 65s) continue;
      const auto back = link.atLeast(0.8 * before, dip + 5s);
      ASSERT_TRUE(back);
      EXPECT_LE(*back - (dip + 5s), 5s);
    }
  }
}
}  // namespace
}  // namespace tessaran
