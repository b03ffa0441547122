// endpoint_selection.h: the order in which to try a paired host's endpoints,
// asked before every request and socket connection of the client API.
//
// attemptCandidates() builds the host's candidates, takes the path class,
// moves tailnet candidates forward on cellular and tailnet paths, ranks with
// what the quality store has learned, and then either takes the sticky
// candidate (a recent success on this path) or races the leading candidates
// (2 or 3 of them, 0.10 to 0.22 s apart by path class) and records the race.
// The chosen endpoint comes first, the ranked order after it. The result is
// never empty; its host id and path class are what the caller passes back
// with each attempt's outcome (EndpointOutcomeReporting).
//
// Every step that reaches a store or the network goes through
// EndpointSelectionHooks, so tests replace them; live() binds them to the
// shared services. The selection runs in the calling coroutine, one hook at a
// time. A cancelled caller gets Asio's operation_aborted at the next check
// (isCancellationError); hooks already run keep their effect.
//
//   auto selection = co_await attemptCandidates(host, selector, EndpointSelectionHooks::live(services));
//   for (const auto& candidate : selection.candidates) ... // first one first
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/endpoint_path_class.h"
#include "client/host_endpoint_selector.h"

namespace tessaran {

struct ClientConnectionServices;

struct EndpointSelectionHooks {
  std::function<asio::awaitable<EndpointPathClass>(std::vector<HostEndpointCandidate> candidates)> pathClass;
  std::function<asio::awaitable<bool>(std::chrono::nanoseconds window)> pathChangedRecently;
  std::function<asio::awaitable<std::vector<HostEndpointCandidate>>(
      std::vector<HostEndpointCandidate> candidates, std::string hostID, EndpointPathClass pathClass)>
      rank;
  std::function<asio::awaitable<std::optional<HostEndpointCandidate>>(
      std::vector<HostEndpointCandidate> candidates, std::string hostID, EndpointPathClass pathClass,
      std::chrono::nanoseconds maxAge)>
      stickyCandidate;
  std::function<asio::awaitable<EndpointRaceResult>(HostEndpointSelector selector,
                                                    std::vector<HostEndpointCandidate> candidates, std::string hostID,
                                                    EndpointPathClass pathClass, std::int64_t limit,
                                                    std::chrono::nanoseconds stagger)>
      race;
  std::function<asio::awaitable<void>(std::vector<EndpointProbeObservation> observations, std::string hostID,
                                      EndpointPathClass pathClass)>
      recordRace;
  std::function<asio::awaitable<void>(std::string hostID, std::optional<std::string> winnerKey,
                                      std::int64_t candidateCount)>
      recordRaceTelemetry;
  std::function<asio::awaitable<void>(std::string hostID, std::string phase, std::string previousKey,
                                      std::string chosenKey, std::string reason)>
      recordEndpointSwitch;

  // The shared path provider, quality store and telemetry, and the race
  // with the TCP preflight on the system clock.
  static EndpointSelectionHooks live(const ClientConnectionServices& services);
};

struct EndpointSelection {
  std::string hostID;
  EndpointPathClass pathClass = EndpointPathClass::unknown;
  // The endpoint to try first, then the rest in ranked order.
  std::vector<HostEndpointCandidate> candidates;

  bool operator==(const EndpointSelection&) const = default;
};

struct EndpointRaceParameters {
  std::int64_t limit;                  // how many leading candidates race
  std::chrono::milliseconds stagger;   // between the starts of their probes
};

inline constexpr std::string_view kEndpointSelectionPhase = "endpoint_selection";
inline constexpr std::string_view kStickyPreferenceReason = "sticky_preference";
inline constexpr std::string_view kRaceWinnerReason = "race_winner";
inline constexpr std::chrono::seconds kPathChangeHorizon{10};

// wired 2 / 0.10 s, wifi 3 / 0.14 s, cellular 2 / 0.22 s, tailnet 3 / 0.12 s, unknown 3 / 0.16 s.
EndpointRaceParameters raceParameters(EndpointPathClass pathClass);

// On cellular and tailnet paths, a mixed list with its tailnet candidates
// first (each group in its order); any other list unchanged.
std::vector<HostEndpointCandidate> preferTailnet(std::vector<HostEndpointCandidate> candidates,
                                                 EndpointPathClass pathClass);

// Fails with URL error badURL (a DomainError) when the selector yields no
// candidate, and with operation_aborted when the caller is cancelled.
asio::awaitable<EndpointSelection> attemptCandidates(HostRef host, HostEndpointSelector selector,
                                                     EndpointSelectionHooks hooks);

}  // namespace tessaran
