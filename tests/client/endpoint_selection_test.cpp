/*
 * Checks how attemptCandidates turns a host's endpoints into an ordered candidate list: tailnet
 * preference, ranking, then either a sticky candidate or a race. Most tests pass it the hooks of a
 * SelectionSpy, which answer from fields set beforehand and store their arguments for the
 * assertions. The helpers hostWith and keyOf agree on scheme and port, so a key written in a test
 * matches the candidate built from the host. The last test uses the live hooks against loopback
 * ports, where one selection leaves behind what the next one reads.
 */
#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client_connection_services.h"
#include "client/connection_telemetry_store.h"
#include "client/domain_error.h"
#include "client/endpoint_quality_store.h"
#include "client/endpoint_selection.h"
#include "support/client_test_support.h"
#include "support/endpoint_test_support.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"
#include "support/virtual_time.h"

namespace tessaran {
namespace {

using testing::keysOf;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Scheme = HostEndpoint::Scheme;

// Hooks that record their calls and answer as told.
struct SelectionSpy {
  // The fields down to time are the answers a test sets before it selects; those from ranked on
  // are what the hooks recorded. The defaults mean wifi, no path change, ranking unchanged,
  // nothing sticky and a race that nobody wins.
  EndpointPathClass pathClass = EndpointPathClass::wifi;
  bool pathChanged = false;
  std::function<std::vector<HostEndpointCandidate>(std::vector<HostEndpointCandidate>)> ranking =
      [](std::vector<HostEndpointCandidate> candidates) { return candidates; };
  std::optional<std::string> stickyKey;
  std::optional<std::string> winnerKey;
  std::chrono::milliseconds raceTakes{0};
  // While this is null the race hook answers at once and raceTakes is ignored.
  testing::VirtualTime* time = nullptr;

  std::vector<std::string> ranked;
  // Empty until the sticky hook has been called, so comparing it with a duration also proves that
  // the call took place.
  std::optional<std::chrono::nanoseconds> stickyMaxAge;
  struct Race {
    std::vector<std::string> keys;
    std::int64_t limit;
    std::chrono::nanoseconds stagger;
  };
  std::vector<Race> races;
  std::vector<std::vector<EndpointProbeObservation>> recordedRaces;
  // One pair per telemetry call: the chosen key, if there was one, and the number of observations.
  // A sticky choice is reported here too, with a count of 0.
  std::vector<std::pair<std::optional<std::string>, std::int64_t>> raceTelemetry;
  std::vector<std::vector<std::string>> switches;

  // The hooks capture this and read the fields when they are called, so a test may change an
  // answer after building them. The spy must stay in place and outlive any selection that uses
  // them.
  EndpointSelectionHooks hooks() {
    return EndpointSelectionHooks{
        .pathClass = [this](std::vector<HostEndpointCandidate>) -> asio::awaitable<EndpointPathClass> { co_return pathClass; },
        .pathChangedRecently = [this](std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return pathChanged; },
        .rank = [this](std::vector<HostEndpointCandidate> candidates, std::string,
                       EndpointPathClass) -> asio::awaitable<std::vector<HostEndpointCandidate>> {
          // Stores the order handed to the ranking, before it is applied. This is where a test
          // sees the effect of the tailnet preference, which comes earlier.
          ranked = keysOf(candidates);
          co_return ranking(std::move(candidates));
        },
        .stickyCandidate = [this](std::vector<HostEndpointCandidate> candidates, std::string, EndpointPathClass,
                                  std::chrono::nanoseconds maxAge) -> asio::awaitable<std::optional<HostEndpointCandidate>> {
          // Recorded before the search, so the window is known even when nothing is sticky.
          stickyMaxAge = maxAge;
          for (auto& candidate : candidates) {
            // The answer is taken from the list passed in, so a sticky key that the host does not
            // offer gives no candidate.
            if (stickyKey && candidate.key == *stickyKey) co_return candidate;
          }
          co_return std::nullopt;
        },
        .race = [this](HostEndpointSelector, std::vector<HostEndpointCandidate> candidates, std::string,
                       EndpointPathClass, std::int64_t limit,
                       std::chrono::nanoseconds stagger) -> asio::awaitable<EndpointRaceResult> {
          races.push_back(Race{.keys = keysOf(candidates), .limit = limit, .stagger = stagger});
          if (time != nullptr) {
            // The empty cancellation slot keeps a cancelled race hook running for its full time,
            // after which it still returns a normal result. The selection itself then has to
            // notice the cancel.
            co_await asio::co_spawn(co_await asio::this_coro::executor, time->sleeper()(raceTakes),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
          }
          EndpointRaceResult result;
          // Observes candidates in order and stops at the winner: with the third of four winning
          // there are three observations. limit is recorded but not applied, so without a winner
          // the whole list is observed, even if it is longer than the limit.
          for (auto& candidate : candidates) {
            const bool wins = winnerKey && candidate.key == *winnerKey;
            result.observations.push_back({candidate.key, wins, 10, false});
            if (wins) {
              result.winner = candidate;
              break;
            }
          }
          co_return result;
        },
        .recordRace = [this](std::vector<EndpointProbeObservation> observations, std::string,
                             EndpointPathClass) -> asio::awaitable<void> {
          recordedRaces.push_back(std::move(observations));
          co_return;
        },
        .recordRaceTelemetry = [this](std::string, std::optional<std::string> winner,
                                      std::int64_t count) -> asio::awaitable<void> {
          raceTelemetry.emplace_back(std::move(winner), count);
          co_return;
        },
        .recordEndpointSwitch = [this](std::string hostID, std::string phase, std::string previous, std::string chosen,
                                       std::string reason) -> asio::awaitable<void> {
          // GCC12-COAWAIT: no braced list inside the coroutine (it would be
          // destroyed twice), not even one of pointers to range over.
          std::vector<std::string> call;
          call.push_back(std::move(hostID));
          call.push_back(std::move(phase));
          call.push_back(std::move(previous));
          call.push_back(std::move(chosen));
          call.push_back(std::move(reason));
          switches.push_back(std::move(call));
          co_return;
        },
    };
  }
};

// The endpoints all use https on port 4280, which is the form keyOf writes. mac.local is the
// host's own address and does not turn up among the candidates as long as endpoints are listed.
HostRef hostWith(std::vector<std::string> hosts, std::optional<std::string> lastEndpointKey = std::nullopt) {
  HostRef host{.id = "H", .displayName = "Mac", .host = "mac.local", .port = 4280};
  for (auto& name : hosts) host.endpoints.push_back({std::move(name), 4280, Scheme::https, "fp"});
  host.lastEndpointKey = std::move(lastEndpointKey);
  return host;
}

std::string keyOf(const std::string& host) { return "https://" + host + ":4280"; }

class EndpointSelectionTest : public ::testing::Test {
 protected:
  EndpointSelection select(const HostRef& host) {
    // The selector and the hooks are temporaries; they live until runSync has returned, because it
    // is part of the same expression.
    return testing::runSync(attemptCandidates(host, HostEndpointSelector{host, {.deviceToken = "t"}}, spy.hooks()));
  }
  SelectionSpy spy;
};

TEST_F(EndpointSelectionTest, SingleCandidateIsRacedAlone) {
  spy.winnerKey = keyOf("10.0.0.1");
  const auto selection = select(hostWith({"10.0.0.1"}));
  EXPECT_EQ(selection.hostID, "H");
  EXPECT_EQ(selection.pathClass, EndpointPathClass::wifi);
  EXPECT_THAT(keysOf(selection.candidates), ElementsAre(keyOf("10.0.0.1")));
  ASSERT_EQ(spy.races.size(), 1u);
  // On wifi the limit is otherwise 3, as the race with four candidates shows, so here it is cut to
  // the single candidate.
  EXPECT_EQ(spy.races[0].limit, 1);
  EXPECT_TRUE(spy.switches.empty());
}

TEST_F(EndpointSelectionTest, StickyFirstCandidateNeedsNoRaceAndNoSwitch) {
  spy.stickyKey = keyOf("10.0.0.1");
  const auto selection = select(hostWith({"10.0.0.1", "10.0.0.2"}));
  EXPECT_THAT(keysOf(selection.candidates), ElementsAre(keyOf("10.0.0.1"), keyOf("10.0.0.2")));
  EXPECT_TRUE(spy.races.empty());
  EXPECT_TRUE(spy.recordedRaces.empty());
  // No race ran, yet the sticky choice is reported as the winner, with 0 observations.
  EXPECT_THAT(spy.raceTelemetry, ElementsAre(std::make_pair(std::optional<std::string>(keyOf("10.0.0.1")), 0)));
  EXPECT_TRUE(spy.switches.empty());
}

TEST_F(EndpointSelectionTest, StickyLaterCandidateCountsASwitch) {
  spy.stickyKey = keyOf("10.0.0.2");
  const auto selection = select(hostWith({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // The sticky candidate moves to the front and the others keep their order. A switch is reported
  // because the choice differs from the first ranked candidate, which is named as the previous
  // one.
  EXPECT_THAT(keysOf(selection.candidates), ElementsAre(keyOf("10.0.0.2"), keyOf("10.0.0.1"), keyOf("10.0.0.3")));
  EXPECT_THAT(spy.switches, ElementsAre(std::vector<std::string>{"H", "endpoint_selection", keyOf("10.0.0.1"),
                                                                 keyOf("10.0.0.2"), "sticky_preference"}));
}

TEST_F(EndpointSelectionTest, RaceWinnerGoesFirstAndTheRankedOrderFollows) {
  spy.winnerKey = keyOf("10.0.0.3");
  const auto selection = select(hostWith({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  EXPECT_THAT(keysOf(selection.candidates),
              ElementsAre(keyOf("10.0.0.3"), keyOf("10.0.0.1"), keyOf("10.0.0.2"), keyOf("10.0.0.4")));
  ASSERT_EQ(spy.races.size(), 1u);
  // The fourth candidate stays out of the race but remains in the result, after the raced ones.
  EXPECT_EQ(spy.races[0].limit, 3);
  EXPECT_EQ(spy.races[0].stagger, 140ms);
  ASSERT_EQ(spy.recordedRaces.size(), 1u);
  EXPECT_EQ(spy.recordedRaces[0].size(), 3u);
  EXPECT_THAT(spy.raceTelemetry, ElementsAre(std::make_pair(std::optional<std::string>(keyOf("10.0.0.3")), 3)));
  EXPECT_THAT(spy.switches, ElementsAre(std::vector<std::string>{"H", "endpoint_selection", keyOf("10.0.0.1"),
                                                                 keyOf("10.0.0.3"), "race_winner"}));
}

TEST_F(EndpointSelectionTest, RaceWithoutWinnerKeepsTheRankedOrder) {
  // Reversing makes the ranked order differ from the host's order, so the result shows which of
  // the two is kept when nobody wins.
  spy.ranking = [](std::vector<HostEndpointCandidate> candidates) {
    std::reverse(candidates.begin(), candidates.end());
    return candidates;
  };
  spy.pathClass = EndpointPathClass::wired;
  const auto selection = select(hostWith({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_THAT(keysOf(selection.candidates), ElementsAre(keyOf("10.0.0.3"), keyOf("10.0.0.2"), keyOf("10.0.0.1")));
  EXPECT_EQ(spy.races[0].limit, 2);
  EXPECT_EQ(spy.races[0].stagger, 100ms);
  // The count is 3 although the limit is 2, because the spy's race observes the whole list when it
  // has no winner.
  EXPECT_THAT(spy.raceTelemetry, ElementsAre(std::make_pair(std::optional<std::string>(), 3)));
  EXPECT_TRUE(spy.switches.empty());
}

TEST_F(EndpointSelectionTest, EmptyRankingFallsBackToTheCandidates) {
  // A ranking that returns nothing must not leave the host without candidates; the order from
  // before the ranking is used.
  spy.ranking = [](std::vector<HostEndpointCandidate>) { return std::vector<HostEndpointCandidate>{}; };
  const auto selection = select(hostWith({"10.0.0.1", "10.0.0.2"}));
  EXPECT_THAT(keysOf(selection.candidates), ElementsAre(keyOf("10.0.0.1"), keyOf("10.0.0.2")));
}

TEST_F(EndpointSelectionTest, StickyWindowFollowsPathChangesAndTheCandidateMix) {
  // One LAN address beside a tailnet name is a mixed list and gets the short window of 4 s. In the
  // next call both are tailnet addresses, which gives 15 s. A recent path change then brings the
  // window to 0 s.
  select(hostWith({"10.0.0.1", "mac.tail1.ts.net"}));
  EXPECT_EQ(spy.stickyMaxAge, 4s);
  select(hostWith({"100.100.0.1", "mac.tail1.ts.net"}));
  EXPECT_EQ(spy.stickyMaxAge, 15s);
  spy.pathChanged = true;
  select(hostWith({"10.0.0.1"}));
  EXPECT_EQ(spy.stickyMaxAge, 0s);
}

TEST_F(EndpointSelectionTest, CellularMovesTailnetCandidatesForward) {
  // The last working LAN endpoint leads the selector's order.
  const auto host = hostWith({"10.0.0.1", "100.100.0.2", "10.0.0.3"}, keyOf("10.0.0.1"));
  spy.pathClass = EndpointPathClass::cellular;
  select(host);
  // The tailnet candidate passes the LAN endpoint that worked last, while the two LAN candidates
  // keep their order. On wifi the same host keeps the selector's order.
  EXPECT_THAT(spy.ranked, ElementsAre(keyOf("100.100.0.2"), keyOf("10.0.0.1"), keyOf("10.0.0.3")));
  spy.pathClass = EndpointPathClass::wifi;
  select(host);
  EXPECT_THAT(spy.ranked, ElementsAre(keyOf("10.0.0.1"), keyOf("100.100.0.2"), keyOf("10.0.0.3")));
}

TEST(PreferTailnet, OnlyMixedListsOnCellularOrTailnetPaths) {
  HostEndpointCandidate lan{.key = "lan"};
  HostEndpointCandidate tailnet{.key = "tailnet", .isTailnet = true};
  HostEndpointCandidate lan2{.key = "lan2"};
  // Moving the tailnet candidates forward is stable: lan stays ahead of lan2. An unknown path
  // changes nothing, and neither does a list without a tailnet candidate.
  EXPECT_THAT(keysOf(preferTailnet({lan, tailnet, lan2}, EndpointPathClass::tailnet)), ElementsAre("tailnet", "lan", "lan2"));
  EXPECT_THAT(keysOf(preferTailnet({lan, tailnet, lan2}, EndpointPathClass::unknown)), ElementsAre("lan", "tailnet", "lan2"));
  EXPECT_THAT(keysOf(preferTailnet({lan, lan2}, EndpointPathClass::cellular)), ElementsAre("lan", "lan2"));
}

TEST(RaceParameters, ByPathClass) {
  // Cellular races fewer candidates with wider gaps than an unknown path: 2 at 220 ms against 3 at
  // 160 ms.
  EXPECT_EQ(raceParameters(EndpointPathClass::cellular).limit, 2);
  EXPECT_EQ(raceParameters(EndpointPathClass::cellular).stagger, 220ms);
  EXPECT_EQ(raceParameters(EndpointPathClass::tailnet).stagger, 120ms);
  EXPECT_EQ(raceParameters(EndpointPathClass::unknown).limit, 3);
  EXPECT_EQ(raceParameters(EndpointPathClass::unknown).stagger, 160ms);
}

TEST(EndpointSelectionCancellation, CancelledDuringTheRaceThrowsBeforeRecordingIt) {
  asio::io_context context;
  testing::VirtualTime time(context);
  SelectionSpy spy;
  spy.time = &time;
  // The race hook lasts until 100 ms and the cancel comes at 50 ms, so the cancel lands in the
  // middle of the race. The hook still returns a winner, which must then be neither recorded nor
  // reported.
  spy.raceTakes = 100ms;
  spy.winnerKey = keyOf("10.0.0.2");
  const HostRef host = hostWith({"10.0.0.1", "10.0.0.2"});
  // GCC12-COAWAIT: built outside the coroutine; braced temporaries inside it would be destroyed twice.
  const HostEndpointSelector selector{host, {.deviceToken = "t"}};
  const auto hooks = spy.hooks();
  // Captures by reference, which holds because the locals and the lambda itself outlive the run
  // below.
  auto selection = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto outcome = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, attemptCandidates(host, selector, hooks), asio::experimental::deferred),
                       asio::co_spawn(executor, time.sleeper()(50ms), asio::experimental::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Index 1 is the exception of attemptCandidates, the first operation in the group.
    co_return isCancellationError(std::get<1>(outcome));
  };
  EXPECT_TRUE(time.run(selection()));
  EXPECT_EQ(spy.races.size(), 1u);
  EXPECT_TRUE(spy.recordedRaces.empty());
  EXPECT_TRUE(spy.raceTelemetry.empty());
}

TEST(EndpointSelectionLive, RacesOverLoopbackAndRecordsWhatItLearned) {
  testing::TempFolder folder;
  testing::FakeWallClock clock;
  auto& context = testing::testContext();
  const auto services = ClientConnectionServices::create(context.get_executor(), folder.path(), nullptr, clock.source());
  // Nothing accepts on this socket. The system completes a TCP connect from the listen queue,
  // which is enough for a probe that checks the connection.
  asio::ip::tcp::acceptor open(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t closedPort = 0;
  {
    // Binding to port 0 gets a free port, and leaving the block closes it again, so a connect to
    // that number is refused.
    asio::ip::tcp::acceptor closed(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closedPort = closed.local_endpoint().port();
  }
  HostRef host{.id = "H", .host = "127.0.0.1", .port = 4280};
  // The closed port comes first, so the open one can lead the result only if the selection learned
  // something from the race.
  host.endpoints = {{"127.0.0.1", closedPort, Scheme::http, std::nullopt},
                    {"127.0.0.1", open.local_endpoint().port(), Scheme::http, std::nullopt}};
  const HostEndpointSelector selector{host, {.deviceToken = "t"}};
  const std::string openKey = "http://127.0.0.1:" + std::to_string(open.local_endpoint().port());

  const auto selection = testing::runSync(attemptCandidates(host, selector, EndpointSelectionHooks::live(services)));
  EXPECT_EQ(selection.candidates.front().key, openKey);
  EXPECT_EQ(selection.pathClass, EndpointPathClass::unknown);
  const auto telemetry = testing::runSync(services.telemetry->snapshot());
  EXPECT_EQ(telemetry.raceCount, 1);
  EXPECT_EQ(telemetry.raceWinCount, 1);

  // The winner is now sticky: the next selection runs no race.
  const auto again = testing::runSync(attemptCandidates(host, selector, EndpointSelectionHooks::live(services)));
  EXPECT_EQ(again.candidates.front().key, openKey);
  // The telemetry counter rises to 2 without a second race, because a sticky choice is reported as
  // well. The fake clock has not been moved, so the first win has not aged.
  EXPECT_EQ(testing::runSync(services.telemetry->snapshot()).raceCount, 2);
  EXPECT_TRUE(files::pathExists(folder / "endpoint-quality-v1.json"));

  auto report = EndpointOutcomeReporting::live(services);
  testing::runSync(report.request(true, 12));
  testing::runSync(report.failover());
  // The true passed here is the timeout flag and comes back as timeoutCount 1 in the entry read
  // next. That lookup must use the same host, endpoint key and path class.
  testing::runSync(report.attemptFailure("H", EndpointPathClass::unknown, again.candidates.front(), true, 300.0));
  const auto entry = testing::runSync(
      services.quality->entry({"H", openKey, EndpointPathClass::unknown}));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->timeoutCount, 1);
  const auto counts = testing::runSync(services.telemetry->snapshot());
  EXPECT_EQ(counts.requestSuccessCount, 1);
  EXPECT_EQ(counts.failoverCount, 1);
}

}  // namespace
}  // namespace tessaran
