/*
 * Turns a host's candidates into the order in which to try them, by awaiting the hooks one after
 * another. The path class comes first because the ranking, the sticky lookup and the race
 * parameters all depend on it. The ranked list `chosen` is then the yardstick: the sticky lookup
 * and the race pick from it, and a pick other than its front is reported as a switch. No state is
 * kept here between calls; what a selection learns leaves through the recording hooks.
 */
#include "client/endpoint_selection.h"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <system_error>

#include "client/client_connection_services.h"
#include "client/connection_telemetry_store.h"
#include "client/domain_error.h"
#include "client/endpoint_path_class_provider.h"
#include "client/endpoint_quality_store.h"
#include "client/endpoint_race.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// Throws the cancellation error when the calling coroutine has been cancelled.
asio::awaitable<void> checkCancellation() {
  // A coroutine that is awaited directly shares its caller's cancellation state, so this helper
  // sees a cancel aimed at attemptCandidates().
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

EndpointRaceParameters raceParameters(EndpointPathClass pathClass) {
  switch (pathClass) {
    case EndpointPathClass::wired: return {2, 100ms};
    case EndpointPathClass::wifi: return {3, 140ms};
    case EndpointPathClass::cellular: return {2, 220ms};
    case EndpointPathClass::tailnet: return {3, 120ms};
    case EndpointPathClass::unknown: return {3, 160ms};
  }
  // Reached only by a value outside the named enumerators, which then races like `unknown`.
  return {3, 160ms};
}

std::vector<HostEndpointCandidate> preferTailnet(std::vector<HostEndpointCandidate> candidates,
                                                 EndpointPathClass pathClass) {
  if (pathClass != EndpointPathClass::cellular && pathClass != EndpointPathClass::tailnet) return candidates;
  const bool anyTailnet = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.isTailnet; });
  const bool anyOther = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return !c.isTailnet; });
  // With LAN candidates A and C and tailnet candidates B and D, the list A, B, C, D becomes B, D,
  // A, C. The stable partition matters because this order is what is left if the ranking hook
  // returns nothing.
  if (anyTailnet && anyOther) {
    std::stable_partition(candidates.begin(), candidates.end(), [](const auto& c) { return c.isTailnet; });
  }
  return candidates;
}

asio::awaitable<EndpointSelection> attemptCandidates(HostRef host, HostEndpointSelector selector,
                                                     EndpointSelectionHooks hooks) {
  const std::string hostID = host.id;
  auto candidates = selector.orderedCandidates();
  co_await checkCancellation();
  // Checked before the first hook runs, so a host without candidates leaves no trace in the
  // stores. A caller already cancelled gets operation_aborted instead, as that check comes first.
  if (candidates.empty()) throw urlError(URLErrorCode::badURL);

  const EndpointPathClass pathClass = co_await hooks.pathClass(candidates);
  co_await checkCancellation();
  auto preferred = preferTailnet(std::move(candidates), pathClass);
  auto chosen = co_await hooks.rank(preferred, hostID, pathClass);
  // An empty ranking falls back to the unranked list, so `chosen` has at least one element from
  // here on; the chosen.front() calls below rely on that. `preferred` went to the hook as a copy
  // and is still whole.
  if (chosen.empty()) chosen = std::move(preferred);
  co_await checkCancellation();
  const bool recent = co_await hooks.pathChangedRecently(kPathChangeHorizon);
  co_await checkCancellation();
  const auto maxAge = stickyWindow(chosen, recent);
  const auto sticky = co_await hooks.stickyCandidate(chosen, hostID, pathClass, maxAge);
  co_await checkCancellation();

  std::optional<HostEndpointCandidate> selected;
  if (sticky) {
    selected = sticky;
    co_await checkCancellation();
    // GCC12-COAWAIT: the optional key built inside the co_await would be a
    // temporary of its full expression, destroyed twice.
    std::optional<std::string> stickyKey = sticky->key;
    // The count of 0 goes with a selection that ran no probes.
    co_await hooks.recordRaceTelemetry(hostID, std::move(stickyKey), 0);
  } else {
    const auto parameters = raceParameters(pathClass);
    // One candidate on wifi gives min(1, 3) = 1 and five give 3.
    const auto limit = std::min<std::int64_t>(static_cast<std::int64_t>(chosen.size()), parameters.limit);
    auto result = co_await hooks.race(selector, chosen, hostID, pathClass, limit, parameters.stagger);
    // A cancelled race returns what it has instead of throwing. This check throws in its place, so
    // that partial observations are not recorded.
    co_await checkCancellation();
    // Counted before the next call moves the observations away.
    const auto observationCount = static_cast<std::int64_t>(result.observations.size());
    co_await hooks.recordRace(std::move(result.observations), hostID, pathClass);
    co_await checkCancellation();
    selected = result.winner;
    // GCC12-COAWAIT: a conditional expression choosing the key inside the
    // co_await would have its temporaries destroyed twice.
    std::optional<std::string> winnerKey;
    // A race without a winner is still recorded, with no key.
    if (selected) winnerKey = selected->key;
    co_await hooks.recordRaceTelemetry(hostID, std::move(winnerKey), observationCount);
  }

  co_await checkCancellation();
  // Compared with the ranked front, not with the selector's first candidate: a ranking A, B, C won
  // by B is reported as a switch from A to B, and a win by A is not reported.
  if (selected && selected->key != chosen.front().key) {
    co_await checkCancellation();
    // GCC12-COAWAIT: the chosen reason and the phase text are locals; a
    // conditional expression or a string temporary inside the co_await would
    // be destroyed twice.
    const std::string reason(sticky ? kStickyPreferenceReason : kRaceWinnerReason);
    std::string phase(kEndpointSelectionPhase);
    co_await hooks.recordEndpointSwitch(hostID, std::move(phase), chosen.front().key, selected->key, reason);
    co_await checkCancellation();
  }

  // No winner is not an error: the caller still gets the ranked order to try.
  if (!selected) co_return EndpointSelection{hostID, pathClass, std::move(chosen)};
  std::vector<HostEndpointCandidate> ordered;
  ordered.reserve(chosen.size());
  ordered.push_back(*selected);
  // A, B, C with B selected becomes B, A, C. The comparison is by key, so further entries with the
  // selected key are dropped too. `selected` is a copy, which moving the others out of `chosen`
  // does not touch.
  for (auto& candidate : chosen) {
    if (candidate.key != selected->key) ordered.push_back(std::move(candidate));
  }
  co_return EndpointSelection{hostID, pathClass, std::move(ordered)};
}

EndpointSelectionHooks EndpointSelectionHooks::live(const ClientConnectionServices& services) {
  // Copied out of `services`, so the lambdas below hold their own handles instead of a reference
  // to the struct.
  auto paths = services.pathClasses;
  auto quality = services.quality;
  auto telemetry = services.telemetry;
  return EndpointSelectionHooks{
      .pathClass = [paths](std::vector<HostEndpointCandidate> candidates) { return paths->pathClass(std::move(candidates)); },
      .pathChangedRecently = [paths](std::chrono::nanoseconds window) { return paths->pathChangedRecently(window); },
      .rank =
          [quality](std::vector<HostEndpointCandidate> candidates, std::string hostID, EndpointPathClass pathClass) {
            return quality->rankCandidates(std::move(candidates), std::move(hostID), pathClass);
          },
      .stickyCandidate =
          [quality](std::vector<HostEndpointCandidate> candidates, std::string hostID, EndpointPathClass pathClass,
                    std::chrono::nanoseconds maxAge) {
            return quality->stickyCandidate(std::move(candidates), std::move(hostID), pathClass, maxAge);
          },
      .race =
          [](HostEndpointSelector selector, std::vector<HostEndpointCandidate> candidates, std::string hostID,
             EndpointPathClass pathClass, std::int64_t limit, std::chrono::nanoseconds stagger) {
            // The arguments stop at the stagger, so the clock, probe and sleeper are the defaults
            // of raceEndpoints().
            return raceEndpoints(std::move(selector), std::move(candidates),
                                 EndpointRaceScope{std::move(hostID), pathClass}, limit, stagger);
          },
      .recordRace =
          [quality](std::vector<EndpointProbeObservation> observations, std::string hostID, EndpointPathClass pathClass) {
            return quality->recordRace(std::move(observations), std::move(hostID), pathClass);
          },
      .recordRaceTelemetry = [telemetry](std::string, std::optional<std::string> winnerKey,
                                         std::int64_t) { return telemetry->recordRace(std::move(winnerKey)); },
      // The same entry point the client API reports its own switches through.
      .recordEndpointSwitch = EndpointOutcomeReporting::live(services).endpointSwitch,
  };
}

}  // namespace tessaran
