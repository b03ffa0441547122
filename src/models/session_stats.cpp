/*
 * Maps the session statistics records to and from JSON and computes the measured figures that go
 * with them. SessionStatsResponse nests the capture and connection records under their own keys.
 * The two arithmetic functions stand apart from the JSON code: decoding and encoding carry the
 * stored numbers as they are and recompute nothing. Both work in floating point, and counts pass
 * through saturatingCount on their way back to integers.
 */
#include "models/session_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

SessionCaptureStats SessionCaptureStats::decode(const json::JsonReader& r) {
  SessionCaptureStats stats;
  stats.fps = r.get<double>("fps");
  stats.targetFps = r.get<std::int64_t>("targetFps");
  stats.estimatedBitrateKbps = r.get<std::int64_t>("estimatedBitrateKbps");
  stats.droppedFrames = r.get<std::int64_t>("droppedFrames");
  stats.width = r.optional<std::int64_t>("width");
  stats.height = r.optional<std::int64_t>("height");
  stats.captureMode = r.get<std::string>("captureMode");
  stats.pureCaptureAvailable = r.optional<bool>("pureCaptureAvailable");
  stats.captureError = r.optional<std::string>("captureError");
  stats.maxDimension = r.optional<std::int64_t>("maxDimension");
  stats.maxBitrateBps = r.optional<std::int64_t>("maxBitrateBps");
  stats.degradationPreference = r.optional<std::string>("degradationPreference");
  stats.captureBufferDepth = r.optional<std::int64_t>("captureBufferDepth");
  return stats;
}

void SessionCaptureStats::encode(json::JsonWriter& w) const {
  w.set("fps", fps);
  w.set("targetFps", targetFps);
  w.set("estimatedBitrateKbps", estimatedBitrateKbps);
  w.set("droppedFrames", droppedFrames);
  w.set("width", width);
  w.set("height", height);
  w.set("captureMode", captureMode);
  w.set("pureCaptureAvailable", pureCaptureAvailable);
  w.set("captureError", captureError);
  w.set("maxDimension", maxDimension);
  w.set("maxBitrateBps", maxBitrateBps);
  w.set("degradationPreference", degradationPreference);
  w.set("captureBufferDepth", captureBufferDepth);
}

SessionConnectionStats SessionConnectionStats::decode(const json::JsonReader& r) {
  SessionConnectionStats stats;
  stats.peerConnectionState = r.get<std::string>("peerConnectionState");
  stats.dataChannelState = r.optional<std::string>("dataChannelState");
  stats.roundTripTimeMs = r.optional<double>("roundTripTimeMs");
  stats.packetsLost = r.optional<std::int64_t>("packetsLost");
  stats.packetsReceived = r.optional<std::int64_t>("packetsReceived");
  stats.packetLossPercent = r.optional<double>("packetLossPercent");
  stats.jitterMs = r.optional<double>("jitterMs");
  stats.availableOutgoingBitrateKbps = r.optional<double>("availableOutgoingBitrateKbps");
  return stats;
}

void SessionConnectionStats::encode(json::JsonWriter& w) const {
  w.set("peerConnectionState", peerConnectionState);
  w.set("dataChannelState", dataChannelState);
  w.set("roundTripTimeMs", roundTripTimeMs);
  w.set("packetsLost", packetsLost);
  w.set("packetsReceived", packetsReceived);
  // Inside this member function the name means the stored field, not the free function of the same
  // name.
  w.set("packetLossPercent", packetLossPercent);
  w.set("jitterMs", jitterMs);
  w.set("availableOutgoingBitrateKbps", availableOutgoingBitrateKbps);
}

SessionStatsResponse SessionStatsResponse::decode(const json::JsonReader& r) {
  SessionStatsResponse response;
  response.sessionId = r.get<std::string>("sessionId");
  response.udid = r.get<std::string>("udid");
  response.timestamp = r.get<Date>("timestamp");
  // The nested records come from objects of their own, so equal key names in the two halves could
  // not collide.
  response.capture = r.get<SessionCaptureStats>("capture");
  response.connection = r.get<SessionConnectionStats>("connection");
  return response;
}

void SessionStatsResponse::encode(json::JsonWriter& w) const {
  w.set("sessionId", sessionId);
  w.set("udid", udid);
  w.set("timestamp", timestamp);
  w.set("capture", capture);
  w.set("connection", connection);
}

namespace {

// Converts a count computed in floating point, saturating instead of
// overflowing on absurd inputs.
std::int64_t saturatingCount(double value) {
  constexpr double upper = 9223372036854775807.0;  // rounds to 2^63
  // Written as a negated test so that not-a-number also lands here, along with zero and negatives.
  if (!(value > 0)) return 0;
  // The limit as a double is 2^63, one more than the largest result, so equality must saturate
  // too. The next double below it is 2^63 - 1024, which the cast can hold.
  if (value >= upper) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

}  // namespace

// For a 0.5 s window with 10 frames, 12,345 bytes and a target of 25, fps is 20, the bitrate is
// 197.52 cut to 197, and the 12.5 expected frames round to 13, which leaves 3 dropped.
CaptureWindowMeasures measureCaptureWindow(double windowSeconds, std::int64_t frameCount, std::int64_t byteCount,
                                           std::int64_t targetFps) {
  CaptureWindowMeasures measures;
  // Guards both divisions; the rates otherwise keep their initial zeros. The dropped count needs
  // no guard, because a zero window expects no frames and a not-a-number window ends as 0 in
  // saturatingCount.
  if (windowSeconds > 0) {
    measures.fps = static_cast<double>(frameCount) / windowSeconds;
    measures.estimatedBitrateKbps =
        saturatingCount(std::trunc(static_cast<double>(byteCount) * 8.0 / 1000.0 / windowSeconds));
  }
  // std::round rounds halves away from zero.
  double expected = std::round(windowSeconds * static_cast<double>(targetFps));
  // More frames than expected give a negative difference, which saturatingCount turns into 0: 65
  // frames against 60 expected count as none dropped.
  measures.droppedFrames = saturatingCount(expected - static_cast<double>(frameCount));
  return measures;
}

std::optional<double> packetLossPercent(std::optional<std::int64_t> packetsLost,
                                        std::optional<std::int64_t> packetsReceived) {
  // No packets received is no reading to take a share of: a count of lost
  // packets (the peer's, say) against it would read as total loss.
  if (!packetsLost || !packetsReceived || *packetsReceived <= 0) return std::nullopt;
  // In floating point, so that huge counters cannot overflow the sum.
  double lost = static_cast<double>(*packetsLost);
  double total = lost + static_cast<double>(*packetsReceived);
  // At least one packet was received by this point, so only a negative lost count can bring the
  // total below 1: -3 lost with 3 received gives 0, which must not become the divisor.
  if (total < 1) return std::nullopt;
  // 5 lost and 95 received give 5 / 100 * 100 = 5.
  return lost / total * 100.0;
}

}  // namespace tessaran
