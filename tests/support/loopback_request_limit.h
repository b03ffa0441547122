// loopback_request_limit.h: how long a client of a tessaran-host on loopback
// waits for one request.
#pragma once

#include <chrono>

namespace tessaran::testing {

// Only a guard against a host that hangs. A sanitized host beside a whole
// suite of such hosts took over 10 s for one request, and six end-to-end
// tests side by side on a busy machine over 8 s for one socket's upgrade.
inline constexpr std::chrono::seconds kLoopbackRequestLimit{30};

}  // namespace tessaran::testing
