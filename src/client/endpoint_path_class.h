// endpoint_path_class.h: the network path classes under which the client
// files everything it learns about an endpoint, what an endpoint race
// reports, and the time budgets that follow from path class and candidate.
//
// An endpoint that answers in milliseconds over wired Ethernet may be slow or
// unreachable over cellular, while a tailnet endpoint behaves alike
// everywhere; so statistics, hot preferences, races and time budgets are all
// kept per path class. The raw texts are also the form stored in
// endpoint-quality-v1.json.
//
// Pure values and functions; use them from any thread.
//
//   attemptTimeout(candidate, EndpointPathClass::wifi, 1)   // 800 ms ± 10 % jitter, within 300...1500 ms
//   stickyWindow(candidates, /*pathChangedRecently=*/false)  // 4 s for a tailnet/LAN mix, else 15 s
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/raw_enum.h"
#include "client/host_endpoint_selector.h"

namespace tessaran {

enum class EndpointPathClass {
  wired,     // the system path is satisfied over wired Ethernet
  wifi,      // ... over Wi-Fi (and no wired Ethernet)
  cellular,  // ... over cellular (and neither of the above)
  tailnet,   // every candidate being tried is a tailnet candidate; never from the system path
  unknown,   // path not satisfied, another interface type, or nothing seen yet
};

template <>
struct RawEnumTable<EndpointPathClass> {
  static constexpr std::array entries{
      RawCase{EndpointPathClass::wired, "wired"},       RawCase{EndpointPathClass::wifi, "wifi"},
      RawCase{EndpointPathClass::cellular, "cellular"}, RawCase{EndpointPathClass::tailnet, "tailnet"},
      RawCase{EndpointPathClass::unknown, "unknown"},
  };
};

// The outcome of one probe of one candidate in an endpoint race.
struct EndpointProbeObservation {
  std::string key;  // the probed candidate's key
  bool succeeded = false;
  double latencyMs = 0;  // success or failure
  bool timedOut = false;  // a failed probe that failed by time-out

  bool operator==(const EndpointProbeObservation&) const = default;
};

struct EndpointRaceResult {
  // The candidate whose probe succeeded first.
  std::optional<HostEndpointCandidate> winner;
  // Every probe that finished, in the order the results arrived.
  std::vector<EndpointProbeObservation> observations;

  bool operator==(const EndpointRaceResult&) const = default;
};

// A deterministic offset in [-0.10, 0.10], in steps of 0.01, that spreads
// the time budgets of different endpoints (FNV-1a of the key's bytes, mod 21).
double endpointJitter(std::string_view key);

// The time-out of one probe in a race: 400 ms wired, 1200 ms cellular or for
// any tailnet candidate, 700 ms otherwise; 100 ms more per earlier probe (at
// most 300); times (1 + jitter), rounded, clamped to 300...1500 ms. A
// negative position counts as 0.
std::chrono::milliseconds attemptTimeout(const HostEndpointCandidate& candidate, EndpointPathClass pathClass,
                                         std::int64_t position);

// The largest age of a last success that still allows a sticky choice: zero
// right after a path change; 4 s when tailnet and other candidates are mixed;
// 15 s otherwise (also for an empty list).
std::chrono::milliseconds stickyWindow(const std::vector<HostEndpointCandidate>& candidates, bool pathChangedRecently);

}  // namespace tessaran
