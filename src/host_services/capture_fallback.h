// capture_fallback.h: which captures replace a simulator's capture that
// stopped delivering frames (SimulatorCapture's watchdog), in the order
// they are tried. A pure function of the owner's backend preference and the
// simulator's window.
//
//   for (auto mode : captureFallbackModes(preference, windowID)) ...   // first that starts wins
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host_services/simulator_capture.h"

namespace tessaran {

// Window polling only when the owner prefers a window backend and the
// simulator has a window to poll; then simctl screenshots, always last.
std::vector<SimulatorCapture::Mode> captureFallbackModes(CaptureBackendPreference preference,
                                                                        std::optional<std::uint32_t> windowID);

}  // namespace tessaran
