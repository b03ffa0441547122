#include "webrtc/webrtc_types.h"

namespace tessaran {
namespace {

const char* caseName(WebRTCErrorCase errorCase) {
  switch (errorCase) {
    case WebRTCErrorCase::missingConnection:
      return "missingConnection";
    case WebRTCErrorCase::missingDataChannel:
      return "missingDataChannel";
    case WebRTCErrorCase::dataChannelSendFailed:
      return "dataChannelSendFailed";
  }
  return "unknown";
}

}  // namespace

WebRTCError::WebRTCError(Case errorCase) : TypedError(errorCase, caseName(errorCase)) {}

int degradationPreferenceNumber(WebRTCDegradationPreference preference) {
  switch (preference) {
    case WebRTCDegradationPreference::disabled:
      return 0;
    case WebRTCDegradationPreference::maintainFramerate:
      return 1;
    case WebRTCDegradationPreference::maintainResolution:
      return 2;
    case WebRTCDegradationPreference::balanced:
      return 3;
  }
  return 3;
}

}  // namespace tessaran
