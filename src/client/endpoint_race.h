// endpoint_race.h: which of a host's leading endpoints answers first.
//
// The first `limit` candidates (at least one) are probed concurrently, each
// starting one stagger after the one before (0, 140, 280 ms for a stagger of
// 0.14 s), so a fast first candidate wins before the others are tried while
// a dead one costs only one stagger. The first probe to succeed wins and the
// others are called off: those still waiting for their start end without an
// observation; a probe already running finishes and still adds its
// observation (even a late success, which does not change the winner). Only
// when none of them succeeds are the remaining candidates probed, one at a
// time. Each probe gets attemptTimeout() for its position and the scope's
// path class.
//
// The race never fails. It reports the winner and one observation per probe
// that finished, in the order they finished. When the calling coroutine is
// cancelled, the raced probes are called off the same way and the race
// returns what it has, without the one-at-a-time phase.
//
// Probes, the clock and the sleeper may be called from several probes at once.
//
//   auto result = co_await raceEndpoints(selector, ranked, EndpointRaceScope{host.id, pathClass}, 3, 140ms);
//   if (result.winner) use(*result.winner);
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/deadline.h"
#include "base/clock/clock.h"
#include "client/endpoint_path_class.h"
#include "client/host_endpoint_preflight.h"
#include "client/host_endpoint_selector.h"

namespace tessaran {

struct EndpointRaceScope {
  std::string hostID;
  EndpointPathClass pathClass = EndpointPathClass::unknown;
};

// `candidates` empty: the selector's orderedCandidates(). `scope` absent:
// the selector's host id and `unknown`; only the path class matters here.
asio::awaitable<EndpointRaceResult> raceEndpoints(HostEndpointSelector selector,
                                                  std::vector<HostEndpointCandidate> candidates,
                                                  std::optional<EndpointRaceScope> scope, std::int64_t limit,
                                                  std::chrono::nanoseconds stagger,
                                                  WallNow now = std::chrono::system_clock::now,
                                                  EndpointProbe probe = HostEndpointPreflight::defaultProbe(),
                                                  SleepFunction sleep = steadySleep());

}  // namespace tessaran
