// webrtc_types.h: the values the host stream session and the viewer client
// share: their error, the data-channel choice, the degradation preference and
// the ICE candidate as signaling carries it.
//
//   try { session->send(bytes, WebRTCDataChannelReliability::fast); }
//   catch (const WebRTCError& error) { if (error.errorCase() == WebRTCError::Case::missingDataChannel) ... }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/raw_enum.h"
#include "base/typed_error.h"

namespace tessaran {

enum class WebRTCErrorCase { missingConnection, missingDataChannel, dataChannelSendFailed };

// Its cases carry no text of their own: what() is the case's name.
class WebRTCError : public TypedError<WebRTCErrorCase> {
 public:
  explicit WebRTCError(Case errorCase);
  bool operator==(const WebRTCError& other) const { return errorCase() == other.errorCase(); }
};

enum class WebRTCDataChannelReliability { reliable, fast };

enum class WebRTCDegradationPreference { disabled, balanced, maintainFramerate, maintainResolution };

template <>
struct RawEnumTable<WebRTCDegradationPreference> {
  static constexpr std::array entries{
      RawCase{WebRTCDegradationPreference::disabled, "disabled"},
      RawCase{WebRTCDegradationPreference::balanced, "balanced"},
      RawCase{WebRTCDegradationPreference::maintainFramerate, "maintainFramerate"},
      RawCase{WebRTCDegradationPreference::maintainResolution, "maintainResolution"}};
};

// The number the sender parameters take.
int degradationPreferenceNumber(WebRTCDegradationPreference preference);

struct WebRTCIceCandidate {
  std::string sdp;  // the candidate line
  std::int64_t sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;
  bool operator==(const WebRTCIceCandidate&) const = default;
};

// The data-channel labels the viewer opens and the host adopts.
inline constexpr const char* kControlChannelLabel = "control";
inline constexpr const char* kControlFastChannelLabel = "control-fast";
inline constexpr const char* kSignalingV2ChannelLabel = "tessaran.adaptive_v2";

}  // namespace tessaran
