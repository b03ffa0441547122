// capture_fallback.h: which captures replace a simulator's capture that
// stopped delivering frames (the session manager's watchdog), in the order
// they are tried. A pure function of the owner's backend preference and the
// simulator's window.
//
//   for (auto mode : captureFallbackModes(preference, windowID)) ...   // first that starts wins
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host_services/host_webrtc_session_manager.h"

namespace tessaran {

// Window polling only when the owner prefers a window backend and the
// simulator has a window to poll; then simctl screenshots, always last.
std::vector<HostWebRTCSessionManager::CaptureMode> captureFallbackModes(CaptureBackendPreference preference,
                                                                        std::optional<std::uint32_t> windowID);

}  // namespace tessaran
