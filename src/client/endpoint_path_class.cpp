/*
 * Turns a candidate, its position and the path class into a probe time-out, without keeping state.
 * The key is hashed to a repeatable offset that scales the base time plus a surcharge for
 * position. The sticky window is worked out separately, from the mix of candidates and a recent
 * path change.
 */
#include "client/endpoint_path_class.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessaran {

double endpointJitter(std::string_view key) {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a offset basis
  for (const char byte : key) {
    // The cast stops bytes from 0x80 up being sign-extended where char is signed, which would
    // change the hash.
    hash ^= static_cast<std::uint8_t>(byte);
    hash *= 1099511628211ULL;  // FNV prime; unsigned arithmetic wraps modulo 2^64
  }
  // Made signed before 10 is taken off: remainder 0 gives -0.10, 10 gives 0 and 20 gives 0.10.
  const auto remainder = static_cast<std::int64_t>(hash % 21);
  return static_cast<double>(remainder - 10) / 100.0;
}

std::chrono::milliseconds attemptTimeout(const HostEndpointCandidate& candidate, EndpointPathClass pathClass,
                                         std::int64_t position) {
  double base = 700;
  switch (pathClass) {
    case EndpointPathClass::wired: base = 400; break;
    case EndpointPathClass::wifi: base = 700; break;
    case EndpointPathClass::cellular: base = 1200; break;
    case EndpointPathClass::tailnet: base = 1200; break;
    case EndpointPathClass::unknown: base = 700; break;
  }
  if (candidate.isTailnet) base = 1200;
  const double extra = static_cast<double>(std::min<std::int64_t>(std::max<std::int64_t>(position, 0), 3) * 100);
  // std::round takes halves away from zero.
  const double scaled = std::round((1 + endpointJitter(candidate.key)) * (base + extra));
  // With jitter 0.10, Wi-Fi at position 1 gives 1.1 * 800 = 880 ms; a tailnet candidate at
  // position 3 gives 1650, cut to 1500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(scaled, 300.0, 1500.0)));
}

std::chrono::milliseconds stickyWindow(const std::vector<HostEndpointCandidate>& candidates, bool pathChangedRecently) {
  using namespace std::chrono_literals;
  if (pathChangedRecently) return 0ms;
  const bool anyTailnet = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.isTailnet; });
  const bool anyOther = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return !c.isTailnet; });
  return anyTailnet && anyOther ? 4000ms : 15000ms;
}

}  // namespace tessaran
