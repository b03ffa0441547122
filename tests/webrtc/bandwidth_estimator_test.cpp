#include "webrtc/bandwidth_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webrtc/receiver_report_reader.h"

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

// On a link that reorders, the transport-wide feedback names a packet lost
// that another overtook (it comes after the feedback that covers it): 12 %
// lost by the feedback where the viewer's receiver reports, which count
// after reordering settles, say 1 %. The estimate climbs as on 1 %, holds
// on 5 %, and backs off where the reports say 12 % too. Nor is what the
// feedback names lost a queue holding packets back.
TEST(BandwidthEstimator, TheFeedbacksLossIsTakenAtWhatTheReportsSay) {
  const struct {
    const char* name;
    std::optional<double> reported;  // the reports' share lost; none: no reports
    std::int64_t low, high;
  } cases[] = {
      {"reports of 1 %", 0.01, 1'300'000, 1'500'000},
      {"reports of 5 %", 0.05, 1'000'000, 1'100'000},
      {"reports of 12 %", 0.12, 200'000, 900'000},
      {"no reports", std::nullopt, 200'000, 900'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator(kBounds);
    for (auto at = 100ms; at <= 5s; at += 100ms) {
      const double sent = static_cast<double>(estimator.estimateBps());
      if (c.reported && at % 200ms == 0ms) {
        estimator.onReceiverReport({.at = at, .fractionLost = *c.reported, .roundTripMs = 40,
                                    .bitrateSentBps = sent, .receivedBps = sent, .packets = 20, .span = 200ms});
      }
      estimator.onTransportFeedback(feedback(at, sent, sent, 12));
    }
    EXPECT_GE(estimator.estimateBps(), c.low);
    EXPECT_LE(estimator.estimateBps(), c.high);
  }

  // What the feedback names lost it does not count received either: a fifth
  // of what was sent, on such a link, with each feedback's least delay up to
  // 20 ms over the path's and, now and then, two feedbacks in a row whose
  // few packets all came 26 ms over it. No queue holds anything back: the
  // estimate climbs.
  BandwidthEstimator reordered(kBounds);
  int reading = 0;
  for (auto at = 50ms; at <= 10s; at += 50ms, ++reading) {
    const double sent = static_cast<double>(reordered.estimateBps());
    if (at % 200ms == 0ms) {
      reordered.onReceiverReport({.at = at, .fractionLost = 0.01, .roundTripMs = 40, .bitrateSentBps = sent,
                                  .receivedBps = sent, .packets = 20, .span = 200ms});
    }
    reordered.onPacketDelay(at, 30ms + std::chrono::milliseconds(reading % 10 >= 8 ? 26 : (reading * 7) % 21));
    reordered.onTransportFeedback(feedback(at, sent, 0.78 * sent, 20));
  }
  EXPECT_GE(reordered.estimateBps(), 1'500'000);

  // Reports 50 ms apart, 10 packets each: on such a link a report counts
  // lost a packet that another overtook and that comes after it, and the
  // next cannot count it back in its fraction lost (never under none), so
  // every other report says one of its packets lost, 5 % in all. Where the
  // reports' count of packets lost says 1 % (it goes back when the packet
  // comes), the estimate climbs as on 1 %; where it says 5 %, it holds.
  const struct {
    const char* name;
    bool comesLate;  // the packet each other report counts lost comes after it
    std::int64_t low, high;
  } frequentCases[] = {
      {"overtaken packets that came", true, 1'300'000, 1'500'000},
      {"packets that never came", false, 1'000'000, 1'100'000},
  };
  for (const auto& c : frequentCases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator frequent(kBounds);
    std::int64_t packetsLost = 0;
    int report = 0;
    for (auto at = 50ms; at <= 5s; at += 50ms, ++report) {
      const double sent = static_cast<double>(frequent.estimateBps());
      const bool countedLost = report % 2 == 0;
      packetsLost += countedLost ? 1 : c.comesLate ? -1 : 0;
      if (c.comesLate && report % 10 == 5) ++packetsLost;  // 1 % that never came
      frequent.onReceiverReport({.at = at, .fractionLost = countedLost ? 0.1 : 0, .packetsLost = packetsLost,
                                 .roundTripMs = 40, .bitrateSentBps = sent, .receivedBps = sent, .packets = 10,
                                 .span = 50ms});
      frequent.onTransportFeedback(feedback(at, sent, sent, 12));
    }
    EXPECT_GE(frequent.estimateBps(), c.low);
    EXPECT_LE(frequent.estimateBps(), c.high);
  }

  // The start-up ramp on such a link before the first reports say what was
  // lost: the feedback's 12 %, with no queue in the delays, ends nothing
  // (it ended the ramp under the link, and on a link of 1.5 Mbit/s the
  // sender stood under 150 kbit/s for 2.2 s), and once the reports say 1 %
  // the ramp goes on.
  BandwidthEstimator ramping({.minBps = 100'000, .startBps = 8'000'000, .maxBps = 8'000'000});
  for (auto at = 50ms; at <= 3500ms; at += 50ms) {
    const double sent = static_cast<double>(ramping.estimateBps());
    if (at >= 1500ms && at % 200ms == 0ms) {
      ramping.onReceiverReport({.at = at, .fractionLost = 0.01, .roundTripMs = 80, .bitrateSentBps = sent,
                                .receivedBps = sent, .packets = 20, .span = 200ms});
    }
    ramping.onPacketDelay(at, 40ms + std::chrono::milliseconds((at / 50ms * 7) % 21));
    ramping.onTransportFeedback(feedback(at, sent, 0.88 * sent, 12));
    ASSERT_GE(ramping.estimateBps(), BandwidthEstimator::kRampStartBps) << "at " << at.count() << " ms";
  }
  EXPECT_GE(ramping.estimateBps(), 2'000'000);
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
      const double sent = static_cast<double>(estimator.estimateBps());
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
// nothing near the link by itself: it probes, filling up to the estimate
// when asked, and the estimate climbs no further than what the probes show
// arriving, rather than to where the next burst of repairs or key frame
// overfills the link's queue.
TEST(BandwidthEstimator, NearWhatTheLinkCarriedItClimbsSlowlyAndOnlyOnWhatArrives) {
  const struct {
    const char* name;
    double used;  // of the estimate
    std::chrono::seconds span;
    std::int64_t lowest, highest;
    bool probes;  // the sender fills up to what a probe asks
  } cases[] = {
      {"a sender that uses all it may", 1.0, 20s, 750'000, 1'100'000, false},
      // Climbing all the while, it would pass 1.2 Mbit/s within a minute,
      // climb on at 8 % a second and overfill the link again and again.
      {"media that leave room for repairs", 0.75, 60s, 750'000, 1'100'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 150'000, .startBps = 1'200'000, .maxBps = 12'000'000});
    estimator.setCanProbe(c.probes);
    double queueMs = 0;
    std::int64_t highest = 0;
    std::int64_t lowest = INT64_MAX;
    int probing = 0, readings = 0;
    // The first seconds use it all, so that the link fills once.
    for (auto at = 33ms; at <= c.span; at += 33ms) {
      double sent = (at < 3s ? 1.0 : c.used) * static_cast<double>(estimator.estimateBps());
      if (const auto probe = estimator.probeRateBps(at)) {
        sent = std::max(sent, static_cast<double>(*probe));
        ++probing;
      }
      queueMs = std::clamp(queueMs + (sent - 1e6) / 1e6 * 33, 0.0, 500.0);
      estimator.onPacketDelay(at, 40ms + std::chrono::milliseconds(static_cast<int>(queueMs)));
      estimator.onTransportFeedback(feedback(at, sent, std::min(sent, 1e6), 0, 3));
      if (at >= 5s) {
        highest = std::max(highest, estimator.estimateBps());
        lowest = std::min(lowest, estimator.estimateBps());
        ++readings;
      }
    }
    EXPECT_LE(highest, c.highest);
    EXPECT_GE(lowest, c.lowest);  // one back-off to 0.85 of what arrived, no collapse
    // Probes are the exception, not the stream.
    EXPECT_LE(probing, readings / 2);
  }
}

// A start value far above the link (12 Mbit/s): the estimate starts at
// 1 Mbit/s and doubles each second while the feedback shows what was sent
// arriving, until it meets the start value, or falls to what the path
// carried when the ramp meets congestion. The sender uses all it may.
TEST(BandwidthEstimator, TheEstimateRampsUpFromAModestRateRatherThanTheStartValue) {
  const struct {
    const char* name;
    double linkBps;  // what the path carries; above it, the rest is lost
    std::chrono::milliseconds span;
    std::int64_t estimateLow, estimateHigh;
  } cases[] = {
      {"before any feedback", 100e6, 0ms, 1'000'000, 1'000'000},
      // The first reading starts the ramp's clock: 1.9 s of doubling.
      {"a clear path: doubling each second", 100e6, 2s, 3'700'000, 3'750'000},
      {"until it meets the start value", 100e6, 4s, 12'000'000, 12'000'000},
      // At 3 Mbit/s the ramp passes the link within a second; two lossy
      // readings later the estimate is 0.85 of what arrived and rules alone,
      // probing back towards the link.
      {"a slower link ends it", 3e6, 3s, 2'550'000, 3'100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 150'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    for (auto at = 100ms; at <= c.span; at += 100ms) {
      const double sent = static_cast<double>(estimator.estimateBps());
      const double received = std::min(sent, c.linkBps);
      estimator.onTransportFeedback(feedback(at, sent, received, 100 * (sent - received) / sent));
    }
    EXPECT_GE(estimator.estimateBps(), c.estimateLow);
    EXPECT_LE(estimator.estimateBps(), c.estimateHigh);
  }

  // A sender that does not use the ramp's rate does not raise it, unless it
  // may probe: then it asks for a probe, and what the probe sends raises it.
  for (const bool probes : {false, true}) {
    SCOPED_TRACE(probes ? "probing" : "not probing");
    BandwidthEstimator idle({.minBps = 150'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    idle.setCanProbe(probes);
    for (auto at = 100ms; at <= 3s; at += 100ms) {
      const double sent = std::max(5e5, static_cast<double>(idle.probeRateBps(at).value_or(0)));
      idle.onTransportFeedback(feedback(at, sent, sent));
    }
    if (probes) {
      EXPECT_GE(idle.estimateBps(), 4 * BandwidthEstimator::kRampStartBps);
    } else {
      EXPECT_EQ(idle.estimateBps(), BandwidthEstimator::kRampStartBps);
    }
  }
  // A start at or below the ramp's own start has no ramp.
  EXPECT_EQ(BandwidthEstimator({.minBps = 200'000, .startBps = 2'000'000, .maxBps = 8'000'000}).estimateBps(),
            BandwidthEstimator::kRampStartBps);
  EXPECT_EQ(BandwidthEstimator({.minBps = 0, .startBps = 800'000, .maxBps = 8'000'000}).estimateBps(), 800'000);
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
  // A start above the ramp's start: the estimate ramps towards it.
  estimator.setBounds({.minBps = 300'000, .startBps = 3'000'000, .maxBps = 4'000'000});
  EXPECT_EQ(estimator.estimateBps(), BandwidthEstimator::kRampStartBps);
  estimator.setBounds({.minBps = 300'000, .startBps = 900'000, .maxBps = 4'000'000});
  EXPECT_EQ(estimator.estimateBps(), 900'000);
  estimator.setBounds({.minBps = 300'000, .startBps = 3'000'000, .maxBps = 4'000'000});
  auto at = 100ms;
  for (; estimator.estimateBps() < 3'000'000 && at < 5s; at += 100ms) estimator.onTransportFeedback(feedback(at, 3e6, 3e6));
  EXPECT_EQ(estimator.estimateBps(), 3'000'000);
  estimator.setBounds({.minBps = 300'000, .startBps = 4'000'000, .maxBps = 4'000'000});
  EXPECT_LT(estimator.estimateBps(), 3'100'000);  // no jump to the new start
  estimator.setBounds({.minBps = 300'000, .startBps = 500'000, .maxBps = 500'000});
  EXPECT_EQ(estimator.estimateBps(), 500'000);
  // Once feedback comes, the minimum is no floor: what the path shows rules, down to 100 kbit/s.
  for (const auto until = at + 5s; at < until; at += 100ms) estimator.onTransportFeedback(feedback(at, 5e5, 1e5, 30));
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
// 10 ms steps with packets of 1,200 bytes at the rate the estimator lets the
// sender use. The viewer's feedback comes as it would: transport-wide
// feedback every 30 ms on what arrived since (each arrival's one-way delay,
// what was sent and received, what the queue dropped), or receiver reports
// read by the sender's ReceiverReportReader: a report every 250 ms or at the
// intervals given, on the packets' sequence numbers and the sender report
// (sent every 250 ms, waiting in the queue as media does) it last received,
// and the viewer's requests for the packets it found missing, as the next
// packet shows each gap. Feedback leaves the queue with the media: it says
// what the queue was when that media entered it.
struct LinkRun {
  std::function<double(std::chrono::nanoseconds)> rateBps;
  double queueLimitBits;
  bool transportWide = true;
  std::chrono::milliseconds oneWay{40};
  double used = 1;  // the share of what it may use that the sender sends
  // The sender's media take what the estimator leaves them (repairShare),
  // as the host's do (instead of `used`).
  bool leavesRoomForRepairs = false;
  double contentBps = 1e12;  // the most the sender's screen gives
  bool probes = false;  // the sender fills up to what a probe asks
  double randomLoss = 0;  // the share of packets the link loses at random, after its queue
  // A link that reorders: the share of packets the viewer asks for although
  // they come (another overtook them), and how often it asks for each packet
  // again, 40 ms apart, until the repair would have come.
  double overtaken = 0;
  int asksAgain = 0;
  // The share of the packets its queue's overflow lost that the viewer asks
  // for: a jitter buffer that finds a long run missing gives most of it up.
  double asksForOverflow = 1;
  // The intervals of the viewer's receiver reports, over and over.
  std::vector<std::chrono::milliseconds> reportIntervals{std::chrono::milliseconds(250)};
  // How often the sender sends a sender report, whose round trip each
  // receiver report that names it gives.
  std::chrono::milliseconds senderReportEvery{250};
  // The transport-wide feedback's received rate spans this much of the past,
  // as the RTP session's twcc-stats do (about a second); 0: only the
  // feedback's own packets.
  std::chrono::milliseconds receivedWindow{0};
  // How often the viewer sends transport-wide feedback.
  std::chrono::milliseconds feedbackEvery{30};
  // How long the sender's encoder takes to come up to a higher rate (it
  // comes down at once, as a pacer holds it); 0: at once.
  std::chrono::milliseconds follows{0};

  struct Point {
    std::chrono::nanoseconds at;
    double sendingBps;
    double queueDelayMs;  // of the media entering the queue now
    std::optional<double> reportedRoundTripMs;
    std::int64_t estimateBps;       // before this step's feedback
    std::int64_t estimateAfterBps;  // after it
    bool probing = false;
  };
  std::vector<Point> points;
  std::vector<std::chrono::nanoseconds> reportTimes;

  static constexpr double kPacketBits = 9600;

  void run(BandwidthEstimator& estimator, std::chrono::nanoseconds span) {
    using namespace std::chrono;
    estimator.setCanProbe(probes);
    struct Packet {
      nanoseconds sentAt;
      double bits;  // 0: a sender report
      double sentBps;
      std::uint32_t sequence = 0;
    };
    ReceiverReportReader reader;
    std::deque<Packet> queue;
    double queuedBits = 0, served = 0, credit = 0;
    std::uint32_t nextSequence = 0;
    std::uint32_t random = 12345;
    auto chance = [&](double share) {
      random = random * 1664525 + 1013904223;
      return static_cast<double>(random >> 8) / static_cast<double>(1 << 24) < share;
    };
    auto lostAtRandom = [&] { return chance(randomLoss); };
    std::deque<std::pair<nanoseconds, std::uint16_t>> askAgain;  // when, which
    std::set<std::uint32_t> notAskedFor;  // lost in the queue's overflow, given up
    std::vector<std::pair<nanoseconds, Packet>> arrived;  // since the last feedback
    std::deque<std::pair<nanoseconds, double>> windowArrivals;  // the bits of receivedWindow
    double offered = 0, dropped = 0;
    // The viewer: the highest sequence number it received, what it
    // received and expected since its last report, the newest sender report
    // and when it came.
    std::optional<std::uint32_t> highest;
    // A packet another overtook, asked for once that other comes.
    std::optional<std::uint16_t> overtook;
    std::uint32_t highestAtReport = 0;
    std::int64_t receivedSinceReport = 0;
    std::optional<std::pair<std::uint32_t, nanoseconds>> senderReport;
    std::optional<nanoseconds> newestQueueDelay;
    auto ntpMiddle = [](nanoseconds at) { return static_cast<std::uint32_t>(duration<double>(at).count() * 65536) + 1; };
    nanoseconds nextReport = reportIntervals.front();
    std::size_t interval = 0;
    constexpr auto kStep = 10ms;
    std::optional<double> encoderBps;
    for (nanoseconds at = kStep; at <= span; at += kStep) {
      const double seconds = duration<double>(kStep).count();
      const double share = leavesRoomForRepairs ? 1 - estimator.repairShare() : used;
      double sending = std::min(contentBps, share * static_cast<double>(estimator.estimateBps()));
      if (follows > 0ms) {
        if (encoderBps && *encoderBps < sending) {
          sending = *encoderBps + (sending - *encoderBps) * std::min(1.0, seconds / duration<double>(follows).count());
        }
        encoderBps = sending;
      }
      const auto probe = probes ? estimator.probeRateBps(at) : std::nullopt;
      if (probe) sending = std::max(sending, static_cast<double>(*probe));
      const double rate = rateBps(at);
      points.push_back({at, sending, queuedBits / rate * 1000, std::nullopt, estimator.estimateBps(), 0, probe.has_value()});
      for (credit += sending * seconds; credit >= kPacketBits; credit -= kPacketBits) {
        const auto sequence = nextSequence++;
        reader.mediaPacketSent(static_cast<std::uint16_t>(sequence), 1200, at);
        offered += kPacketBits;
        if (queuedBits + kPacketBits > queueLimitBits) {
          dropped += kPacketBits;
          if (asksForOverflow < 1 && !chance(asksForOverflow)) notAskedFor.insert(sequence);
          continue;
        }
        queue.push_back({at, kPacketBits, sending, sequence});
        queuedBits += kPacketBits;
      }
      if (!transportWide && at % senderReportEvery == 0ns) {
        reader.senderReportSent(ntpMiddle(at), at);
        queue.push_back({at, 0, 0, ntpMiddle(at)});
      }
      // The link serves the queue; the viewer sees each arrival a one-way delay later.
      std::vector<std::uint16_t> missing;
      for (double budget = rate * seconds + served; !queue.empty();) {
        Packet& front = queue.front();
        if (front.bits > 0 && budget < front.bits) {
          served = budget;
          break;
        }
        budget -= front.bits;
        served = 0;
        queuedBits -= front.bits;
        newestQueueDelay = at - front.sentAt;
        if (front.bits == 0) {
          senderReport.emplace(front.sequence, at + oneWay);
        } else if (lostAtRandom()) {
          dropped += front.bits;
        } else {
          arrived.push_back({at, front});
          if (overtook) missing.push_back(*std::exchange(overtook, std::nullopt));
          if (chance(overtaken)) overtook = static_cast<std::uint16_t>(front.sequence);
          if (receivedWindow > 0ms) windowArrivals.emplace_back(at, front.bits);
          if (highest && front.sequence > *highest + 1) {
            for (auto lost = *highest + 1; lost < front.sequence; ++lost) {
              if (notAskedFor.erase(lost) == 0) missing.push_back(static_cast<std::uint16_t>(lost));
            }
          }
          highest = std::max(highest.value_or(0), front.sequence);
          ++receivedSinceReport;
        }
        queue.pop_front();
      }
      if (queue.empty()) served = 0;
      if (transportWide && at % feedbackEvery == 0ns && !arrived.empty()) {
        double arrivedBits = 0, sentWeighted = 0;
        nanoseconds least = nanoseconds::max(), greatest = nanoseconds::min();
        std::vector<std::pair<nanoseconds, std::int64_t>> arrivals;
        for (const auto& [when, packet] : arrived) {
          arrivedBits += packet.bits;
          sentWeighted += packet.sentBps * packet.bits;
          least = std::min(least, when + oneWay - packet.sentAt);
          greatest = std::max(greatest, when + oneWay - packet.sentAt);
          arrivals.emplace_back(when + oneWay, static_cast<std::int64_t>(packet.bits / 8));
        }
        double receivedBps = arrivedBits / duration<double>(feedbackEvery).count();
        if (receivedWindow > 0ms) {
          while (windowArrivals.front().first <= at - receivedWindow) windowArrivals.pop_front();
          double windowBits = 0;
          for (const auto& arrival : windowArrivals) windowBits += arrival.second;
          receivedBps = windowBits / duration<double>(std::min<nanoseconds>(receivedWindow, at)).count();
        }
        estimator.onPacketDelay(at + oneWay, least, greatest);
        estimator.onPacketArrivals(at + oneWay, arrivals);
        estimator.onTransportFeedback({.at = at + oneWay,
                                       .bitrateSentBps = sentWeighted / arrivedBits,
                                       .bitrateReceivedBps = receivedBps,
                                       .packetLossPercent = offered > 0 ? 100 * dropped / offered : 0,
                                       .packetsSent = static_cast<std::int64_t>(arrived.size())});
        arrived.clear();
        offered = dropped = 0;
      }
      if (transportWide) {
        points.back().estimateAfterBps = estimator.estimateBps();
        continue;
      }
      arrived.clear();
      // The viewer asks for what it found missing, and again for what it
      // asked for before; the request reaches the sender a one-way delay later.
      const std::size_t firstAsked = missing.size();
      while (!askAgain.empty() && askAgain.front().first <= at) {
        missing.push_back(askAgain.front().second);
        askAgain.pop_front();
      }
      for (std::size_t index = 0; index < firstAsked; ++index) {
        for (int again = 1; again <= asksAgain; ++again) askAgain.emplace_back(at + again * 40ms, missing[index]);
      }
      std::sort(askAgain.begin(), askAgain.end());
      if (!missing.empty()) estimator.onRepairRequests(reader.repairsRequested(at + 2 * oneWay, missing));
      if (at >= nextReport && highest && senderReport) {
        const std::uint32_t expected = *highest - highestAtReport;
        const auto lost = std::max<std::int64_t>(0, static_cast<std::int64_t>(expected) - receivedSinceReport);
        const std::uint8_t fraction =
            expected > 0 ? static_cast<std::uint8_t>(std::min<std::int64_t>(255, lost * 256 / expected)) : 0;
        const auto viewerNow = at + oneWay;
        const auto sample = reader.reportArrived(
            viewerNow + oneWay,
            {.fractionLost = fraction,
             .extendedHighest = *highest,
             .lastSenderReport = senderReport->first,
             .delaySinceLastSenderReport =
                 static_cast<std::uint32_t>(duration<double>(viewerNow - senderReport->second).count() * 65536)});
        points.back().reportedRoundTripMs = sample.roundTripMs;
        reportTimes.push_back(viewerNow + oneWay);
        estimator.onReceiverReport(sample);
        highestAtReport = *highest;
        receivedSinceReport = 0;
        interval = (interval + 1) % reportIntervals.size();
        nextReport = at + reportIntervals[interval];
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
  // The estimate after the step at `at`, and the first step from `from` on
  // after which it is under (at least) `bps`.
  std::int64_t estimateAt(std::chrono::nanoseconds at) const {
    for (const auto& point : points) {
      if (point.at >= at) return point.estimateAfterBps;
    }
    return 0;
  }
  std::optional<std::chrono::nanoseconds> estimateUnder(double bps, std::chrono::nanoseconds from) const {
    for (const auto& point : points) {
      if (point.at >= from && static_cast<double>(point.estimateAfterBps) < bps) return point.at;
    }
    return std::nullopt;
  }
  std::optional<std::chrono::nanoseconds> estimateAtLeast(double bps, std::chrono::nanoseconds from) const {
    for (const auto& point : points) {
      if (point.at >= from && static_cast<double>(point.estimateAfterBps) >= bps) return point.at;
    }
    return std::nullopt;
  }
  // The mean of one figure of the points in [from, to).
  template <class Figure>
  double mean(Figure Point::*figure, std::chrono::nanoseconds from, std::chrono::nanoseconds to) const {
    double sum = 0;
    int count = 0;
    for (const auto& point : points) {
      if (point.at < from || point.at >= to) continue;
      sum += static_cast<double>(point.*figure);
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
  // The run over [from, to), a line each half second, for a failure's record.
  std::string trace(std::chrono::nanoseconds from, std::chrono::nanoseconds to) const {
    std::string lines;
    for (const auto& point : points) {
      if (point.at < from || point.at >= to || point.at % std::chrono::milliseconds(500) != std::chrono::nanoseconds(0)) {
        continue;
      }
      char line[160];
      std::snprintf(line, sizeof line, "%6.1f s: sending %5.0f kbit/s, estimate %5lld kbit/s, queue %5.0f ms%s\n",
                    std::chrono::duration<double>(point.at).count(), point.sendingBps / 1000,
                    static_cast<long long>(point.estimateAfterBps / 1000), point.queueDelayMs,
                    point.probing ? ", probing" : "");
      lines += line;
    }
    return lines;
  }
};

// A queue of a thousand 1,200-byte packets: seconds at these rates.
constexpr double kDeepQueueBits = 1000 * 1200 * 8;

// A sender whose media take three quarters of the estimate, reports
// only, on a link of 1 Mbit/s: it shows no queue until the estimate stands
// a third over the link. Near what the link carried when it last filled,
// the estimate goes no further than 1.2 times that until the link is seen
// to carry more (climbing on at 8 % a second, it stood over 1.25 times the
// link for seconds at a time, and overfilled it at each key frame), and the
// sender still puts out over half of the link.
TEST(BandwidthEstimator, ASenderThatLeavesRoomForRepairsIsNotLeftFarOverTheLink) {
  using namespace std::chrono;
  const std::vector<std::vector<milliseconds>> intervals = {
      {250ms}, {1000ms},
      // rtpbin's default: a climb between such reports that lands a third
      // over the link stands until the next, seconds later, shows the queue.
      {3000ms, 7000ms, 5000ms, 2500ms, 6000ms, 4000ms}};
  for (const auto& interval : intervals) {
    SCOPED_TRACE(interval.front().count());
    BandwidthEstimator estimator({.minBps = 100'000, .startBps = 1'000'000, .maxBps = 8'000'000});
    LinkRun link{.rateBps = [](nanoseconds) { return 1e6; },
                 .queueLimitBits = 64 * 1024 * 8,
                 .transportWide = false,
                 .leavesRoomForRepairs = true,
                 .reportIntervals = interval};
    link.run(estimator, 60s);
    nanoseconds over{0}, longest{0};
    for (const auto& point : link.points) {
      over = point.at >= 10s && point.estimateAfterBps > 1.25e6 ? over + 10ms : 0ns;
      longest = std::max(longest, over);
    }
    EXPECT_LE(longest, 2s) << link.trace(10s, 60s);
    EXPECT_GE(link.meanSending(20s, 60s), 0.5e6) << link.trace(10s, 60s);
  }
}

// With receiver reports only: a round trip growing from tens of milliseconds
// towards seconds is a queue. The estimate goes under the link's rate soon,
// keeps the queue short, and never climbs while the round trip stands above
// its least. After a step down into a deep queue the sender reports that
// would show the queue wait in it too (the viewer names the last one it got,
// from before the step, until the sender sees two later ones overdue): by
// then the queue holds seconds, which take seconds more to drain.
TEST(BandwidthEstimator, OnReceiverReportsARoundTripThatGrowsIsAQueue) {
  using namespace std::chrono;
  const struct {
    const char* name;
    double fromBps, toBps;  // the link's rate, before and after 20 s
    double meanQueueMs, meanQueueFromStepMs;  // over the run, and from the step on
  } cases[] = {
      {"a step from 8 to 1.5 Mbit/s", 8e6, 1.5e6, 400, 550},
      {"a narrow link", 600e3, 600e3, 300, 300},
      {"a link of 1 Mbit/s", 1e6, 1e6, 300, 300},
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
    EXPECT_LE(link.meanQueueDelayMs(0s, 60s), c.meanQueueMs);
    EXPECT_LE(link.meanQueueDelayMs(20s, 60s), c.meanQueueFromStepMs);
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

// The rates of transport-wide feedback span a window of the past, so when
// the link narrows they still count much of its old rate. While a queue
// stands, what arrived over the last moments is what the link carries: a
// back-off goes there at once, not 0.85 of the window at a time, once per
// 300 ms, while the queue grows (on link e the sending rate went under the
// dip's rate only after 2.1-2.2 s).
TEST(BandwidthEstimator, ALinkThatNarrowsIsReadFromWhatArrivesNow) {
  using namespace std::chrono;
  BandwidthEstimator estimator({.minBps = 100'000, .startBps = 3'000'000, .maxBps = 10'000'000});
  constexpr auto kNarrows = 6s;
  LinkRun link{.rateBps = [&](nanoseconds at) { return at < kNarrows ? 3e6 : 300e3; },
               .queueLimitBits = kDeepQueueBits,
               .contentBps = 2.9e6,
               .receivedWindow = 1s};
  link.run(estimator, 9s);
  EXPECT_GT(link.estimateAt(kNarrows - 30ms), 2'500'000);
  const auto under = link.estimateUnder(300e3, kNarrows);
  ASSERT_TRUE(under) << "the estimate never went under the narrowed link\n" << link.trace(kNarrows - 1s, 9s);
  EXPECT_LE(*under - kNarrows, 700ms) << link.trace(kNarrows - 1s, 9s);
}

// A link of 3 Mbit/s that narrows to 300 kbit/s from `narrows` to `widens`,
// behind a deep queue, for a sender whose screen gives 2.9 Mbit/s.
LinkRun dipLink(std::chrono::nanoseconds narrows, std::chrono::nanoseconds widens) {
  return {.rateBps = [=](std::chrono::nanoseconds at) { return at >= narrows && at < widens ? 300e3 : 3e6; },
          .queueLimitBits = kDeepQueueBits,
          .contentBps = 2.9e6,
          .receivedWindow = std::chrono::seconds(1)};
}

// A link that collapses far under what is sent shows in the newest feedback
// before half a second of delays does: its packets wait 50 ms and more
// over the path's least delay, and what arrived over its last moments is a
// small share of what was sent. With feedback every 50 ms, a detector that
// waited for the least delay of half a second let the sender put out its
// old rate for more than half a second into a link a tenth as wide: a queue
// of 4 to 5 s, which the viewer waits out frozen.
TEST(BandwidthEstimator, ACollapseIsReadFromTheNewestFeedback) {
  using namespace std::chrono;
  constexpr auto kNarrows = 6s;
  constexpr auto kWidens = 11s;
  LinkRun link = dipLink(kNarrows, kWidens);
  link.oneWay = 20ms;
  link.feedbackEvery = 50ms;
  BandwidthEstimator estimator({.minBps = 100'000, .startBps = 3'000'000, .maxBps = 10'000'000});
  link.run(estimator, 14s);
  ASSERT_GT(link.estimateAt(kNarrows - 30ms), 2'500'000) << link.trace(kNarrows - 2s, kNarrows);
  const auto under = link.estimateUnder(300e3, kNarrows);
  ASSERT_TRUE(under) << "the estimate never went under the narrowed link\n" << link.trace(kNarrows - 1s, kWidens);
  EXPECT_LE(*under - kNarrows, 350ms) << link.trace(kNarrows - 1s, kWidens);
  double longestQueueMs = 0;
  for (const auto& point : link.points) {
    if (point.at >= kNarrows && point.at < kWidens) longestQueueMs = std::max(longestQueueMs, point.queueDelayMs);
  }
  EXPECT_LE(longestQueueMs, 1500) << link.trace(kNarrows - 1s, kWidens);
  // Nor does it stay down once the link is back.
  const auto back = link.estimateAtLeast(2'000'000, kWidens);
  ASSERT_TRUE(back) << link.trace(kWidens - 1s, 14s);
  EXPECT_LE(*back - kWidens, 2s) << link.trace(kWidens - 1s, 14s);
}

// The newest packets of a feedback waited in a queue, so the link was busy
// all the while: what arrived over that time is the link's rate, from as few
// as two packets. A collapse is read from the first feedback whose packets
// waited, however few came: read from the last 150 ms of arrivals, which
// still held packets that came at the old rate, it waited for a feedback
// more (on link e, with one packet in each feedback at the dip's start, the
// sender put out its old rate 40-80 ms longer).
TEST(BandwidthEstimator, ACollapseIsReadFromTheFirstFeedbackWhosePacketsWaited) {
  using namespace std::chrono;
  for (const auto every : {50ms, 80ms}) {
    SCOPED_TRACE(every.count());
    constexpr auto kNarrows = 6s;
    constexpr auto kWidens = 11s;
    LinkRun link = dipLink(kNarrows, kWidens);
    link.feedbackEvery = every;
    BandwidthEstimator estimator({.minBps = 100'000, .startBps = 3'000'000, .maxBps = 10'000'000});
    link.run(estimator, 12s);
    ASSERT_GT(link.estimateAt(kNarrows - 30ms), 2'500'000) << link.trace(kNarrows - 2s, kNarrows);
    // The first packet through the narrowed link comes 32 ms into it, the
    // first feedback after it at `every`.
    const auto under = link.estimateUnder(300e3, kNarrows);
    ASSERT_TRUE(under) << "the estimate never went under the narrowed link\n" << link.trace(kNarrows - 1s, kWidens);
    EXPECT_LE(*under - kNarrows, every + 10ms) << link.trace(kNarrows - 1s, kWidens);
  }
}

// A sender that comes down by itself, to a back-off it was given, while the
// feedback's rates still span the half second before: what arrives is a small
// share of that window's sending rate with no queue on the path. Read as the
// link gone (after a rate step on a link that reorders), each feedback took
// the estimate under what the sender had just come down to, the sender
// followed, and the estimate went to its floor.
// A viewer short of CPU stamps its packets in bursts, and on a link that
// reorders one feedback's packets seemed to wait 42 to 70 ms and came four
// over 40 ms: read as the link collapsing to 720 kbit/s under a sender at
// 1.6 Mbit/s (not to under half of what it carried: no climb back from a
// collapse follows). The back-off stands, but what arrives with no queue
// at once after it, well over that figure, says the figure was wrong: the
// climb is not held near it (it stood under 1.2 times it, with a sender
// that uses three quarters of the estimate, for the rest of the run).
TEST(BandwidthEstimator, AFigureOfTheLinkThatWhatArrivesBeliesHoldsNoClimb) {
  BandwidthEstimator estimator(kBounds);
  constexpr double kPacketBytes = 1200;
  std::optional<std::int64_t> afterBackOff;
  for (auto at = 50ms; at <= 30s; at += 50ms) {
    const double sent = (1 - estimator.repairShare()) * static_cast<double>(estimator.estimateBps());
    const int packets = std::max(1, static_cast<int>(sent * 0.05 / (kPacketBytes * 8)));
    std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> arrivals;
    for (int packet = 0; packet < packets; ++packet) {
      arrivals.emplace_back(at - 50ms + 30ms + packet * 50ms / packets, static_cast<std::int64_t>(kPacketBytes));
    }
    const bool burst = at == 10s;
    if (burst) {
      arrivals.resize(4);
      for (int packet = 0; packet < 4; ++packet) arrivals[packet].first = at + 30ms - 40ms + packet * 40ms / 3;
    }
    estimator.onPacketDelay(at + 30ms, burst ? 72ms : 30ms, burst ? 100ms : 30ms);
    estimator.onPacketArrivals(at + 30ms, arrivals);
    const auto before = estimator.estimateBps();
    // The feedback's received rate, which leaves out what it named lost before it came.
    estimator.onTransportFeedback(feedback(at + 30ms, sent, 0.85 * sent, 0, packets));
    if (burst) {
      ASSERT_LT(estimator.estimateBps(), before / 2) << "the burst is read as the link collapsing";
      afterBackOff = estimator.estimateBps();
    }
  }
  ASSERT_TRUE(afterBackOff);
  EXPECT_GE(estimator.estimateBps(), 3 * *afterBackOff);
}

TEST(BandwidthEstimator, ASenderThatComesDownToABackOffIsNoLinkGone) {
  using namespace std::chrono;
  BandwidthEstimator estimator({.minBps = 100'000, .startBps = 1'000'000, .maxBps = 10'000'000});
  // Feedback every 50 ms on what the sender put out over the 50 ms before,
  // at `sentBps`; all of it arrived at `arrivingBps`, the newest packet
  // `queue` over the path's 40 ms.
  double credit = 0;
  auto feedback = [&](nanoseconds at, double sentBps, double arrivingBps, nanoseconds queue) {
    std::vector<std::pair<nanoseconds, std::int64_t>> arrivals;
    credit += arrivingBps * 0.05;
    const int packets = static_cast<int>(credit / 9600);
    credit -= packets * 9600;
    for (int index = 0; index < packets; ++index) arrivals.emplace_back(at - index * 50ms / std::max(packets, 1), 1200);
    estimator.onPacketDelay(at, 40ms, 40ms + queue);
    estimator.onPacketArrivals(at, arrivals);
    estimator.onTransportFeedback({.at = at,
                                   .bitrateSentBps = sentBps,
                                   .bitrateReceivedBps = arrivingBps,
                                   .packetsSent = std::max(packets, 1)});
  };
  nanoseconds at = 0s;
  // The sender fills the estimate on a wide link.
  for (at += 50ms; at <= 3s; at += 50ms) {
    const auto bps = static_cast<double>(estimator.estimateBps());
    feedback(at, bps, bps, 0ms);
  }
  const auto before = static_cast<double>(estimator.estimateBps());
  // The link narrows to a quarter for a moment: a queue, and a back-off.
  for (; at <= 3.2s; at += 50ms) feedback(at, before, before / 4, at - 3s);
  const auto backedOff = static_cast<double>(estimator.estimateBps());
  ASSERT_LT(backedOff, 0.5 * before);
  // The queue drains; the sender comes down to the back-off and fills it.
  double lowest = backedOff;
  for (; at <= 5s; at += 50ms) {
    const auto bps = static_cast<double>(estimator.estimateBps());
    feedback(at, bps, bps, 0ms);
    lowest = std::min(lowest, static_cast<double>(estimator.estimateBps()));
  }
  EXPECT_GE(lowest, 0.8 * backedOff) << "before " << before << ", backed off to " << backedOff;
}

// When the link comes back from a collapse, the queue the collapse left
// drains at once at the link's old rate: what arrived while it did is what
// the link carries, and the climb back goes there, not three times over a
// second from the dip's rate (on link e that took 2.44 s here, and seconds
// more behind an encoder that lags its target).
TEST(BandwidthEstimator, AQueueThatDrainsAtTheLinksRateAgainIsClimbedBackTo) {
  using namespace std::chrono;
  BandwidthEstimator estimator({.minBps = 100'000, .startBps = 3'000'000, .maxBps = 10'000'000});
  constexpr auto kNarrows = 6s;
  constexpr auto kWidens = 11s;
  LinkRun link = dipLink(kNarrows, kWidens);
  link.run(estimator, 20s);
  const double before = static_cast<double>(link.estimateAt(kNarrows - 30ms));
  ASSERT_GT(before, 2'500'000);
  const auto under = link.estimateUnder(300e3, kNarrows);
  ASSERT_TRUE(under && *under < kWidens) << "the dip was never followed\n" << link.trace(kNarrows - 1s, 20s);
  const auto back = link.estimateAtLeast(0.8 * before, kWidens);
  ASSERT_TRUE(back) << "the estimate never came back\n" << link.trace(kWidens - 1s, 20s);
  EXPECT_LE(*back - kWidens, 1200ms) << link.trace(kWidens - 1s, 20s);
}

// A viewer that leaves rtpbin's default report interval: its reports come
// every 3.3 to 6.6 s (these, over and over), and between them one early
// request for lost packets per interval. Each report is read on its own:
// the estimate follows a link of any rate, never halves blind into its floor
// (as it did when a report needed another within a second to say what
// arrived), keeps the queue under a second on average, goes under a step's
// new rate within two report intervals and, once the rate holds, sends
// between half and all of what the link carries. So also on a link that
// reorders, where the viewer asks for a tenth of the packets more (another
// overtook them) and for each packet three times more until the repair
// comes: taken as loss, those requests backed the estimate off every second
// to its floor (on link b: 100 kbit/s, a tenth of the link, for good). The
// reports say what was lost, and the requests' round trips show no queue.
TEST(BandwidthEstimator, ReceiverReportsAtRtpbinsDefaultIntervalAreEachReadOnTheirOwn) {
  using namespace std::chrono;
  const std::vector<milliseconds> intervals{3300ms, 6600ms, 4100ms, 5700ms, 3800ms, 6200ms, 4900ms, 5300ms};
  const struct {
    const char* name;
    double fromBps, toBps;  // the link's rate, before and after 20 s
    double queueLimitBits;
    double randomLoss;
    double overtaken = 0;  // the share asked for although it came; each asked for 3 times more
  } cases[] = {
      {"1 Mbit/s behind a short queue", 1e6, 1e6, 64 * 1024 * 8, 0},
      {"1 Mbit/s losing 3 % behind a short queue", 1e6, 1e6, 64 * 1024 * 8, 0.03},
      {"600 kbit/s behind a deep queue", 600e3, 600e3, kDeepQueueBits, 0.005},
      {"a step from 8 to 1.5 Mbit/s", 8e6, 1.5e6, 64 * 1024 * 8, 0},
      {"3 Mbit/s behind a deep queue", 3e6, 3e6, kDeepQueueBits, 0},
      {"1 Mbit/s losing 3 % and reordering", 1e6, 1e6, 64 * 1024 * 8, 0.03, 0.1},
      {"a step from 8 to 1.5 Mbit/s, reordering", 8e6, 1.5e6, 64 * 1024 * 8, 0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    LinkRun link{.rateBps = [&](nanoseconds at) { return at < 20s ? c.fromBps : c.toBps; },
                 .queueLimitBits = c.queueLimitBits,
                 .transportWide = false,
                 .leavesRoomForRepairs = true,
                 .randomLoss = c.randomLoss,
                 .overtaken = c.overtaken,
                 .asksAgain = c.overtaken > 0 ? 3 : 0,
                 .reportIntervals = intervals};
    link.run(estimator, 80s);
    EXPECT_LE(link.meanQueueDelayMs(0s, 80s), 1000);
    if (c.toBps < c.fromBps) {
      const auto under = link.under(c.toBps, 20s, 80s);
      ASSERT_TRUE(under);
      // Two report intervals from the first report after the step.
      const auto firstReport = *std::find_if(link.reportTimes.begin(), link.reportTimes.end(),
                                             [](nanoseconds at) { return at >= 20s; });
      EXPECT_LE(*under, firstReport + 2 * 6600ms);
    }
    for (const auto& point : link.points) {
      if (point.at < 5s) continue;
      ASSERT_GT(point.estimateAfterBps, 2 * 100'000) << duration<double>(point.at).count() << " s";
    }
    const double sending = link.meanSending(60s, 80s);
    EXPECT_GE(sending, 0.5 * c.toBps) << link.trace(0s, 80s);
    EXPECT_LE(sending, c.toBps);
  }
}

// On a link the sender fills, the estimate stands over 1.25 times the
// link's rate for 2 s at most at a time, once the start is behind it:
// - reports every 50 ms from a sender whose lowest rate, where the estimate
//   starts, is twice the link: the back-off from the queue it built was read
//   as the link's collapse, and the climb back from it went to twice what
//   the link carried, 1.6 times the link, where the climb near what the link
//   carried, which the climb back ends, took it further;
// - the same with reports at rtpbin's default interval, the first one before
//   the queue shows and the next seven seconds later: the viewer's requests
//   for lost packets came back 700 ms after their packets were sent, where
//   the reports' round trip was 60 ms, and held nothing while they were the
//   least round trip the requests had shown;
// - transport-wide feedback on a link that steps down from 8 to 1.5 Mbit/s
//   for good, for a sender whose encoder takes a second and a half to come
//   up to a higher rate: the climb back from what read as a collapse, three
//   times over each second while no queue showed, ran to 2 to 4 times the
//   link before the encoder's rate made a queue, again and again.
TEST(BandwidthEstimator, AnEstimateNeverStandsFarOverALinkTheSenderFills) {
  using namespace std::chrono;
  const struct {
    const char* name;
    double fromBps, toBps;  // the link's rate, before and after 20 s
    bool transportWide;
    std::vector<milliseconds> reportIntervals;
    milliseconds follows;
    bool probes;
    double queueLimitBits = kDeepQueueBits;
    double asksForOverflow = 1;
  } cases[] = {
      {"600 kbit/s, reports every 50 ms", 600e3, 600e3, false, {50ms}, 0ms, false},
      {"600 kbit/s, reports at rtpbin's default interval", 600e3, 600e3, false,
       {1250ms, 6700ms, 5500ms, 5000ms, 2900ms, 6600ms, 4300ms}, 0ms, false},
      {"a step from 8 to 1.5 Mbit/s, transport-wide feedback", 8e6, 1.5e6, true, {250ms}, 1500ms, true},
      {"a step from 8 to 1.5 Mbit/s, reports at rtpbin's default interval", 8e6, 1.5e6, false,
       {3300ms, 6600ms, 4100ms, 5700ms, 3800ms, 6200ms, 4900ms, 5300ms}, 0ms, false, 64 * 1024 * 8},
      {"a step from 8 to 1.5 Mbit/s, rtpbin's interval, few requests", 8e6, 1.5e6, false,
       {3300ms, 6600ms, 4100ms, 5700ms, 3800ms, 6200ms, 4900ms, 5300ms}, 0ms, false, 64 * 1024 * 8, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    LinkRun link{.rateBps = [&](nanoseconds at) { return at < 20s ? c.fromBps : c.toBps; },
                 .queueLimitBits = c.queueLimitBits,
                 .transportWide = c.transportWide,
                 .leavesRoomForRepairs = true,
                 .probes = c.probes,
                 .randomLoss = 0.005,
                 .asksForOverflow = c.asksForOverflow,
                 .reportIntervals = c.reportIntervals,
                 .follows = c.follows};
    link.run(estimator, 60s);
    // From 5 s: until the first report or request after the queue showed,
    // the estimate stands where the sender's lowest rate put it.
    nanoseconds over{0}, longest{0};
    for (const auto& point : link.points) {
      if (point.at < 5s) continue;
      over = point.estimateAfterBps > 1.25 * link.rateBps(point.at) ? over + 10ms : 0ns;
      longest = std::max(longest, over);
    }
    EXPECT_LE(longest, 2s) << link.trace(0s, 60s);
    EXPECT_GE(link.meanSending(50s, 60s), 0.5 * c.toBps) << link.trace(0s, 60s);
  }
}

// Reports every 50 ms, as the viewer of the bench's "reports" column sends
// them, from a sender that sends a report of its own every second or so: a
// round trip changes only once a second, and each of the twenty reports
// that name the same sender report gives it again.
// - On link b (1 Mbit/s, 3 % lost) the start builds a queue that one sender
//   report shows. Judged again at each report that named it, it backed the
//   estimate off three times, each to under what the link carried over a
//   second in which the sender had already come down; with 3 % lost the
//   estimate holds rather than climbs, and the sender stood at 55-70 % of
//   the link for the minute (on the bench, at 31 % in one run).
// - On a step from 8 to 1.5 Mbit/s, for an encoder that takes half a second
//   to come up to a higher rate, the climb back three times over each second
//   went on until the next sender report showed the queue: to three to five
//   times the link, and over 1.25 times it for up to 3.6 s at a time.
TEST(BandwidthEstimator, OnFrequentReportsTheQueueIsReadOnceFromEachSenderReportAndAfreshFromEachReport) {
  using namespace std::chrono;
  for (const auto senderReportEvery : {800ms, 1000ms}) {
    SCOPED_TRACE(senderReportEvery.count());
    {
      BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
      LinkRun link{.rateBps = [](nanoseconds) { return 1e6; },
                   .queueLimitBits = 64 * 1024 * 8,
                   .transportWide = false,
                   .leavesRoomForRepairs = true,
                   .randomLoss = 0.03,
                   .reportIntervals = {50ms},
                   .senderReportEvery = senderReportEvery};
      link.run(estimator, 60s);
      EXPECT_GE(link.meanSending(40s, 60s), 0.75e6) << link.trace(0s, 20s);
    }
    {
      BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
      LinkRun link{.rateBps = [](nanoseconds at) { return at < 20s ? 8e6 : 1.5e6; },
                   .queueLimitBits = 64 * 1024 * 8,
                   .transportWide = false,
                   .leavesRoomForRepairs = true,
                   .reportIntervals = {50ms},
                   .senderReportEvery = senderReportEvery,
                   .follows = 500ms};
      link.run(estimator, 60s);
      // From the first back-off after the step on.
      nanoseconds over{0}, longest{0};
      double highest = 0;
      for (const auto& point : link.points) {
        if (point.at < 22s) continue;
        const double share = static_cast<double>(point.estimateAfterBps) / link.rateBps(point.at);
        over = share > 1.25 ? over + 10ms : 0ns;
        longest = std::max(longest, over);
        highest = std::max(highest, share);
      }
      EXPECT_LE(longest, 2s) << link.trace(20s, 40s);
      EXPECT_LE(highest, 2.0) << link.trace(20s, 40s);
      EXPECT_GE(link.meanSending(40s, 60s), 0.5 * 1.5e6) << link.trace(20s, 60s);
    }
  }
}

// Reports every 50 ms, sender reports a second or so apart, and a link that
// steps far down: the delay of the newest packet each report names shows
// the queue within a few hundred milliseconds, where the round trip waits
// for the next sender report (the estimate stood at 4.7 times the link for
// 0.9 s), and what those reports show arriving is the link's new rate,
// where the received rate over a second still counts the old one; nor does
// the estimate go far under the link on the way (it went to a third of it).
TEST(BandwidthEstimator, OnFrequentReportsALinkThatStepsFarDownIsReadFromTheNewestPacketsDelay) {
  using namespace std::chrono;
  const struct {
    std::chrono::milliseconds senderReportEvery;
    double beforeBps, afterBps;
  } cases[] = {
      {800ms, 8e6, 1.5e6},
      {1000ms, 8e6, 1.5e6},
      {1000ms, 3e6, 600e3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.senderReportEvery.count()) + " ms, to " + std::to_string(c.afterBps));
    BandwidthEstimator estimator({.minBps = 100'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    LinkRun link{.rateBps = [&](nanoseconds at) { return at < 20s ? c.beforeBps : c.afterBps; },
                 .queueLimitBits = 64 * 1024 * 8,
                 .transportWide = false,
                 .leavesRoomForRepairs = true,
                 .reportIntervals = {50ms},
                 .senderReportEvery = c.senderReportEvery,
                 .follows = 500ms};
    link.run(estimator, 40s);
    const auto under = link.estimateUnder(1.25 * c.afterBps, 20s);
    ASSERT_TRUE(under) << link.trace(19s, 25s);
    EXPECT_LE(*under - 20s, 500ms) << link.trace(19s, 25s);
    double lowest = 1e12;
    for (const auto& point : link.points) {
      if (point.at >= 20s) lowest = std::min(lowest, static_cast<double>(point.estimateAfterBps));
    }
    EXPECT_GE(lowest, 0.4 * c.afterBps) << link.trace(19s, 25s);
    EXPECT_GE(link.meanSending(30s, 40s), 0.5 * c.afterBps) << link.trace(20s, 40s);
  }
}

// Reports every 50 ms from a viewer whose first one came 1.3 s after the
// first packet was sent (before the path carried any, it named that packet
// alone): what the reports' first second says the viewer received still
// counts from that packet, 370 kbit/s where the link carried 900. The
// start's queue shows in a round trip just then; the start-up ramp ended
// there, and what the link was taken to carry held the estimate at 445
// kbit/s, and the sender at a third of the link, for the minute. Nor does
// the ramp run on once that second is over, where the queue it met is gone
// by then (on to twice what arrived, on a link it had filled).
TEST(BandwidthEstimator, TheReportsFirstSecondIsNotTakenForWhatTheLinkCarries) {
  using namespace std::chrono;
  const struct {
    const char* name;
    nanoseconds queueFrom, queueUntil;  // the round trip shows the queue, read from the sender report of queueFrom - 250 ms
  } cases[] = {
      {"the queue shows across the first second's end", 2550ms, 2950ms},
      {"the queue shows within the first second", 1900ms, 2300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    constexpr auto kFirstPacket = 300ms, kFirstReport = 1600ms;
    std::int64_t highest = 0;
    for (auto at = kFirstReport; at <= 5s; at += 50ms) {
      const double arrived = 900e3 * duration<double>(at - kFirstReport).count();
      const bool queue = at >= c.queueFrom && at < c.queueUntil;
      estimator.onReceiverReport(
          {.at = at,
           .fractionLost = 0,
           .roundTripMs = queue ? 210 : at < c.queueFrom ? 80 : 90,
           .roundTripSentAt = queue ? c.queueFrom - 250ms : at < c.queueFrom ? nanoseconds(1500ms) : c.queueUntil - 150ms,
           .bitrateSentBps = 1e6,
           .receivedBps = at - kFirstReport < 1s ? arrived / duration<double>(at - kFirstPacket).count() : 900e3,
           .packets = 5,
           .span = at == kFirstReport ? kFirstReport - kFirstPacket : nanoseconds(50ms)});
      if (at <= 3s) highest = std::max(highest, estimator.estimateBps());
    }
    EXPECT_GE(estimator.estimateBps(), 750'000);
    // Where the ramp stood, and the ordinary climb of 8 % a second from there.
    EXPECT_LE(highest, 1'300'000);
  }
}

// Receiver reports at rtpbin's default interval from a viewer that asks for
// a packet again and again (its round trip at the path's least): a report
// of 3 % lost after one of 1 % backs nothing off (the climb goes on, no
// further than 1.2 times what passed), one of 12 % backs it off, by half the
// share, as a loss-based controller does.
TEST(BandwidthEstimator, AReportOfHeavyLossBacksOffAndOneOfModestLossDoesNot) {
  using namespace std::chrono;
  const struct {
    const char* name;
    double fractionLost;
    double low, high;  // of the estimate before it
  } cases[] = {
      {"3 %", 0.03, 1.0, 1.2},
      {"12 %", 0.12, 0.93, 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator(kBounds);
    auto report = [&](nanoseconds at, double fractionLost) {
      const auto packets = static_cast<std::int64_t>(duration<double>(5s).count() * 100);
      estimator.onReceiverReport({.at = at, .fractionLost = fractionLost, .roundTripMs = 40,
                                  .bitrateSentBps = static_cast<double>(estimator.estimateBps()),
                                  .receivedBps = static_cast<double>(estimator.estimateBps()) * (1 - fractionLost),
                                  .packets = packets, .span = 5s, .requested = packets / 4});
    };
    report(10s, 0.01);
    // Between the reports a quarter of the packets asked for, each four times, at the path's round trip.
    for (auto at = 10s + 50ms; at < 15s; at += 50ms) {
      estimator.onRepairRequests({.at = at, .requested = 1, .sent = 5, .sentBytes = 5 * 1200, .leastDelay = 45ms});
    }
    const double before = static_cast<double>(estimator.estimateBps());
    report(15s, c.fractionLost);
    EXPECT_GE(static_cast<double>(estimator.estimateBps()), c.low * before);
    EXPECT_LE(static_cast<double>(estimator.estimateBps()), c.high * before);
  }
}

// A sender whose screen gives 1.5 Mbit/s, less than the 12 Mbit/s start
// value, on a 3 Mbit/s link that collapses to 300 kbit/s for 5 s every 20 s.
// An estimate that stayed at the start value (the sender never used it) made
// the collapse read as no collapse, and nothing brought the sender back: it
// is a rate the sender used, so within 5 s of each dip's end the sender is
// back to 80 % of what it sent before it.
TEST(BandwidthEstimator, ADipThatMeetsTheStartIsClimbedBackFrom) {
  using namespace std::chrono;
  for (const bool transportWide : {true, false}) {
    SCOPED_TRACE(transportWide ? "transport-wide feedback" : "receiver reports");
    BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
    auto inDip = [](nanoseconds at) { return at >= 20s && (at - 20s) % 20s < 5s; };
    LinkRun link{.rateBps = [&](nanoseconds at) { return inDip(at) ? 300e3 : 3e6; },
                 .queueLimitBits = kDeepQueueBits,
                 .transportWide = transportWide,
                 .leavesRoomForRepairs = true,
                 .contentBps = 1.5e6,
                 .probes = transportWide};
    link.run(estimator, 65s);
    for (const auto dip : {20s, 40s}) {
      SCOPED_TRACE(duration<double>(dip).count());
      const double before = link.meanSending(dip - 5s, dip);
      EXPECT_GE(before, 0.9 * 1.5e6);
      const auto under = link.under(300e3, dip, dip + 5s);
      ASSERT_TRUE(under);
      EXPECT_LE(*under - dip, transportWide ? 2s : 3s);
      const auto back = link.atLeast(0.8 * before, dip + 5s);
      ASSERT_TRUE(back) << link.trace(dip - 5s, dip + 15s);
      EXPECT_LE(*back - (dip + 5s), 5s) << link.trace(dip - 5s, dip + 15s);
    }
  }
}

// A sender held back by itself: its media leave a quarter of the estimate
// for repairs. Its 3 Mbit/s link narrows to 2 Mbit/s (a queue stands, and
// the estimate learns what the link carried), then widens again. Near what
// the link carried, the estimate climbs only while the link is seen to
// carry about the estimate, which the media alone never show: so the sender
// probes, filling up to the estimate for a while, and the estimate climbs
// on to the wider link. Held at what the narrow link carried instead, it
// stayed there for good.
TEST(BandwidthEstimator, AnApplicationLimitedSenderProbesRatherThanBeingHeld) {
  using namespace std::chrono;
  BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
  LinkRun link{.rateBps = [](nanoseconds at) { return at >= 20s && at < 35s ? 2e6 : 3e6; },
               .queueLimitBits = 64 * 1024 * 8,
               .leavesRoomForRepairs = true,
               .probes = true};
  link.run(estimator, 90s);
  // On the narrow link, under it.
  EXPECT_LE(link.meanSending(25s, 35s), 2e6);
  // On the wide one again, the media alone come near a quarter under it.
  EXPECT_GE(link.mean(&LinkRun::Point::estimateBps, 75s, 90s), 0.9 * 3e6);
  EXPECT_LE(link.meanQueueDelayMs(0s, 90s), 300);
  // Probing costs something: only now and then.
  const auto probing = std::count_if(link.points.begin(), link.points.end(), [](const auto& point) {
    return point.at >= 40s && point.probing;
  });
  const auto all = std::count_if(link.points.begin(), link.points.end(), [](const auto& point) {
    return point.at >= 40s;
  });
  EXPECT_LE(probing, all / 2);
}

// After a collapse with the climb back armed and the queue it left drained,
// one feedback whose newest packet waited 60 ms longer than the path's least:
// a queue shows, so the estimate does not climb, back or otherwise.
TEST(BandwidthEstimator, AClimbBackWaitsWhileAQueueShows) {
  BandwidthEstimator estimator({.minBps = 150'000, .startBps = 3'000'000, .maxBps = 3'000'000});
  auto at = 0ms;
  // Five seconds at 3 Mbit/s, all of it arriving, then the link collapses to 300 kbit/s.
  for (at = 30ms; at <= 5s; at += 30ms) {
    const double sent = static_cast<double>(estimator.estimateBps());
    estimator.onPacketDelay(at, 40ms);
    estimator.onTransportFeedback(feedback(at, sent, sent, 0, 10));
  }
  const auto before = estimator.estimateBps();
  ASSERT_EQ(before, 3'000'000);
  auto queue = 0ms;
  for (; estimator.estimateBps() > before / 4; at += 30ms) {
    queue += 27ms;  // 300 kbit/s of 3 Mbit/s arrive: the queue grows by 27 ms every 30 ms
    estimator.onPacketDelay(at, 40ms + queue);
    estimator.onTransportFeedback(feedback(at, 3e6, 3e5, 0, 10));
    ASSERT_LT(at, 9s) << "no back-off";
  }
  // The queue drains at once (the link came back), and a second passes with no feedback.
  at += 1s;
  const auto collapsed = estimator.estimateBps();
  estimator.onPacketDelay(at, 40ms);
  at += 30ms;
  estimator.onPacketDelay(at, 100ms);
  estimator.onTransportFeedback(feedback(at, static_cast<double>(collapsed), static_cast<double>(collapsed), 0, 10));
  EXPECT_LE(estimator.estimateBps(), collapsed);
  // Without the queue, it climbs back at once.
  at += 500ms;
  estimator.onPacketDelay(at, 40ms);
  estimator.onTransportFeedback(feedback(at, static_cast<double>(collapsed), static_cast<double>(collapsed), 0, 10));
  EXPECT_GT(estimator.estimateBps(), collapsed * 1.3);
}

// Receiver reports as a viewer at rtpbin's default interval sent them on a
// 2 Mbit/s link behind a quarter-second queue (times in seconds from the
// first; what the sender put out and what arrived since the report before).
// As the sender neared the link's rate the round trip rose 30-40 ms over its
// least, and the start-up ramp took its next step anyway, to twice what
// arrived: the sender went 30 % over the link, and its queue overflowed for
// seconds before the next report told of it. The ramp ends where the round
// trip rises, near what arrived. Between reports, a burst of requests for
// lost packets while the sender used the estimate is the queue overflowing:
// the estimate goes under what got through, not a few percent down. The
// first report judges no queue from what passed against what was sent.
TEST(BandwidthEstimator, OnSparseReportsTheRampEndsWhereTheRoundTripRises) {
  using namespace std::chrono;
  const struct {
    double at, roundTripMs, fractionLost, sentBps, receivedBps;
  } reports[] = {
      {0, 42, 0, 842'638, 784'614},          {3.74, 38, 0.008, 781'480, 776'860},
      {8.97, 56, 0, 976'242, 971'323},       {13.04, 41, 0.008, 1'190'565, 1'181'182},
      {16.31, 66, 0.012, 1'461'546, 1'433'085}, {21.35, 73, 0.016, 1'746'653, 1'717'191},
      {25.26, 76, 0.012, 1'783'948, 1'764'745}, {30.19, 66, 0.004, 1'770'276, 1'762'884},
  };
  BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
  std::optional<nanoseconds> previous;
  for (const auto& report : reports) {
    const auto at = 100s + duration_cast<nanoseconds>(duration<double>(report.at));
    estimator.onReceiverReport({.at = at,
                                .fractionLost = report.fractionLost,
                                .roundTripMs = report.roundTripMs,
                                .bitrateSentBps = report.sentBps,
                                .receivedBps = report.receivedBps,
                                .span = previous ? at - *previous : 700ms});
    previous = at;
  }
  EXPECT_GE(estimator.estimateBps(), 1'700'000);
  EXPECT_LE(estimator.estimateBps(), 1.25 * 1'764'745);

  // A sender at 1 Mbit/s, the estimate's whole, of which 14 % is asked for again within a second.
  BandwidthEstimator bursts(kBounds);
  bursts.onReceiverReport({.at = 10s, .fractionLost = 0, .roundTripMs = 40, .bitrateSentBps = 900e3,
                           .receivedBps = 900e3, .span = 4s});
  const auto before = bursts.estimateBps();
  bursts.onRepairRequests({.at = 11200ms, .requested = 18, .sent = 125, .sentBytes = 125 * 1200});
  EXPECT_LE(bursts.estimateBps(), 0.85 * 1e6 * (1 - 18.0 / 125)) << before;

  // The first report, 1.9 s after the stream's first packet, while its
  // opening key frame is still on its way over a 1 Mbit/s link (on link b):
  // a third of what was sent has passed. Read as a queue grown by 2.6 s,
  // it took the estimate to its floor.
  BandwidthEstimator first({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
  first.onReceiverReport({.at = 10s, .fractionLost = 0.043, .roundTripMs = 80, .bitrateSentBps = 418e3,
                          .receivedBps = 143e3, .packets = 80, .span = 1900ms});
  EXPECT_GE(first.estimateBps(), 1'000'000);
}

// Receiver reports seconds apart, from a viewer on a link twice as wide as
// the estimate that reorders: its requests take a sixth of the estimate in
// retransmissions, on a stream the reports do not count. What the link
// carried is the media and those together, and the estimate climbs on
// what that shows (on the media alone it stood at a third of link a), over
// all the time since the report before (at 8 % a report, 40 s from a third
// of the link to two thirds).
TEST(BandwidthEstimator, OnSparseReportsTheRetransmissionsCountInWhatTheLinkCarried) {
  BandwidthEstimator estimator(kBounds);
  for (auto at = 5s; at <= 20s; at += 5s) {
    const double estimate = static_cast<double>(estimator.estimateBps());
    const double media = 0.83 * estimate;
    estimator.onReceiverReport({.at = at, .fractionLost = 0.01, .roundTripMs = 45, .bitrateSentBps = media,
                                .repairsSentBps = 0.17 * estimate, .receivedBps = 0.99 * media, .packets = 400,
                                .span = 5s});
  }
  EXPECT_GT(estimator.estimateBps(), 1.6e6);
}

// ...and so does the figure of the link that a report whose round trip
// shows a queue under the line leaves (on a path whose jitter makes one
// round trip 35 ms longer than the least now and then): taken from the media
// alone, which never arrives at more than it, it held the estimate at a
// quarter of link a for 35 s. The climb near it covers the time since the
// report before too.
TEST(BandwidthEstimator, OnSparseReportsTheLinksFigureCountsTheRetransmissionsToo) {
  BandwidthEstimator estimator(kBounds);
  std::int64_t atTheFigure = 0;
  for (auto at = 5s; at <= 40s; at += 5s) {
    const double estimate = static_cast<double>(estimator.estimateBps());
    const double media = 0.83 * estimate;
    estimator.onReceiverReport({.at = at, .fractionLost = 0.01, .roundTripMs = at == 10s ? 69.0 : 34.0,
                                .bitrateSentBps = media, .repairsSentBps = 0.14 * estimate,
                                .receivedBps = 0.99 * media, .packets = 400, .span = 5s});
    if (at == 10s) atTheFigure = estimator.estimateBps();
  }
  EXPECT_GT(estimator.estimateBps(), 1.3 * static_cast<double>(atTheFigure));
}

// Before any report, a back-off on requests that show a queue leaves the
// link taken to carry what the back-off leaves: a guess, until a report
// says. A report seconds long with no queue while the sender used the
// estimate says the link carried all of it, and the climb is no longer held
// near the guess (one from a lone late request held the estimate at half of
// link a, climbing by 1.5 % of the guess a report, for the minute).
TEST(BandwidthEstimator, OnSparseReportsWhatABackOffOnRequestsLeftIsAGuessUntilAReportSays) {
  using namespace std::chrono;
  BandwidthEstimator estimator(kBounds);
  for (const auto at : {1s, 2s}) {
    estimator.onRepairRequests({.at = at, .requested = 1, .sent = 100, .sentBytes = 62'500, .leastDelay = 60ms});
  }
  for (const auto at : {2700ms, 3000ms}) {
    estimator.onRepairRequests({.at = at, .requested = 1, .sent = 50, .sentBytes = 31'250, .leastDelay = 400ms});
  }
  const double guess = static_cast<double>(estimator.estimateBps()) / 0.85;
  ASSERT_LT(guess, 0.85 * 1e6);
  // Held, it would stand under 1.0 times the guess after 40 s.
  for (auto at = 7s; at <= 47s; at += 5s) {
    const double sent = (1 - estimator.repairShare()) * static_cast<double>(estimator.estimateBps());
    estimator.onReceiverReport({.at = at, .fractionLost = 0, .roundTripMs = 45, .bitrateSentBps = sent,
                                .receivedBps = sent, .packets = 400, .span = 5s});
  }
  EXPECT_GT(estimator.estimateBps(), 1.15 * guess);
}

// Receiver reports at rtpbin's default interval on a 3 Mbit/s link behind a
// deep queue, dipping to 300 kbit/s for 5 s twice (seconds from the first
// report). Each dip shows in one report as a round trip a second above its
// least, over seconds in which the link carried its old rate for the most
// part, so what arrived over them (over half of what it was before) read as
// no collapse: no climb back was armed, and the estimate crept back at 8 %
// a report, held near the dip's figure as if the link carried no more. The
// queue that grew within one report's span marks the collapse, and the first
// report after it with the round trip back at its least climbs back at once.
TEST(BandwidthEstimator, OnSparseReportsTheFirstReportAfterADipClimbsBack) {
  using namespace std::chrono;
  const struct {
    double at, roundTripMs, sentBps, receivedBps;
    double atLeastBps = 0, atMostBps = 1e12;  // the estimate after it
  } reports[] = {
      {0, 22, 868'513, 805'170},
      {4.45, 29, 717'101, 719'765},
      {7.41, 24, 832'643, 840'796},
      {10.30, 22, 1'082'608, 1'071'770},
      {15.89, 21, 1'475'505, 1'470'398},
      {19.85, 936, 1'929'420, 1'318'188, 0, 1'000'000},  // the first dip
      {25.19, 22, 515'111, 976'037, 2'000'000},
      {28.35, 23, 763'069, 754'843},
      {31.15, 21, 821'140, 831'275},
      {37.17, 21, 855'751, 857'930},
      {39.89, 956, 939'761, 567'498, 0, 400'000},  // the second
      {43.69, 134, 216'640, 482'076, 0, 400'000},
      {47.26, 25, 197'651, 200'861, 1'100'000},
  };
  BandwidthEstimator estimator({.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000});
  std::optional<nanoseconds> previous;
  for (const auto& report : reports) {
    SCOPED_TRACE(report.at);
    const auto at = 100s + duration_cast<nanoseconds>(duration<double>(report.at));
    estimator.onReceiverReport({.at = at,
                                .fractionLost = 0,
                                .roundTripMs = report.roundTripMs,
                                .bitrateSentBps = report.sentBps,
                                .receivedBps = report.receivedBps,
                                .span = previous ? at - *previous : 740ms});
    previous = at;
    EXPECT_GE(estimator.estimateBps(), report.atLeastBps);
    EXPECT_LE(estimator.estimateBps(), report.atMostBps);
  }
}

// Reports every 50 ms on link a. A sender report made before the line's DTLS
// was up leaves only once it is, a second later, and reaches the viewer after
// one made since, which the viewer named already: the viewer names the held
// one for the 0.8 s until the next comes. Its round trip read 1.2 s, a queue
// in two reports in a row, and 0.25 s after the first packet the estimate
// fell to its floor, from which it climbed 1 % a second.
TEST(BandwidthEstimator, ASenderReportHeldUntilTheLineIsUpIsNoQueue) {
  using namespace std::chrono;
  BandwidthEstimator estimator(kBounds);
  ReceiverReportReader reader;
  reader.senderReportSent(0x1000, 9s);  // held until the line is up at 10.2 s
  reader.senderReportSent(0x2000, 10050ms);
  reader.senderReportSent(0x3000, 11s);
  std::uint16_t sequence = 0;
  for (nanoseconds at = 10s; at < 12s; at += 10ms) {
    reader.mediaPacketSent(sequence++, 1'250, at);  // 1 Mbit/s
    if (at < 10150ms || (at - 10150ms) % 50ms != 0ns) continue;
    // What the viewer names, 25 ms from the viewer to the host: the fresh
    // report, the held one from 10.2 s, the next from 11.03 s.
    const auto viewerAt = at - 25ms;
    const auto named = viewerAt < 10200ms ? std::pair{0x2000u, 10075ms}
                       : viewerAt < 11030ms ? std::pair{0x1000u, 10200ms}
                                            : std::pair{0x3000u, 11030ms};
    const auto sample = reader.reportArrived(
        at, {.extendedHighest = static_cast<std::uint32_t>(sequence - 4),
             .lastSenderReport = named.first,
             .delaySinceLastSenderReport =
                 static_cast<std::uint32_t>(duration<double>(viewerAt - named.second).count() * 65536)});
    SCOPED_TRACE(duration<double>(at).count());
    if (sample.roundTripMs) {
      EXPECT_LT(*sample.roundTripMs, 100);
    }
    estimator.onReceiverReport(sample);
    EXPECT_GE(estimator.estimateBps(), kBounds.startBps);
  }
  ASSERT_TRUE(reader.latestReport() && reader.latestReport()->roundTripMs);
  EXPECT_LT(*reader.latestReport()->roundTripMs, 100);
}

// Receiver reports at rtpbin's default interval, and the requests for lost
// packets between them, at a stream's start and when a queue grows. Link d
// (600 kbit/s) for the start: the sender held at its lowest rate, 1.2 Mbit/s,
// twice the link, until a report or request said so; the estimate stood
// there for 2.5 to 3 s. A sender whose encoder is given three quarters of
// the estimate put out 0.56 to 0.76 of it. On link a (2 Mbit/s), requests
// that showed a queue half a second into their sample waited for a whole
// second, and the estimate stood a third over the link for 2.5 s. On link b
// a request 20 ms after its packet (the viewer asks for a packet it expected
// by then) taken for the path's least read every ordinary request after it
// as a queue; and one just over the line a second after a back-off on a
// queue of half a second, the queue draining, took the estimate to a fifth
// of the link. A queue of 40 ms, under the line, while the sender filled the
// link held the estimate at 1.29 times it for 10 s: the link carries what
// arrived then, and the climb near that stops a fifth over it.
TEST(BandwidthEstimator, OnSparseReportsTheStartAndAQueueTheRequestsShowAreReadAtOnce) {
  using namespace std::chrono;
  struct Event {
    milliseconds at;
    std::optional<ReceiverReportSample> report;
    std::optional<RepairRequestSample> requests;
    double atMostBps = 1e12;  // the estimate after it
    bool unchanged = false;   // ...or where it was before it
  };
  auto report = [](milliseconds at, double roundTripMs, double sentBps, double receivedBps, std::int64_t packets,
                   milliseconds span) {
    return ReceiverReportSample{.at = at, .fractionLost = 0, .roundTripMs = roundTripMs, .bitrateSentBps = sentBps,
                                .receivedBps = receivedBps, .packets = packets, .span = span};
  };
  auto requests = [](milliseconds at, std::int64_t sent, std::int64_t sentBytes, milliseconds leastDelay) {
    return RepairRequestSample{.at = at, .requested = 1, .sent = sent, .sentBytes = sentBytes, .leastDelay = leastDelay};
  };
  constexpr BandwidthBounds kHigh{.minBps = 1'200'000, .startBps = 12'000'000, .maxBps = 12'000'000};
  const struct {
    const char* name;
    BandwidthBounds bounds;
    std::vector<Event> events;
  } cases[] = {
      {"link d: the first report shows half of what the sender put out passing",
       kHigh,
       {{.at = 10s, .report = report(10s, 218, 917e3, 448e3, 35, 750ms), .atMostBps = 1.25 * 600e3},
        // The queue drains: more arrives than is sent. Still no link a third wider.
        {.at = 15s, .report = report(15s, 41, 423e3, 513e3, 290, 5s), .atMostBps = 1.25 * 600e3},
        {.at = 20s, .report = report(20s, 45, 440e3, 440e3, 280, 5s), .atMostBps = 1.25 * 600e3}}},
      {"link d: requests show a queue of 0.3 s while the sender puts out 0.6 of the estimate",
       kHigh,
       {{.at = 10s, .report = report(10s, 244, 670e3, 640e3, 40, 786ms)},
        {.at = 11500ms, .requests = requests(11500ms, 120, 140'000, 640ms)},
        {.at = 12100ms, .requests = requests(12100ms, 43, 47'553, 620ms), .atMostBps = 1.25 * 600e3}}},
      {"link a: requests show a queue 0.6 s after the report; none again as the back-off drains it",
       kBounds,
       {{.at = 5s, .requests = requests(5s, 10, 12'500, 50ms)},
        {.at = 6s, .requests = requests(6s, 100, 125'000, 55ms)},
        {.at = 10s, .report = report(10s, 50, 950e3, 950e3, 400, 4s)},
        {.at = 10300ms, .requests = requests(10300ms, 25, 30'000, 150ms)},
        {.at = 10600ms, .requests = requests(10600ms, 40, 41'250, 160ms), .atMostBps = 0.85 * 1e6},
        {.at = 11200ms, .requests = requests(11200ms, 50, 50'000, 200ms), .unchanged = true}}},
      {"link b: a request sooner than the round trip after its packet names one not yet come, no least of the path",
       kBounds,
       {{.at = 5s, .report = report(5s, 45, 750e3, 750e3, 300, 4s)},
        {.at = 6s, .requests = requests(6s, 80, 100'000, 20ms), .unchanged = true},
        {.at = 6600ms, .requests = requests(6600ms, 50, 60'000, 85ms), .unchanged = true},
        {.at = 7200ms, .requests = requests(7200ms, 50, 60'000, 90ms), .unchanged = true}}},
      {"link b: the requests of a queue draining after the back-off on it back nothing off again",
       kBounds,
       {{.at = 5s, .report = report(5s, 45, 750e3, 750e3, 300, 4s)},
        {.at = 6s, .requests = requests(6s, 80, 100'000, 70ms), .unchanged = true},
        {.at = 6300ms, .requests = requests(6300ms, 25, 30'000, 620ms), .unchanged = true},
        {.at = 6600ms, .requests = requests(6600ms, 25, 30'000, 600ms), .atMostBps = 0.85 * 1e6},
        {.at = 7650ms, .requests = requests(7650ms, 40, 30'000, 170ms), .unchanged = true}}},
      {"a queue that shows after seconds without requests is read at the next request that shows it",
       kBounds,
       {{.at = 16s, .report = report(16s, 48, 950e3, 940e3, 500, 5s)},
        {.at = 20470ms, .requests = requests(20470ms, 430, 520'000, 390ms), .unchanged = true},
        {.at = 20478ms, .requests = requests(20478ms, 2, 2'400, 388ms), .atMostBps = 0.85 * 1e6}}},
      {"...but at once during the start-up ramp, whose step over the link it shows",
       kHigh,
       {{.at = 3s, .report = report(3s, 207, 1.06e6, 975e3, 104, 1s)},
        {.at = 3700ms, .requests = requests(3700ms, 124, 155'214, 437ms), .atMostBps = 0.85 * 1.95e6}}},
      {"link b: a request late among ordinary ones, with no queue on the path, is no queue",
       kBounds,
       {{.at = 5s, .report = report(5s, 45, 750e3, 750e3, 300, 4s)},
        {.at = 6s, .requests = requests(6s, 80, 100'000, 62ms), .unchanged = true},
        {.at = 6600ms, .requests = requests(6600ms, 50, 60'000, 429ms), .unchanged = true},
        {.at = 7200ms, .requests = requests(7200ms, 50, 60'000, 58ms), .unchanged = true}}},
      {"link b: a report whose round trip shows a queue under the line, the sender using the estimate, "
       "holds it near what arrived",
       kBounds,
       {{.at = 5s, .report = report(5s, 45, 750e3, 750e3, 300, 4s)},
        {.at = 10s, .report = report(10s, 85, 780e3, 760e3, 400, 5s), .atMostBps = 1.2 * 760e3},
        {.at = 15s, .report = report(15s, 45, 700e3, 700e3, 350, 5s), .atMostBps = 1.2 * 760e3}}},
      {"link b: ...but those of a queue that stands as it did (a full queue grows no further) do",
       kBounds,
       {{.at = 5s, .report = report(5s, 45, 750e3, 750e3, 300, 4s)},
        {.at = 6s, .requests = requests(6s, 80, 100'000, 70ms), .unchanged = true},
        {.at = 6300ms, .requests = requests(6300ms, 25, 30'000, 620ms), .unchanged = true},
        {.at = 6600ms, .requests = requests(6600ms, 25, 30'000, 600ms), .atMostBps = 0.85 * 1e6},
        {.at = 7650ms, .requests = requests(7650ms, 40, 30'000, 600ms), .atMostBps = 300e3}}},
      {"a step down: the packets sent once the sender came down meet the queue as full, within the second",
       kBounds,
       {{.at = 5s, .report = report(5s, 45, 950e3, 950e3, 400, 4s)},
        {.at = 6s, .requests = requests(6s, 80, 100'000, 70ms), .unchanged = true},
        {.at = 6300ms, .requests = requests(6300ms, 25, 30'000, 420ms), .unchanged = true},
        {.at = 6600ms, .requests = requests(6600ms, 25, 30'000, 410ms), .atMostBps = 0.85 * 1e6},
        {.at = 6950ms, .requests = requests(6950ms, 20, 20'000, 410ms), .unchanged = true},
        // Sent before the sender came down (300 ms after the back-off).
        {.at = 7250ms, .requests = requests(7250ms, 20, 20'000, 410ms), .unchanged = true},
        {.at = 7500ms, .requests = requests(7500ms, 15, 16'000, 400ms), .atMostBps = 300e3}}},
      {"link b: ...but a queue that grew over the sample the back-off read, falling since, is no such queue",
       kBounds,
       {{.at = 5s, .report = report(5s, 45, 950e3, 950e3, 400, 4s)},
        {.at = 6s, .requests = requests(6s, 80, 100'000, 70ms), .unchanged = true},
        {.at = 6300ms, .requests = requests(6300ms, 25, 30'000, 250ms), .unchanged = true},
        {.at = 6600ms, .requests = requests(6600ms, 25, 30'000, 300ms), .atMostBps = 0.85 * 1e6},
        {.at = 6950ms, .requests = requests(6950ms, 20, 20'000, 280ms), .unchanged = true},
        {.at = 7250ms, .requests = requests(7250ms, 20, 20'000, 260ms), .unchanged = true},
        {.at = 7500ms, .requests = requests(7500ms, 15, 16'000, 255ms), .unchanged = true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator(c.bounds);
    for (const auto& event : c.events) {
      SCOPED_TRACE(duration<double>(event.at).count());
      const auto before = estimator.estimateBps();
      if (event.report) estimator.onReceiverReport(*event.report);
      if (event.requests) estimator.onRepairRequests(*event.requests);
      EXPECT_LE(estimator.estimateBps(), event.atMostBps);
      if (event.unchanged) {
        EXPECT_EQ(estimator.estimateBps(), before);
      }
    }
  }
}
}  // namespace
}  // namespace tessaran
