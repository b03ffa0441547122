// The socket clients' plumbing without a network: socket URLs, back-off,
// the keep-alive loop, the session pool and the message stream.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>

#include "base/async/task_scope.h"
#include "client/backoff.h"
#include "client/domain_error.h"
#include "client/keep_alive_loop.h"
#include "client/message_stream.h"
#include "client/websocket_session_pool.h"
#include "client/websocket_url.h"
#include "support/virtual_time.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::VirtualTime;

// Returns 0 when the action throws nothing, which the tests tell apart from the expected error
// code. Exceptions other than `DomainError` pass through and fail the test.
std::int64_t urlErrorCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const DomainError& error) {
    return error.code();
  }
  return 0;
}

// --- webSocketURL -----------------------------------------------------------

struct URLCase {
  const char* name;
  HostEndpoint endpoint;
  std::string path;
  std::optional<std::string> expected;  // nothing: badURL
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `URLCase`. Without it, failures would print the parameter as raw bytes.
void PrintTo(const URLCase& item, std::ostream* out) { *out << item.name; }

class WebSocketURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(WebSocketURLTest, BuildsOrRefuses) {
  const auto& item = GetParam();
  if (item.expected) {
    // The text is compared exactly, so an added or missing port, or a change in the host's case,
    // counts as a failure.
    EXPECT_EQ(webSocketURL(item.endpoint, item.path).text(), *item.expected);
  } else {
    EXPECT_EQ(urlErrorCode([&] { webSocketURL(item.endpoint, item.path); }), URLErrorCode::badURL);
  }
}

// The first two endpoints differ only in scheme, which shows that the scheme and not port 443
// decides between `wss` and `ws`. The third has a port other than the default, so an absolute URL
// that leaves out its port means 443 and no longer matches it.
const HostEndpoint kTLS443{"mac.local", 443, HostEndpoint::Scheme::https};
const HostEndpoint kPlain443{"mac.local", 443, HostEndpoint::Scheme::http};
const HostEndpoint kTLS4280{"mac.local", 4280, HostEndpoint::Scheme::https};

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketURLTest,
    ::testing::Values(
        URLCase{"wssWithPortWrittenOut", kTLS443, "/v1/simulators/ABC/command", "wss://mac.local:443/v1/simulators/ABC/command"},
        URLCase{"wsForHttp", kPlain443, "/v1/simulators/ABC/command", "ws://mac.local:443/v1/simulators/ABC/command"},
        URLCase{"absoluteSameOriginDefaultPort", kTLS443, "wss://MAC.local/v1/sessions/s/signal", "wss://MAC.local/v1/sessions/s/signal"},
        URLCase{"absoluteDefaultPortAgainst4280", kTLS4280, "wss://mac.local/v1/sessions/s/signal", std::nullopt},
        URLCase{"otherHost", kTLS443, "wss://evil.example/v1/sessions/s/signal", std::nullopt},
        URLCase{"wsAgainstHttps", kTLS443, "ws://mac.local:443/v1/sessions/s/signal", std::nullopt},
        URLCase{"httpsScheme", kTLS443, "https://mac.local:443/v1/sessions/s/signal", std::nullopt},
        URLCase{"userInfo", kTLS443, "wss://user@mac.local:443/v1/x", std::nullopt},
        URLCase{"fragment", kTLS443, "/v1/x#frag", std::nullopt},
        URLCase{"networkPath", kTLS443, "//evil.example/v1/x", std::nullopt},
        URLCase{"dotDot", kTLS443, "/v1/../admin", std::nullopt},
        URLCase{"backslash", kTLS443, "/v1\\x", std::nullopt},
        URLCase{"portZero", HostEndpoint{"mac.local", 0, HostEndpoint::Scheme::https}, "/v1/x", std::nullopt},
        URLCase{"port65536", HostEndpoint{"mac.local", 65536, HostEndpoint::Scheme::https}, "/v1/x", std::nullopt},
        URLCase{"emptyHost", HostEndpoint{"", 443, HostEndpoint::Scheme::https}, "/v1/x", std::nullopt},
        URLCase{"emptyPathGivesBase", kTLS4280, "  ", "wss://mac.local:4280"},
        URLCase{"ipv6InBrackets", HostEndpoint{"fe80::1", 4280, HostEndpoint::Scheme::https}, "/v1/x", "wss://[fe80::1]:4280/v1/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Backoff ------------------------------------------------------------------

// Uniform values at the bottom (0) and the top (2^53) of the jitter's steps.
Backoff::RandomSource constantStep(std::uint64_t step) {
  return [step] { return step; };
}

double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// The factory is held as a function pointer so that one test body can build two separate
// instances, one for each end of the jitter.
struct BackoffCase {
  const char* name;
  Backoff (*make)(Backoff::RandomSource);
  std::vector<std::pair<double, double>> ranges;  // per attempt, lowest and highest delay
};

void PrintTo(const BackoffCase& item, std::ostream* out) { *out << item.name; }

class BackoffTest : public ::testing::TestWithParam<BackoffCase> {};

// Steps two instances side by side, one drawing the smallest jitter and one the largest.
// `nextDelay` advances the attempt count itself, so each must be called exactly once per round to
// stay level with the table.
TEST_P(BackoffTest, DelaysGrowToTheCapWithinTheJitter) {
  const auto& item = GetParam();
  auto lowest = item.make(constantStep(0));
  auto highest = item.make(constantStep(std::uint64_t{1} << 53));
  for (std::size_t attempt = 0; attempt < item.ranges.size(); ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_NEAR(seconds(lowest.nextDelay()), item.ranges[attempt].first, 1e-6);
    EXPECT_NEAR(seconds(highest.nextDelay()), item.ranges[attempt].second, 1e-6);
  }
  // Set back by the owner: the base again.
  lowest.attempts = 0;
  EXPECT_NEAR(seconds(lowest.nextDelay()), item.ranges[0].first, 1e-6);
}

// The low end doubles per attempt up to a cap, and the jitter is added after capping. Control goes
// 0.5, 1, 2, 4, 8 and stays at 8, with up to 0.25 s on top, so 8.25 is possible. Video is capped
// at 5 with a jitter of a fifth of the delay: 1.6 gives at most 1.92 and 5 gives at most 6.
INSTANTIATE_TEST_SUITE_P(Receivers, BackoffTest,
                         ::testing::Values(BackoffCase{"control",
                                                       Backoff::control,
                                                       {{0.5, 0.75}, {1, 1.25}, {2, 2.25}, {4, 4.25}, {8, 8.25}, {8, 8.25}}},
                                           BackoffCase{"video",
                                                       Backoff::video,
                                                       {{0.2, 0.24}, {0.4, 0.48}, {0.8, 0.96}, {1.6, 1.92}, {3.2, 3.84}, {5, 6}, {5, 6}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackoffDraw, ValuesBeyondTheLastWholeMultipleAreDrawnAgain) {
  // The top of the 64-bit range would bias the draw; the next value decides.
  std::vector<std::uint64_t> values{std::numeric_limits<std::uint64_t>::max(), 0};
  std::size_t index = 0;
  // The source walks through the two prepared values, and a third draw would read past the end of
  // the vector. `index` therefore also counts the draws.
  auto backoff = Backoff::control([&] { return values[index++]; });
  EXPECT_NEAR(seconds(backoff.nextDelay()), 0.5, 1e-9);
  // Two draws prove that the first value was thrown away. Clamping it or reducing it would have
  // used one draw.
  EXPECT_EQ(index, 2u);
}

// Half a second doubled 5000 times is far beyond the range of a double, so the cap has to hold
// without the growth turning into infinity or overflowing a shift.
TEST(BackoffDraw, HugeAttemptCountsStayAtTheCap) {
  auto backoff = Backoff::control(constantStep(0));
  backoff.attempts = 5000;
  EXPECT_NEAR(seconds(backoff.nextDelay()), 8.0, 1e-9);
}

// --- Keep-alive loop ------------------------------------------------------------

struct KeepAliveFixture : ::testing::Test {
  // Must be declared before `time`, which is constructed from it.
  asio::io_context context;
  VirtualTime time{context};
  std::vector<std::string> events;

  std::chrono::milliseconds at() const { return time.elapsed(); }
};

// Each round is a 15 s pause, a ping, and a recovery if the ping threw. Neither callback takes
// virtual time, so both carry the same stamp and the next round comes 15 s later. The third
// recovery cancels the scope that runs the loop, which must end it without another ping.
TEST_F(KeepAliveFixture, FailingPingsRunTheRecoveryOneIntervalApart) {
  auto strand = asio::make_strand(context);
  TaskScope loop(strand);
  int failures = 0;
  auto body = [&]() -> asio::awaitable<void> {
    // Kept as named locals because a coroutine lambda reads its captures through the closure
    // object. The closures therefore have to outlive the loop, and the long sleep at the end of
    // `body` keeps them alive meanwhile.
    std::function<asio::awaitable<void>()> ping = [&]() -> asio::awaitable<void> {
      events.push_back("ping@" + std::to_string(at().count()));
      throw urlError(URLErrorCode::timedOut);
      // Never reached, but it is what makes the lambda a coroutine. Without it the exception would
      // leave the call itself and not the awaited result.
      co_return;
    };
    std::function<asio::awaitable<void>()> recover = [&]() -> asio::awaitable<void> {
      events.push_back("recover@" + std::to_string(at().count()));
      if (++failures == 3) loop.cancel();  // a recovery that cancels its own loop ends it
      co_return;
    };
    co_await asio::dispatch(strand, asio::use_awaitable);
    loop.spawn(runKeepAliveLoop(15s, ping, recover, time.sleeper()));
    auto sleep = time.sleeper();
    // Long enough for pings at 60, 75 and 90 s to be recorded if the cancelled loop were still
    // running.
    co_await sleep(100s);
  };
  time.run(body());
  // An empty scope shows that the loop's task has really finished and is not merely suspended.
  EXPECT_EQ(loop.size(), 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"ping@15000", "recover@15000", "ping@30000", "recover@30000", "ping@45000",
                                              "recover@45000"}));
}

// The ping at 15 s succeeds and the cancel at 20 s falls into the pause that would end at 30 s.
// Sleeping another 60 s gives a surviving loop several chances to ping again.
TEST_F(KeepAliveFixture, CancellingDuringThePauseRunsNeitherPingNorRecovery) {
  auto strand = asio::make_strand(context);
  TaskScope loop(strand);
  auto body = [&]() -> asio::awaitable<void> {
    std::function<asio::awaitable<void>()> ping = [&]() -> asio::awaitable<void> {
      events.push_back("ping");
      co_return;
    };
    std::function<asio::awaitable<void>()> recover = [&]() -> asio::awaitable<void> {
      events.push_back("recover");
      co_return;
    };
    co_await asio::dispatch(strand, asio::use_awaitable);
    loop.spawn(runKeepAliveLoop(15s, ping, recover, time.sleeper()));
    auto sleep = time.sleeper();
    co_await sleep(20s);  // one ping at 15 s
    co_await asio::dispatch(strand, asio::use_awaitable);
    loop.cancel();
    // The interrupted pause must not be taken for a failed ping, which would have added "recover"
    // to the events.
    co_await sleep(60s);
  };
  time.run(body());
  EXPECT_EQ(loop.size(), 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"ping"}));
}

// The scope is cancelled before the throw, so the loop meets the failure when its own task is
// already cancelled. That has to count as the end of the loop; a recovery here would bring back a
// connection that its owner has just given up.
TEST_F(KeepAliveFixture, APingFailingBecauseItsTaskWasCancelledEndsWithoutRecovery) {
  auto strand = asio::make_strand(context);
  TaskScope loop(strand);
  auto body = [&]() -> asio::awaitable<void> {
    std::function<asio::awaitable<void>()> ping = [&]() -> asio::awaitable<void> {
      events.push_back("ping");
      loop.cancel();
      throw urlError(URLErrorCode::cancelled);
      co_return;
    };
    std::function<asio::awaitable<void>()> recover = [&]() -> asio::awaitable<void> {
      events.push_back("recover");
      co_return;
    };
    co_await asio::dispatch(strand, asio::use_awaitable);
    loop.spawn(runKeepAliveLoop(15s, ping, recover, time.sleeper()));
    auto sleep = time.sleeper();
    co_await sleep(60s);
  };
  time.run(body());
  EXPECT_EQ(loop.size(), 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"ping"}));
}

// --- WebSocketSessionPool ---------------------------------------------------------

struct PoolFixture : ::testing::Test {
  // Declared before `pool`, whose initialiser takes its time source from it. Tests move this clock
  // by hand to age the entries.
  ManualClock clock;
  // These sessions never connect, so they get no trust anchors: the system's
  // roots would cost each new session a read of the whole bundle.
  std::shared_ptr<WebSocketSessionPool> pool = WebSocketSessionPool::create(
      testing::testContext().get_executor(), {.configureTrust = [](SSL_CTX*) {}}, clock.source());

  // Runs the pool's coroutine to completion and returns the session. Comparing two returned
  // pointers therefore tells whether the pool reused an entry or made a new session.
  std::shared_ptr<WebSocketSession> checkout(std::optional<std::string> fingerprint, std::chrono::nanoseconds timeout,
                                             std::optional<NetworkServiceType> type = NetworkServiceType::responsiveData,
                                             bool insecure = false) {
    return testing::runSync(pool->session(std::move(fingerprint), insecure, timeout, type));
  }
  std::size_t size() { return testing::runSync(pool->keys()).size(); }
};

// A timeout of 3 s is raised to 10 and so shares the entry with a request for exactly 10. A
// timeout of 10.2 s is rounded up to 11 and gets its own, because rounding down would cut the
// caller's time short.
TEST_F(PoolFixture, TimeoutsRoundUpToWholeSecondsOfAtLeastTen) {
  auto three = checkout(std::nullopt, 3s);
  EXPECT_EQ(checkout(std::nullopt, 10s), three);
  EXPECT_EQ(three->key().timeoutSeconds, 10);
  auto longer = checkout(std::nullopt, 10200ms);
  EXPECT_NE(longer, three);
  EXPECT_EQ(longer->key().timeoutSeconds, 11);
}

TEST_F(PoolFixture, FingerprintFormsAndServiceTypesMakeTheKey) {
  const std::string digits(64, 'a');
  std::string colons;
  // Builds 32 pairs "AA" joined by colons. Without the colons and in lower case this is the same
  // 64 digits as `digits`, so both spellings must lead to one session.
  for (std::size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + std::string("AA");
  EXPECT_EQ(checkout(colons, 8s), checkout(digits, 8s));
  auto none = checkout(std::nullopt, 8s);
  // Neither an empty text nor one made only of colons contains a digit, so both are treated as no
  // fingerprint at all.
  EXPECT_EQ(checkout(std::string(""), 8s), none);
  EXPECT_EQ(checkout(std::string(":::"), 8s), none);
  // Control and signaling share; video has its own.
  EXPECT_NE(checkout(std::nullopt, 8s, NetworkServiceType::video), none);
  // The dash stands for the missing fingerprint, `false` is the insecure flag, and 10 is the
  // requested 8 s after being raised to the minimum. This text also settles ties on eviction, so
  // its form matters beyond display.
  EXPECT_EQ(none->key().text(), "-|false|10|6");
}

// Fills the pool to twelve entries, then adds one more. The size stays at 12 and one of the two
// oldest entries has to go.
TEST_F(PoolFixture, TheThirteenthKeyEvictsTheOldestTiesByKeyText) {
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  // Two entries share the oldest time; "-|false|..." sorts before hex digits.
  sessions.push_back(checkout(std::string(64, 'b'), 10s));
  sessions.push_back(checkout(std::nullopt, 10s));
  clock.advance(1s);
  // Timeouts of 12 to 21 s are all different, so each makes a key of its own. With the two entries
  // above that fills the pool, one second after the tied pair.
  for (int i = 2; i < 12; ++i) sessions.push_back(checkout(std::nullopt, std::chrono::seconds(10 + i)));
  EXPECT_EQ(size(), 12u);
  clock.advance(1s);
  auto newest = checkout(std::nullopt, 99s);
  EXPECT_EQ(size(), 12u);
  const auto keys = testing::runSync(pool->keys());
  auto held = [&](const WebSocketSessionKey& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  // Both oldest entries were used at time 0. The key text starting with "-" sorts before the one
  // starting with "b", so the second checkout is evicted although it came after the first.
  EXPECT_FALSE(held(sessions[1]->key()));
  EXPECT_TRUE(held(sessions[0]->key()));
  EXPECT_TRUE(held(newest->key()));
}

// The limit is exclusive: an entry idle for exactly 180 s survives and one idle for 181 s does
// not.
TEST_F(PoolFixture, IdleEntriesArePrunedOnlyPastTheTTLAndHoldersKeepTheirSession) {
  auto held = checkout(std::nullopt, 8s);
  clock.advance(180s);
  // Exactly 180 s: stays, and the hit refreshes it.
  EXPECT_EQ(checkout(std::nullopt, 8s), held);
  // The hit above counted as a use, so the entry has now been idle for 181 s. The advance alone
  // removes nothing visible here; the checkout of another key below does the pruning.
  clock.advance(181s);
  checkout(std::nullopt, 8s, NetworkServiceType::video);
  // The video entry just made is the only one left, so the old one was dropped during that
  // checkout.
  EXPECT_EQ(size(), 1u);
  // Retired, not cancelled: the holder's session stays usable and a new
  // checkout of its key gets a fresh one.
  EXPECT_EQ(held->key().timeoutSeconds, 10);
  EXPECT_NE(checkout(std::nullopt, 8s), held);
}

// --- MessageStream -----------------------------------------------------------------

TEST(MessageStreamTest, DropOldestKeepsTheNewestFrames) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  auto [stream, producer] = MessageStream<int>::make(strand, {.capacity = 8, .dropOldest = true});
  // With room for eight, values 0 to 11 are pushed out and 12 to 19 stay. In this mode `yield`
  // reports success even when it has to drop an older frame.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(producer.yield(i));
  // Finishing does not discard the buffer: the reader still gets the eight frames and only then
  // nothing, which is what ends its loop.
  producer.finish();
  std::vector<int> seen;
  // The closure keeps its own copy of the stream handle. It must live until `context.run()`
  // returns, since the coroutine reads its captures from it.
  auto drain = [&, stream = stream]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      seen.push_back(*item);
    }
  };
  // Nothing is read yet, because the coroutine starts only once the context runs. The yields above
  // therefore all met an idle consumer.
  asio::co_spawn(context, drain(), asio::detached);
  context.run();
  EXPECT_EQ(seen, (std::vector<int>{12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(MessageStreamTest, ABoundedStreamRefusesWhenFullAndReleasingTheConsumerTerminates) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  bool terminated = false;
  {
    auto [stream, producer] = MessageStream<int>::make(strand, {.capacity = 2});
    producer.onTermination([&] { terminated = true; });
    EXPECT_TRUE(producer.yield(1));
    EXPECT_TRUE(producer.yield(2));
    // Without `dropOldest` a full stream refuses the new value and keeps the ones it has, and the
    // producer learns of it from the result.
    EXPECT_FALSE(producer.yield(3));
  }
  // Runs any work that the release left queued on the strand, so the flag is checked only
  // afterwards. `terminated` is declared outside the block because the handler may run after the
  // stream and producer are gone.
  context.run();
  EXPECT_TRUE(terminated);
}

}  // namespace
}  // namespace tessaran
