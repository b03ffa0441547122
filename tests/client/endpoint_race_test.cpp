/*
 * Checks when raceEndpoints starts its probes, which one wins and what it reports, in virtual time
 * instead of real waiting. A test fills script with a duration and a result per candidate key,
 * then runs the race with the fixture's clock, sleeper and scripted probe. The probe notes its
 * start in starts, so a test compares start times and timeouts there with the winner and
 * observations in the result. The script must be filled before the run, because a probe looks up
 * its key as it starts.
 */
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "client/endpoint_race.h"
#include "support/endpoint_test_support.h"
#include "support/virtual_time.h"

namespace tessaran {
namespace {

using testing::candidate;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Scheme = HostEndpoint::Scheme;

// takes counts from the probe's own start, not from the start of the race: 50 ms for a probe
// started at 140 ms ends at 190 ms. timesOut has no effect when succeeds is true.
struct Outcome {
  std::chrono::milliseconds takes;
  bool succeeds = false;
  bool timesOut = false;
};

// Written when a probe begins, so a candidate called off while it waits leaves no entry.
struct ProbeStart {
  std::string key;
  std::chrono::milliseconds at;
  std::chrono::milliseconds timeout;
  bool operator==(const ProbeStart&) const = default;
};

class EndpointRaceTest : public ::testing::Test {
 protected:
  // A probe that takes its scripted time in virtual time and cannot be
  // interrupted, like the TCP check.
  EndpointProbe scriptedProbe() {
    return [this](HostEndpointCandidate probed, std::chrono::milliseconds timeout) -> asio::awaitable<EndpointProbeResult> {
      starts.push_back({probed.key, time.elapsed(), timeout});
      // at throws for a key without an entry, where operator[] would insert an outcome that looks
      // like an instant failure.
      const Outcome outcome = script.at(probed.key);
      // The sleep is spawned with an empty cancellation slot, so a cancel sent to this probe does
      // not reach it and the probe lasts its full scripted time.
      co_await asio::co_spawn(co_await asio::this_coro::executor, time.sleeper()(outcome.takes),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      if (outcome.succeeds) co_return EndpointProbeResult::success();
      co_return EndpointProbeResult::failure(outcome.timesOut ? urlError(URLErrorCode::timedOut) : posixError(ECONNREFUSED));
    };
  }

  asio::awaitable<EndpointRaceResult> race(std::vector<HostEndpointCandidate> candidates, std::int64_t limit,
                                           std::chrono::nanoseconds stagger = 140ms,
                                           EndpointPathClass pathClass = EndpointPathClass::wifi) {
    return raceEndpoints(selector, std::move(candidates), EndpointRaceScope{"H", pathClass}, limit, stagger,
                         time.clock(), scriptedProbe(), time.sleeper());
  }

  std::vector<std::string> keysOf(const std::vector<EndpointProbeObservation>& observations) const {
    std::vector<std::string> keys;
    for (const auto& observation : observations) keys.push_back(observation.key);
    return keys;
  }

  asio::io_context context;
  // Built from context, so it must stay declared after it.
  testing::VirtualTime time{context};
  HostEndpointSelector selector{HostRef{.id = "H", .host = "mac.local", .port = 4280}, HostCredentials{.deviceToken = "t"}};
  std::map<std::string, Outcome> script;
  std::vector<ProbeStart> starts;
  const HostEndpointCandidate a = candidate("10.0.0.1");
  const HostEndpointCandidate b = candidate("10.0.0.2");
  const HostEndpointCandidate c = candidate("10.0.0.3");
  const HostEndpointCandidate d = candidate("10.0.0.4");
  // Fixed to wifi, so it fits races that keep the default path class of race.
  std::chrono::milliseconds timeoutOf(const HostEndpointCandidate& probed, std::int64_t position) const {
    return attemptTimeout(probed, EndpointPathClass::wifi, position);
  }
};

TEST_F(EndpointRaceTest, OneCandidateProbesAtOnce) {
  script[a.key] = {30ms, true};
  const auto result = time.run(race({a}, 5));
  EXPECT_EQ(result.winner, a);
  EXPECT_THAT(starts, ElementsAre(ProbeStart{a.key, 0ms, timeoutOf(a, 0)}));
  ASSERT_EQ(result.observations.size(), 1u);
  EXPECT_EQ(result.observations[0], (EndpointProbeObservation{a.key, true, 30, false}));
}

TEST_F(EndpointRaceTest, ProbesStartOneStaggerApart) {
  // At 1000 ms each, no probe has ended when the last one starts at 280 ms. They end at 1000, 1140
  // and 1280 ms, hence the same order in the observations.
  for (const auto& probed : {a, b, c}) script[probed.key] = {1000ms, false};
  const auto result = time.run(race({a, b, c}, 3, 140ms));
  EXPECT_EQ(result.winner, std::nullopt);
  EXPECT_THAT(starts, ElementsAre(ProbeStart{a.key, 0ms, timeoutOf(a, 0)}, ProbeStart{b.key, 140ms, timeoutOf(b, 1)},
                                  ProbeStart{c.key, 280ms, timeoutOf(c, 2)}));
  EXPECT_THAT(keysOf(result.observations), ElementsAre(a.key, b.key, c.key));
}

TEST_F(EndpointRaceTest, EarlyWinnerCallsOffTheWaitingProbes) {
  script[a.key] = {50ms, true};
  // b and c would succeed quickly if started, but a wins at 50 ms, before b's turn at 140 ms. The
  // clock then stands at 50 ms, so their waits are dropped and not slept out.
  script[b.key] = script[c.key] = {10ms, true};
  const auto result = time.run(race({a, b, c}, 3));
  EXPECT_EQ(result.winner, a);
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_THAT(keysOf(result.observations), ElementsAre(a.key));
  EXPECT_EQ(time.elapsed(), 50ms);
}

TEST_F(EndpointRaceTest, FailureThenSuccessAndTheThirdNeverStarts) {
  script[a.key] = {100ms, false};
  script[b.key] = {20ms, true};
  script[c.key] = {10ms, true};
  const auto result = time.run(race({a, b, c}, 3));
  EXPECT_EQ(result.winner, b);
  EXPECT_THAT(keysOf(result.observations), ElementsAre(a.key, b.key));
  EXPECT_FALSE(result.observations[0].succeeded);
  EXPECT_EQ(result.observations[0].latencyMs, 100);
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(EndpointRaceTest, ALateSuccessOfARunningProbeIsOnlyObserved) {
  // a runs from 0 to 300 ms and b from 140 to 190 ms. The race still waits for a, whose success
  // becomes the second observation without replacing the winner.
  script[a.key] = {300ms, true};
  script[b.key] = {50ms, true};  // succeeds at 190 ms
  const auto result = time.run(race({a, b}, 2));
  EXPECT_EQ(result.winner, b);
  EXPECT_THAT(keysOf(result.observations), ElementsAre(b.key, a.key));
  EXPECT_TRUE(result.observations[1].succeeded);
}

TEST_F(EndpointRaceTest, ARunningProbeThatHonoursCancellationIsNotCutShort) {
  // Like a real check: it stops when called off, and then reports the stop as its failure.
  auto probe = [this](HostEndpointCandidate probed, std::chrono::milliseconds) -> asio::awaitable<EndpointProbeResult> {
    starts.push_back({probed.key, time.elapsed(), 0ms});
    co_await time.sleeper()(script.at(probed.key).takes);
    // Asked after the sleep, so a cancel that reached this coroutine turns its success into a
    // failure and shows in the observations.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return EndpointProbeResult::failure(urlError(URLErrorCode::cancelled));
    co_return EndpointProbeResult::success();
  };
  script[a.key] = {300ms, true};
  script[b.key] = {50ms, true};  // wins at 190 ms while a still runs
  script[c.key] = {10ms, true};  // would start at 280 ms: called off
  const auto result = time.run(raceEndpoints(selector, {a, b, c}, EndpointRaceScope{"H", EndpointPathClass::wifi}, 3, 140ms,
                                             time.clock(), probe, time.sleeper()));
  EXPECT_EQ(result.winner, b);
  ASSERT_EQ(result.observations.size(), 2u);
  EXPECT_EQ(result.observations[1].key, a.key);
  EXPECT_TRUE(result.observations[1].succeeded) << "a healthy endpoint must not be recorded as failed";
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(EndpointRaceTest, LimitBelowOneRacesOneAndTheRestGoOneByOne) {
  script[a.key] = {10ms, false};
  script[b.key] = {10ms, false};
  script[c.key] = {10ms, true};
  // A limit of 0 counts as 1: a races alone, then b and c each start the moment the one before
  // fails, at 10 and 20 ms, with no stagger.
  const auto result = time.run(race({a, b, c}, 0));
  EXPECT_EQ(result.winner, c);
  EXPECT_THAT(starts, ElementsAre(ProbeStart{a.key, 0ms, timeoutOf(a, 0)}, ProbeStart{b.key, 10ms, timeoutOf(b, 1)},
                                  ProbeStart{c.key, 20ms, timeoutOf(c, 2)}));
}

TEST_F(EndpointRaceTest, AfterAFailedRaceTheRemainingAreProbedInOrder) {
  // a fails at 100 ms, yet b keeps its turn at 140 ms. b fails at 240 ms, which ends the race of
  // two, so c runs from 240 to 270 ms and d starts at 270 ms. Positions count on across both
  // phases, which gives c and d the timeouts for 2 and 3.
  script[a.key] = script[b.key] = {100ms, false};
  script[c.key] = {30ms, false, true};
  script[d.key] = {30ms, true};
  const auto result = time.run(race({a, b, c, d}, 2));
  EXPECT_EQ(result.winner, d);
  EXPECT_THAT(starts, ElementsAre(ProbeStart{a.key, 0ms, timeoutOf(a, 0)}, ProbeStart{b.key, 140ms, timeoutOf(b, 1)},
                                  ProbeStart{c.key, 240ms, timeoutOf(c, 2)}, ProbeStart{d.key, 270ms, timeoutOf(d, 3)}));
  EXPECT_THAT(keysOf(result.observations), ElementsAre(a.key, b.key, c.key, d.key));
  EXPECT_TRUE(result.observations[2].timedOut);
  EXPECT_FALSE(result.observations[1].timedOut);
}

TEST_F(EndpointRaceTest, LimitAboveTheCountRacesAll) {
  script[a.key] = script[b.key] = {500ms, false};
  const auto result = time.run(race({a, b}, 9, 100ms));
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].at, 100ms);
  EXPECT_EQ(result.observations.size(), 2u);
}

TEST_F(EndpointRaceTest, EmptyListTakesTheSelectorsCandidates) {
  const auto fallback = selector.orderedCandidates();
  ASSERT_EQ(fallback.size(), 1u);
  script[fallback[0].key] = {5ms, true};
  EXPECT_EQ(time.run(race({}, 3)).winner, fallback[0]);
}

TEST_F(EndpointRaceTest, CancelledCallerGetsWhatFinishedWithoutTheSequentialPhase) {
  // The cancel at 200 ms finds a and b running until 500 and 640 ms. c and d are scripted to
  // succeed, so starting either would produce a winner.
  script[a.key] = {500ms, false};
  script[b.key] = {500ms, false};
  script[c.key] = script[d.key] = {10ms, true};
  // GCC12-COAWAIT: a braced list inside the coroutine would be destroyed twice; it is built here.
  const std::vector<HostEndpointCandidate> all{a, b, c, d};
  auto raced = [this, all]() -> asio::awaitable<EndpointRaceResult> {
    auto executor = co_await asio::this_coro::executor;
    // The other branch ends at 200 ms, which cancels the race.
    auto outcome = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, race(all, 3), asio::experimental::deferred),
                       asio::co_spawn(executor, time.sleeper()(200ms), asio::experimental::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    EXPECT_FALSE(std::get<1>(outcome));  // the race itself never fails
    // The group completes after both operations have ended, so the cancelled race has its result
    // ready. Index 0 holds the completion order, 1 the race's exception and 2 its result.
    co_return std::get<2>(std::move(outcome));
  };
  const auto result = time.run(raced());
  // a and b were running and finish; c was waiting for 280 ms; d never comes.
  EXPECT_THAT(keysOf(result.observations), ElementsAre(a.key, b.key));
  EXPECT_EQ(result.winner, std::nullopt);
  EXPECT_EQ(starts.size(), 2u);
}

}  // namespace
}  // namespace tessaran
