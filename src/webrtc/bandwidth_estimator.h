// bandwidth_estimator.h: how many bits per second the path to the viewer
// carries, from transport-wide congestion control feedback (the RTP
// session's twcc-stats) or, where the viewer gives none, from its receiver
// reports.
//
// Shaped like libwebrtc's estimator, small: it backs off when the one-way
// delay trend says a queue is building (to 0.85 of what the viewer actually
// received) or when more than 10 % of the packets are lost (by half the loss
// share), holds between 2 % and 10 % loss, and otherwise probes up by 8 % a
// second, but only while the sender uses most of the estimate (a still
// screen proves nothing about the path). The estimate stays within the
// bounds; before any feedback it is the start value.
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
#include <optional>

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
  std::int64_t averageDeltaOfDeltaNs = 0;  // > 0: packets arrive ever later, a queue grows
  std::int64_t packetsSent = 0;            // in the feedback's window; 0: nothing to learn
};

// What a receiver report says, for viewers without transport-wide feedback.
struct ReceiverReportSample {
  std::chrono::nanoseconds at{0};
  std::optional<double> fractionLost;  // 0...1
  std::optional<double> roundTripMs;
  std::optional<double> bitrateSentBps;  // what the sender put out lately
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(BandwidthBounds bounds);

  // New bounds. The start value counts only while no feedback came yet; an
  // estimate outside the new bounds is moved inside them.
  void setBounds(BandwidthBounds bounds);
  void onTransportFeedback(const TransportFeedbackSample& sample);
  // Ignored while transport-wide feedback keeps coming.
  void onReceiverReport(const ReceiverReportSample& sample);

  std::int64_t estimateBps() const;
  // What a sender may use now: the estimate, or less while it starts up.
  std::int64_t sendingRateBps() const;
  static constexpr std::int64_t kRampStartBps = 1'000'000;
  const BandwidthBounds& bounds() const { return bounds_; }
  bool hasFeedback() const { return lastUpdateAt_.has_value(); }

 private:
  // Shared by both inputs: `congested` says a queue is building.
  void update(std::chrono::nanoseconds at, double lossShare, bool congested, std::optional<double> receivedBps,
              std::optional<double> sentBps);
  void clamp();
  void startRamp();
  // While ramping: `congested` ends it, a sender using the ramp's rate raises it.
  void advanceRamp(std::chrono::nanoseconds at, bool congested, std::optional<double> receivedBps,
                   std::optional<double> sentBps);

  BandwidthBounds bounds_;
  double estimateBps_;
  std::optional<std::chrono::nanoseconds> lastUpdateAt_;
  std::optional<std::chrono::nanoseconds> lastDecreaseAt_;
  std::optional<std::chrono::nanoseconds> lastTransportFeedbackAt_;
  double smoothedDeltaOfDeltaNs_ = 0;
  int overuseCount_ = 0;
  std::optional<double> minRoundTripMs_;
  std::optional<double> rampBps_;
  std::optional<std::chrono::nanoseconds> rampAt_;
};

}  // namespace tessaran
