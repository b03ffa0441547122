// host_webrtc_session_manager_types.h: the values the HTTP server hands the
// streaming session manager and gets back from it: what a viewer asked for
// (StreamConfiguration), the capture backend the host prefers, and the error
// a capture start fails with.
//
// Plain values; copy them between threads freely.
//
//   StreamConfiguration configuration{.fps = 60, .maxBitrateBps = 8'000'000};
//   auto capped = effectiveConfiguration(configuration, 3);   // 30 fps, 1080, 3.5 Mbit/s
//   auto preference = captureBackendPreference(environment); // TESSARAN_CAPTURE_BACKEND
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"

#include "base/raw_enum.h"
#include "models/session_messages.h"
#include "webrtc/webrtc_types.h"

namespace tessaran {

// The capture backend the host's environment asks for, fixed for the process.
enum class CaptureBackendPreference { automatic, iosurface, window, windowPolling, simctlScreenshot };
template <>
struct RawEnumTable<CaptureBackendPreference> {
  static constexpr std::array entries{
      RawCase{CaptureBackendPreference::automatic, "automatic"},
      RawCase{CaptureBackendPreference::iosurface, "iosurface"},
      RawCase{CaptureBackendPreference::window, "window"},
      RawCase{CaptureBackendPreference::windowPolling, "window-polling"},
      RawCase{CaptureBackendPreference::simctlScreenshot, "simctl-screenshot"},
  };
};

// How far a session adapts: balanced follows the network and the viewer
// count, qualityFirst keeps what was asked for.
enum class AdaptivePolicy { balanced, qualityFirst };
template <>
struct RawEnumTable<AdaptivePolicy> {
  static constexpr std::array entries{
      RawCase{AdaptivePolicy::balanced, "balanced"},
      RawCase{AdaptivePolicy::qualityFirst, "qualityFirst"},
  };
};

// What a viewer asked for, after the quality preset.
struct StreamConfiguration {
  std::int64_t fps = 30;
  std::optional<std::int64_t> maxDimension;   // pixels of the longer side; absent: unbounded
  std::optional<std::int64_t> maxBitrateBps;  // absent: no cap
  std::vector<SessionICEServer> iceServers;
  WebRTCDegradationPreference degradationPreference = WebRTCDegradationPreference::balanced;
  std::int64_t captureBufferDepth = 3;
  AdaptivePolicy adaptivePolicy = AdaptivePolicy::balanced;
  std::optional<double> contentAspectRatio;  // width / height of the simulator screen

  bool operator==(const StreamConfiguration&) const = default;
};

// The configuration capped for the number of viewers: from 2 viewers on, with
// the balanced policy, frame rate, size and bitrate are lowered (never raised).
StreamConfiguration effectiveConfiguration(StreamConfiguration configuration, std::int64_t viewerCount);

// TESSARAN_CAPTURE_BACKEND through the alias table; absent or unknown: automatic.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
CaptureBackendPreference captureBackendPreference(const EnvironmentLookup& environment);
// The process environment, as set before any thread started.
std::optional<std::string> processEnvironment(std::string_view name);

enum class CaptureErrorCase { pureCaptureFailed, pureCaptureUnavailable };

// No capture could be started. what() says so: "pure capture failed: " and
// the carried message, or "pure capture unavailable on host". The carried
// message alone is read through message(); captureErrorText() formats the
// same texts, sanitised, for sessions and logs.
class CaptureError : public TypedError<CaptureErrorCase> {
 public:
  static CaptureError pureCaptureFailed(std::string message) {
    return CaptureError(CaptureErrorCase::pureCaptureFailed, std::move(message));
  }
  static CaptureError pureCaptureUnavailable() { return CaptureError(CaptureErrorCase::pureCaptureUnavailable, {}); }

  const std::string& message() const { return message_; }
  bool operator==(const CaptureError& other) const {
    return errorCase() == other.errorCase() && message_ == other.message_;
  }

 private:
  CaptureError(Case errorCase, std::string message);
  std::string message_;
};

// A creation whose session the same client's newer creation ended before it
// opened. No failure of the stream: the session was replaced at once, as it
// would have been a moment after opening, and its id is forgotten.
class SessionReplaced : public std::runtime_error {
 public:
  SessionReplaced() : std::runtime_error("the session was replaced by a newer one of its client") {}
};

}  // namespace tessaran
