#include "client/endpoint_race.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <utility>

namespace tessaran {
namespace {

using Finished = std::optional<std::pair<HostEndpointCandidate, EndpointProbeObservation>>;

bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One probe, timed by the race's clock. A probe that throws after all
// counts as a failed one.
asio::awaitable<EndpointProbeObservation> probeOnce(HostEndpointCandidate candidate, EndpointPathClass pathClass,
                                                    std::int64_t position, WallNow now, EndpointProbe probe) {
  const Date start = now();
  EndpointProbeResult result;
  try {
    result = co_await probe(candidate, attemptTimeout(candidate, pathClass, position));
  } catch (...) {
    result = EndpointProbeResult::failure(DomainError::from(std::current_exception()));
  }
  const double elapsedMs = std::chrono::duration<double, std::milli>(now() - start).count();
  co_return EndpointProbeObservation{
      .key = candidate.key,
      .succeeded = result.succeeded(),
      .latencyMs = elapsedMs < 0 ? 0 : elapsedMs,
      .timedOut = !result.succeeded() && isTimeoutError(*result.error),
  };
}

// A raced candidate: waits out its stagger, then probes unless called off.
asio::awaitable<Finished> racedProbe(HostEndpointCandidate candidate, std::int64_t position,
                                     std::chrono::milliseconds delay, EndpointPathClass pathClass, WallNow now,
                                     EndpointProbe probe, SleepFunction sleep, std::shared_ptr<bool> started) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (position > 0) {
    try {
      co_await sleep(delay);
    } catch (...) {
      co_return std::nullopt;  // a sleeper that throws when called off
    }
  }
  if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
  // From here the probe is not called off any more: it finishes and counts.
  *started = true;
  auto observation = co_await probeOnce(candidate, pathClass, position, std::move(now), std::move(probe));
  co_return std::make_pair(std::move(candidate), std::move(observation));
}

// Runs on its own strand, with every raced probe on it too, so that the
// cancellation signals are only ever touched there.
asio::awaitable<EndpointRaceResult> runRace(std::vector<HostEndpointCandidate> candidates, EndpointPathClass pathClass,
                                            std::int64_t limit, std::chrono::nanoseconds stagger, WallNow now,
                                            EndpointProbe probe, SleepFunction sleep) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  const auto state = co_await asio::this_coro::cancellation_state;
  EndpointRaceResult result;

  const std::size_t raced = limit < 1 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(limit), candidates.size());
  const double staggerMs = std::round(std::chrono::duration<double, std::milli>(stagger).count());
  const auto step = std::chrono::milliseconds(static_cast<std::int64_t>(staggerMs < 0 ? 0 : staggerMs));

  using Channel = asio::experimental::channel<void(std::error_code, std::size_t, Finished)>;
  Channel finished(executor, raced);
  std::vector<asio::cancellation_signal> signals(raced);
  std::vector<bool> running(raced, true);
  std::vector<std::shared_ptr<bool>> started;
  for (std::size_t i = 0; i < raced; ++i) started.push_back(std::make_shared<bool>(false));
  // Only probes still waiting for their start are called off: one already
  // running would be cut short and count as a failure of a healthy endpoint.
  auto callOffWaiting = [&] {
    for (std::size_t i = 0; i < raced; ++i) {
      if (running[i] && !*started[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  };

  for (std::size_t i = 0; i < raced; ++i) {
    const auto position = static_cast<std::int64_t>(i);
    // The race waits for every probe below before it returns, so `finished`
    // outlives their handlers.
    asio::co_spawn(executor, racedProbe(candidates[i], position, step * position, pathClass, now, probe, sleep, started[i]),
                   asio::bind_cancellation_slot(signals[i].slot(), [&finished, i](std::exception_ptr, Finished item) {
                     finished.try_send(std::error_code(), i, std::move(item));
                   }));
  }

  bool calledOff = false;
  for (std::size_t remaining = raced; remaining > 0;) {
    auto [error, index, item] = co_await finished.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) {
      --remaining;
      running[index] = false;
      if (item) {
        result.observations.push_back(item->second);
        if (item->second.succeeded && !result.winner) {
          result.winner = item->first;
          callOffWaiting();
        }
      }
    }
    // The caller's cancellation calls off whatever still waits to start.
    if (!calledOff && (error || isCancelled(state))) {
      calledOff = true;
      callOffWaiting();
    }
  }
  if (calledOff || isCancelled(state) || result.winner) co_return result;

  for (std::size_t k = raced; k < candidates.size(); ++k) {
    if (isCancelled(state)) break;
    auto observation = co_await probeOnce(candidates[k], pathClass, static_cast<std::int64_t>(k), now, probe);
    const bool succeeded = observation.succeeded;
    result.observations.push_back(std::move(observation));
    if (succeeded) {
      result.winner = candidates[k];
      break;
    }
  }
  co_return result;
}

}  // namespace

asio::awaitable<EndpointRaceResult> raceEndpoints(HostEndpointSelector selector,
                                                  std::vector<HostEndpointCandidate> candidates,
                                                  std::optional<EndpointRaceScope> scope, std::int64_t limit,
                                                  std::chrono::nanoseconds stagger, WallNow now, EndpointProbe probe,
                                                  SleepFunction sleep) {
  if (candidates.empty()) candidates = selector.orderedCandidates();
  if (candidates.empty()) co_return EndpointRaceResult{};
  // Only the path class plays a part (through the probes' time-outs).
  const EndpointPathClass pathClass = scope ? scope->pathClass : EndpointPathClass::unknown;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      runRace(std::move(candidates), pathClass, limit, stagger, std::move(now), std::move(probe), std::move(sleep)),
      asio::use_awaitable);
}

}  // namespace tessaran
