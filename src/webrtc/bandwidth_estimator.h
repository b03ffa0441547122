// bandwidth_estimator.h: how many bits per second the path to the viewer
// carries, from transport-wide congestion control feedback (the RTP
// session's twcc-stats) or, where the viewer gives none, from its receiver
// reports.
//
// Shaped like libwebrtc's estimator, small. It backs off to 0.85 of what the
// viewer actually received when a queue stands on the path: the least
// one-way delay of the last half second 25 ms above the least of the last
// 30 s (from the packets each feedback reports), or the viewer receiving
// under 0.8 of what was sent while a queue builds. A full queue no longer
// grows, it drops, so the delay itself is judged rather than its trend. It
// backs off by half the loss share when more than 10 % of a loss sample's
// packets are lost, holds between 2 % and 10 %, and otherwise probes up by
// 8 % a second (1.5 % of it near what the link carried when a queue last
// stood, and there only while the viewer receives that much), but only
// while the sender uses most of the estimate (a still screen proves nothing
// about the path). A loss sample is at least 20
// packets and half a second: one feedback covers a frame's few packets, in
// which a single packet lost at random reads as 20 to 100 % loss.
//
// A link that collapses for a while (a radio that fades, a neighbour's
// download) takes the estimate down to a fraction of where it was; when it
// comes back, 8 % a second would take half a minute to return. So after a
// run of back-offs that ends under half of where it started, with the viewer
// receiving under half of what it did on average over the 2 s before (the
// link's collapse, not a queue drained or a loss), the estimate
// doubles each second back towards that start once no queue has shown for
// half a second, for 10 s, whatever share of it the sender uses (where it
// started, if the viewer received at least half of it over those 2 s:
// never a start value the link did not carry). On a link still narrow the
// climb meets a queue within its first doublings, and at its first sign goes
// back to where it began, as a failed probe does. What the link carried
// while it was down no longer slows the climb once the climb back ends.
//
// Without transport-wide feedback the receiver reports say the same, later
// and coarser: their round trip grows with the queue (tens of milliseconds
// become seconds), and what the viewer received follows from the highest
// sequence number each names. Two reports in a row 60 ms above the least
// round trip of 30 s are a queue: back off to 0.85 of what was received; 30
// ms above it, hold; never climb while it stands.
//
// The bounds hold the start value; once feedback comes, the estimate stays
// under the maximum and goes as low as the path shows, down to 100 kbit/s
// (or the minimum, when lower): a sender's minimum above what the link
// carries would only keep its queue full.
//
// The start value is a guess about the link, and a sender that opens with a
// key frame and a second of video at a guess above the link fills its queue
// and loses most of both. So what the sender may use (sendingRateBps) starts
// at kRampStartBps (when the start value is higher) and doubles each second
// while the feedback shows what was sent arriving, until it meets the
// estimate; at the first sign of congestion the ramp ends and the estimate
// falls to what the path carried (at least half the ramp's rate). The ramp
// starts at half of an ordinary Wi-Fi link's 2 Mbit/s: started at the whole
// of it, the first key frame and the frames behind it, paced above the
// encoder's rate, filled such a link's queue before the first feedback came,
// and the viewer's first seconds were repairs and a second key frame.
//
// Pure: the caller passes every reading with its own instant.
//
//   BandwidthEstimator estimator({.minBps = 200'000, .startBps = 2'000'000, .maxBps = 2'000'000});
//   estimator.onTransportFeedback({.at = now, .bitrateSentBps = 1.9e6, .bitrateReceivedBps = 1.2e6, ...});
//   encoder.setRate(std::min(senderMax, estimator.estimateBps()));
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace tessaran {

struct BandwidthBounds {
  std::int64_t minBps = 0;
  std::int64_t startBps = 0;
  std::int64_t maxBps = 0;
  bool operator==(const BandwidthBounds&) const = default;
};

// One reading of the RTP session's transport-wide feedback statistics.
struct TransportFeedbackSample {
  std::chrono::nanoseconds at{0};
  double bitrateSentBps = 0;
  double bitrateReceivedBps = 0;
  double packetLossPercent = 0;
  std::int64_t packetsSent = 0;            // in the feedback's window; 0: nothing to learn
};

// What a receiver report says, for viewers without transport-wide feedback.
struct ReceiverReportSample {
  std::chrono::nanoseconds at{0};
  std::optional<double> fractionLost;  // 0...1
  std::optional<double> roundTripMs;
  std::optional<double> bitrateSentBps;  // what the sender put out lately
  std::optional<double> receivedBps;     // what the viewer received lately
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(BandwidthBounds bounds);

  // New bounds. The start value counts only while no feedback came yet; an
  // estimate above the new maximum is moved under it (and, before any
  // feedback, one under the minimum above it).
  void setBounds(BandwidthBounds bounds);
  void onTransportFeedback(const TransportFeedbackSample& sample);
  // The least one-way delay of the packets one transport-wide feedback
  // reports as arrived (arrival less sending, so up to the constant offset
  // between the viewer's clock and the sender's), read as it comes.
  void onPacketDelay(std::chrono::nanoseconds at, std::chrono::nanoseconds oneWayDelay);
  // Ignored while transport-wide feedback keeps coming.
  void onReceiverReport(const ReceiverReportSample& sample);

  std::int64_t estimateBps() const;
  // What a sender may use now: the estimate, or less while it starts up.
  std::int64_t sendingRateBps() const;
  static constexpr std::int64_t kRampStartBps = 1'000'000;
  const BandwidthBounds& bounds() const { return bounds_; }
  bool hasFeedback() const { return lastUpdateAt_.has_value(); }

 private:
  // Shared by both inputs: `congested` says a queue is building; `lossJudged`
  // that `lossShare` covers a whole sample, new since the last call.
  // `holding`: a queue shows that is not yet judged congestion; no probing up.
  // `queueShows`: any sign of a queue, which ends a climb back from a collapse.
  void update(std::chrono::nanoseconds at, double lossShare, bool lossJudged, bool congested,
              std::optional<double> receivedBps, std::optional<double> sentBps, bool holding, bool queueShows,
              std::chrono::nanoseconds queue);
  // Into the bounds: [minimum, maximum] before any feedback, then down to
  // 100 kbit/s (or the minimum, when lower).
  void clamp();
  // How far the one-way delay lately stands above its least: a queue. None without recent delays.
  std::optional<std::chrono::nanoseconds> queueingDelay(std::chrono::nanoseconds at) const;
  // The same for the newest feedback alone.
  std::optional<std::chrono::nanoseconds> newestQueueingDelay(std::chrono::nanoseconds at) const;
  void startRamp();
  // While ramping: `congested` ends it, a sender using the ramp's rate raises it.
  void advanceRamp(std::chrono::nanoseconds at, bool congested, std::optional<double> receivedBps,
                   std::optional<double> sentBps);

  BandwidthBounds bounds_;
  double estimateBps_;
  std::optional<std::chrono::nanoseconds> lastUpdateAt_;
  std::optional<std::chrono::nanoseconds> lastDecreaseAt_;
  std::optional<std::chrono::nanoseconds> lastTransportFeedbackAt_;
  // The feedback of the last kDelayWindow, and when the window starts.
  struct Reading {
    std::chrono::nanoseconds at{0};
    double packets = 0;
    double sentBps = 0;
    double receivedBps = 0;
  };
  std::deque<Reading> recent_;
  std::optional<std::chrono::nanoseconds> recentFrom_;
  // The one-way delays reported lately (each with when), ascending, each
  // the least since it came: the front is the least of kQueueSpan, of
  // kBaseDelaySpan; the back is the newest.
  std::deque<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> recentDelays_;
  std::deque<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> baseDelays_;
  int overuseCount_ = 0;
  // The round trips of the receiver reports of the last kBaseDelaySpan, kept
  // as the delays are, and how many reports in a row stood above the least.
  std::deque<std::pair<std::chrono::nanoseconds, double>> baseRoundTrips_;
  int roundTripOveruseCount_ = 0;
  // The packets of the feedback since the last loss judgement.
  struct LossSample {
    std::optional<std::chrono::nanoseconds> from;
    std::int64_t sent = 0;
    double lost = 0;
  };
  LossSample lossSample_;
  double lossShare_ = 0;  // of the last whole sample
  // What the link carried when a queue last showed (the received rate).
  std::optional<double> capacityBps_;
  std::optional<double> rampBps_;
  std::optional<std::chrono::nanoseconds> rampAt_;
  // A run of back-offs (none further apart than kEpisodeGap) starts from this estimate.
  double episodeFromBps_ = 0;
  double episodeCarriedBps_ = 0;  // what the viewer received over kCarriedSpan before it, on average
  // After a back-off to under half of where the run started: that start, and
  // until when the estimate may climb back to it quickly once no queue shows.
  std::optional<double> recoverToBps_;
  std::optional<std::chrono::nanoseconds> recoverUntil_;
  // Where the current climb back started.
  std::optional<double> attemptFromBps_;
  // What the viewer received lately while no queue stood (each with when).
  std::deque<std::pair<std::chrono::nanoseconds, double>> carried_;
};

}  // namespace tessaran
