// stats_snapshot.h: one peer connection's statistics report, reduced to the
// flat figures the session reads.
//
// RtcStatsReport is what the peer connection layer fills from the framework's
// report: entries by id, each with a type and members that are numbers
// (integer, real or boolean) or texts. The builder keeps no state, never
// fails and takes, for every field, the first visited entry that supplies it.
//
//   WebRTCStatsSnapshot snapshot(report);
//   if (auto rtt = snapshot.roundTripTimeMs) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tessaran {

struct RtcStatsValue {
  // A number as the framework boxes it, or a text.
  std::variant<std::int64_t, double, bool, std::string> value;

  RtcStatsValue(std::int64_t v) : value(v) {}              // NOLINT(google-explicit-constructor)
  RtcStatsValue(int v) : value(std::int64_t{v}) {}         // NOLINT(google-explicit-constructor)
  RtcStatsValue(double v) : value(v) {}                    // NOLINT(google-explicit-constructor)
  RtcStatsValue(bool v) : value(v) {}                      // NOLINT(google-explicit-constructor)
  RtcStatsValue(std::string v) : value(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  RtcStatsValue(const char* v) : value(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const RtcStatsValue&) const = default;
};

struct RtcStats {
  std::string id;
  std::string type;
  std::map<std::string, RtcStatsValue> values;
};

struct RtcStatsReport {
  std::map<std::string, RtcStats> statistics;  // by id
};

// The three member readers (absent when the member cannot be read as asked).
std::optional<double> statDouble(const RtcStatsValue& value);
std::optional<std::int64_t> statInt(const RtcStatsValue& value);
std::optional<std::string> statString(const RtcStatsValue& value);

struct WebRTCStatsSnapshot {
  std::optional<double> roundTripTimeMs;
  std::optional<std::int64_t> packetsLost;
  std::optional<std::int64_t> packetsReceived;
  std::optional<double> jitterMs;
  std::optional<double> availableOutgoingBitrateBps;
  std::optional<double> availableIncomingBitrateBps;
  std::optional<double> inboundFramesPerSecond;
  std::optional<std::int64_t> frameWidth;
  std::optional<std::int64_t> frameHeight;
  std::optional<std::int64_t> framesReceived;
  std::optional<std::int64_t> framesDecoded;
  std::optional<std::int64_t> framesDropped;
  std::optional<std::int64_t> keyFramesDecoded;
  std::optional<std::int64_t> bytesReceived;
  std::optional<double> outboundFramesPerSecond;
  std::optional<std::int64_t> framesEncoded;
  std::optional<std::int64_t> framesSent;
  std::optional<std::int64_t> outboundBytesSent;
  std::optional<std::int64_t> outboundFrameWidth;
  std::optional<std::int64_t> outboundFrameHeight;
  std::optional<std::string> qualityLimitationReason;
  std::optional<std::string> encoderImplementation;
  std::optional<double> totalDecodeTimeSeconds;
  std::optional<double> jitterBufferDelaySeconds;
  std::optional<double> jitterBufferTargetDelaySeconds;
  std::optional<double> jitterBufferMinimumDelaySeconds;
  std::optional<std::int64_t> jitterBufferEmittedCount;
  std::optional<std::string> selectedLocalCandidateType;
  std::optional<std::string> selectedRemoteCandidateType;
  std::optional<std::string> selectedCandidateProtocol;
  std::optional<std::string> selectedLocalCandidateNetworkType;
  // A sending peer's view of loss: the share of packets lost (0...1) in the
  // viewer's latest receiver report on the video stream ("remote-inbound-rtp"
  // fractionLost). A sending peer receives no video, so its packetsLost and
  // packetsReceived come from the same report; a receiving peer's own
  // inbound counts come first.
  std::optional<double> fractionLost;

  WebRTCStatsSnapshot() = default;
  explicit WebRTCStatsSnapshot(const RtcStatsReport& report);

  std::optional<double> averageDecodeTimeMs() const;
  std::optional<double> averageJitterBufferDelayMs() const;
  std::optional<double> averageJitterBufferTargetDelayMs() const;
  std::optional<double> averageJitterBufferMinimumDelayMs() const;

  bool operator==(const WebRTCStatsSnapshot&) const = default;
};

}  // namespace tessaran
