// session_stats.h: the answer of `GET /v1/sessions/{id}/stats`, a snapshot
// of one streaming session split into its capture half and its connection
// half, plus the arithmetic that turns a sliding window of captured frames
// into the capture half's measured fields.
//
// Mind the units: capture bitrates are whole kilobits per second
// (`estimatedBitrateKbps`) or whole bits per second (`maxBitrateBps`), the
// available outgoing bitrate is a real number of kilobits per second.
// Values and pure functions only; copy them freely between threads.
//
//   auto window = measureCaptureWindow(2.0, 50, 1'000'000, 30);  // fps 25, 4000 kbps, 10 dropped
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_fwd.h"

namespace tessaran {

struct SessionCaptureStats {
  // Delivered frames per second over the producer's sampling window.
  double fps = 0;
  std::int64_t targetFps = 0;
  std::int64_t estimatedBitrateKbps = 0;
  // Frames missing in the window against `targetFps`; never negative.
  std::int64_t droppedFrames = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  // "iosurface", "window", "window-polling", "simctl-screenshot" or "unavailable".
  std::string captureMode;
  std::optional<bool> pureCaptureAvailable;
  std::optional<std::string> captureError;
  std::optional<std::int64_t> maxDimension;
  std::optional<std::int64_t> maxBitrateBps;
  // "disabled", "balanced", "maintainFramerate" or "maintainResolution".
  std::optional<std::string> degradationPreference;
  std::optional<std::int64_t> captureBufferDepth;

  bool operator==(const SessionCaptureStats&) const = default;
  static SessionCaptureStats decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SessionConnectionStats {
  // "new" until the peer connection reports a state.
  std::string peerConnectionState;
  std::optional<std::string> dataChannelState;
  // The rest come from the peer connection's latest statistics and are all
  // absent until there are some.
  std::optional<double> roundTripTimeMs;
  std::optional<std::int64_t> packetsLost;
  std::optional<std::int64_t> packetsReceived;
  // 0 to 100; see packetLossPercent().
  std::optional<double> packetLossPercent;
  std::optional<double> jitterMs;
  std::optional<double> availableOutgoingBitrateKbps;

  bool operator==(const SessionConnectionStats&) const = default;
  static SessionConnectionStats decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SessionStatsResponse {
  std::string sessionId;
  std::string udid;
  // When the snapshot was taken.
  Date timestamp;
  SessionCaptureStats capture;
  SessionConnectionStats connection;

  bool operator==(const SessionStatsResponse&) const = default;
  static SessionStatsResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// The measured capture fields of one sliding window of `windowSeconds`
// holding `frameCount` frames of `byteCount` bytes in total.
struct CaptureWindowMeasures {
  double fps = 0;
  std::int64_t estimatedBitrateKbps = 0;
  std::int64_t droppedFrames = 0;

  bool operator==(const CaptureWindowMeasures&) const = default;
};

// fps = frames / window; kbps = bytes * 8 / 1000 / window, truncated;
// dropped = max(0, round(window * targetFps) - frames), rounding halves away
// from zero. A window that is not positive measures all zeros for the two
// rates.
CaptureWindowMeasures measureCaptureWindow(double windowSeconds, std::int64_t frameCount, std::int64_t byteCount,
                                           std::int64_t targetFps);

// lost / (lost + received) * 100, or nothing when either count is missing or
// nothing was counted: no packets is no loss figure at all, not 0 %.
std::optional<double> packetLossPercent(std::optional<std::int64_t> packetsLost,
                                        std::optional<std::int64_t> packetsReceived);

}  // namespace tessaran
