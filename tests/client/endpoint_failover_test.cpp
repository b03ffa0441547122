// The failover loop, the session pool and the warm-up, with fake operations
// and a manual continuous clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "client/diagnostics_redaction.h"
#include "client/domain_error.h"
#include "client/host_http_status_error.h"
#include "client/support/api_harness.h"
#include "support/endpoint_test_support.h"

namespace tessaran {
namespace {

using testing::candidate;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using testing::APIHarness;

// The scripted outcome of one attempt. The time it takes is added to the manual clock, so
// latencies in the tests are exact and nothing really waits.
struct Step {
  std::chrono::milliseconds takes;
  std::optional<DomainError> error;  // none: succeeds with the key
};

// Drives runWithEndpointFailover with an operation that connects to nothing: it looks the
// candidate's key up in the script, moves the clock, then throws the scripted error or returns the
// key. The key a run returns therefore tells which candidate won, and the harness's records tell
// how it got there.
class EndpointFailoverLoop : public ::testing::Test {
 protected:
  asio::awaitable<std::string> run(std::vector<HostEndpointCandidate> candidates) {
    auto hooks = harness.environment().hooks;
    std::function<asio::awaitable<std::string>(HostEndpointCandidate)> operation =
        [this](HostEndpointCandidate tried) -> asio::awaitable<std::string> {
      // A candidate without a script entry makes at() throw std::out_of_range, so a test must
      // script each candidate the loop may reach.
      const Step step = script.at(tried.key);
      // The clock moves before the outcome is decided, so a failed attempt has a latency just as a
      // successful one does.
      harness.clock.advance(step.takes);
      if (step.error) throw *step.error;
      co_return tried.key;
    };
    return runWithEndpointFailover<std::string>(HostRef{.id = "H"}, "H", EndpointPathClass::wifi, std::move(candidates),
                                                "http", shouldFailover, {}, hooks, operation);
  }

  APIHarness harness;
  std::map<std::string, Step> script;
  const HostEndpointCandidate a = candidate("10.0.0.1");
  const HostEndpointCandidate b = candidate("10.0.0.2");
};

TEST_F(EndpointFailoverLoop, ATimeoutMovesOnWithItsReasonAndLatency) {
  script[a.key] = {250ms, urlError(URLErrorCode::timedOut)};
  script[b.key] = {40ms, std::nullopt};
  EXPECT_EQ(harness.run(run({a, b})), b.key);
  // ElementsAre pins order and number alike: the failure of a is recorded before the failover, and
  // the success of b comes after it. An extra or missing record fails the test.
  EXPECT_THAT(harness.records,
              ElementsAre("failure " + a.key + " timed out", "request " + a.key + " failed",
                          "failover " + a.key + " -> " + b.key + " http", "switch http candidate_timeout",
                          "success " + b.key, "request " + b.key + " ok"));
}

TEST_F(EndpointFailoverLoop, EveryCandidateFailingGivesOneRecordEach) {
  script[a.key] = {10ms, posixError(ECONNREFUSED)};
  script[b.key] = {20ms, urlError(URLErrorCode::cannotConnectToHost)};
  try {
    harness.run(run({a, b}));
    FAIL();
  } catch (const HostEndpointAttemptError& error) {
    // An ASSERT, because the lines below index into the list and must not run on a shorter one.
    ASSERT_EQ(error.failures().size(), 2u);
    EXPECT_EQ(error.failures()[0].latencyMs, 10.0);  // on the continuous clock
    EXPECT_EQ(error.failures()[0].errorDomain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.failures()[1].errorCode, URLErrorCode::cannotConnectToHost);
    // 20 and not 30: each latency counts from the start of its own attempt, not from the start of
    // the run.
    EXPECT_EQ(error.failures()[1].latencyMs, 20.0);
    EXPECT_THAT(std::string(error.what()), ::testing::HasSubstr("All 2 host endpoint attempts failed for http. Last tried https://10.0.0.2:4280: "));
  }
}

// The records and the error's text keep no secret a description quoted,
// and as a platform error the whole run is its last attempt's error.
TEST_F(EndpointFailoverLoop, TheErrorOfEveryFailureCarriesTheLastCodeAndNoSecret) {
  script[a.key] = {10ms, DomainError("NSURLErrorDomain", URLErrorCode::timedOut, "proxy said: Authorization: Bearer abc123")};
  // The last attempt carries an underlying error too, so the test can see that the cause survives
  // into the diagnostics of the whole run.
  script[b.key] = {20ms, DomainError("NSURLErrorDomain", URLErrorCode::networkConnectionLost, "lost: token=abc123",
                                     std::make_shared<DomainError>(posixError(ECONNRESET)))};
  try {
    harness.run(run({a, b}));
    FAIL();
  } catch (const HostEndpointAttemptError& error) {
    ASSERT_EQ(error.failures().size(), 2u);
    EXPECT_EQ(error.failures()[0].errorDescription, "proxy said: Authorization: Bearer <redacted>");
    EXPECT_EQ(error.failures()[1].errorDescription, "lost: token=<redacted>");
    // The bridged error takes its domain and code from the last failure: networkConnectionLost
    // from b, not timedOut from a.
    const DomainError bridged = DomainError::from(error);
    EXPECT_EQ(bridged.domain(), "NSURLErrorDomain");
    EXPECT_EQ(bridged.code(), URLErrorCode::networkConnectionLost);
    EXPECT_EQ(errorDiagnostics(error),
              "error domain=NSURLErrorDomain code=-1005 desc=All 2 host endpoint attempts failed for http. Last tried "
              "https://10.0.0.2:4280/: lost: token=<redacted> underlying=NSPOSIXErrorDomain:" +
                  std::to_string(ECONNRESET));
  }
  // No attempt at all: no endpoint could be reached.
  EXPECT_EQ(DomainError::from(HostEndpointAttemptError("H", "http", {})).code(), URLErrorCode::cannotConnectToHost);
}

TEST_F(EndpointFailoverLoop, AnErrorThatForbidsFailoverEndsTheRun) {
  script[a.key] = {5ms, urlError(URLErrorCode::serverCertificateUntrusted)};
  // b would succeed, so a loop that moved on after the certificate error would return its key and
  // the expected throw would not happen.
  script[b.key] = {5ms, std::nullopt};
  EXPECT_THROW(harness.run(run({a, b})), DomainError);
  EXPECT_THAT(harness.records, ElementsAre("failure " + a.key, "request " + a.key + " failed"));
}

TEST_F(EndpointFailoverLoop, ACancellationRecordsNothing) {
  script[a.key] = {5ms, urlError(URLErrorCode::cancelled)};
  // The cancellation still reaches the caller as an error; only the records stay empty, without
  // even the failure line that other errors leave.
  EXPECT_THROW(harness.run(run({a, b})), DomainError);
  EXPECT_TRUE(harness.records.empty());
}

TEST_F(EndpointFailoverLoop, NoCandidatesCannotConnect) {
  try {
    harness.run(run({}));
    FAIL();
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::cannotConnectToHost);
  }
}

TEST(HTTPSessionPool, PrunesOnlyPast300SecondsAndRetiresWithoutCancelling) {
  APIHarness harness;
  auto pool = harness.pool;
  auto first = harness.run(pool->session(true, "AB:cd", false));
  auto same = harness.run(pool->session(true, "abcd", false));
  EXPECT_EQ(first, same) << "separators and case do not make another key";
  // With false as the first argument the fingerprint does not count towards the key, so "ab" and
  // "cd" share one session.
  EXPECT_EQ(harness.run(pool->session(false, "ab", true)), harness.run(pool->session(false, "cd", true)));

  harness.clock.advance(300s);
  // An age of exactly 300 s is still kept: the two earlier keys and this new one make three.
  harness.run(pool->session(false, std::nullopt, false));  // prunes with an entry exactly 300 s old
  EXPECT_EQ(harness.run(pool->keys()).size(), 3u);
  harness.clock.advance(1ns);
  // One nanosecond later the two older entries are past the limit, while this key was last used 1
  // ns ago and remains alone.
  harness.run(pool->session(false, std::nullopt, false));
  EXPECT_EQ(harness.run(pool->keys()).size(), 1u);
  // Retired, not destroyed: a holder (a request in flight) keeps it working.
  EXPECT_EQ(first->key().fingerprint, "abcd");
  // The pool has dropped its entry, so the same key gets a new session although the old one is
  // still held here.
  EXPECT_NE(harness.run(pool->session(true, "abcd", false)), first);
}

TEST(HTTPSessionPool, TheTwentyFifthKeyEvictsTheLeastRecentlyUsed) {
  APIHarness harness;
  auto pool = harness.pool;
  // Fills the pool with 24 keys used one second apart. The whole test stays far below 300 s, so
  // age removes nothing and only the count can.
  for (int i = 0; i < 24; ++i) {
    harness.run(pool->session(true, std::to_string(i), false));
    harness.clock.advance(1s);
  }
  harness.run(pool->session(true, "0", false));  // a hit: 0 is now the most recent
  harness.clock.advance(1s);
  // Since the hit on "0", the longest unused key is "1", which has to make room for the 25th.
  harness.run(pool->session(true, "24", false));
  std::vector<std::string> fingerprints;
  for (const auto& key : harness.run(pool->keys())) fingerprints.push_back(*key.fingerprint);
  EXPECT_EQ(fingerprints.size(), 24u);
  EXPECT_THAT(fingerprints, ::testing::Not(::testing::Contains("1")));
  EXPECT_THAT(fingerprints, ::testing::Contains("0"));
}

TEST(EndpointPreconnectWarmer, WarmsAKeyOncePer20Seconds) {
  APIHarness harness;
  auto warmer = harness.environment().warmer;
  const HostEndpoint endpoint{"10.0.0.1", 4280, HostEndpoint::Scheme::https};
  auto warm = [&](std::string key) {
    harness.run(warmer->warmIfNeeded(endpoint, std::move(key), std::nullopt, "t", false, 900ms));
  };
  warm("H1|k");
  harness.clock.advance(5s);
  warm("H1|k");
  // Same endpoint but another key, so it is warmed at once: the interval is kept per key.
  warm("H2|k");
  EXPECT_EQ(harness.warmed.size(), 2u);
  // 5 s + 15 s = 20 s, and the limit itself already allows a new warm-up, unlike the pool, which
  // still keeps an entry at its exact limit.
  harness.clock.advance(15s);  // exactly 20 s after the first
  warm("H1|k");
  EXPECT_EQ(harness.warmed.size(), 3u);
}

TEST(EndpointPreconnectWarmer, KeepsThe1024MostRecentKeys) {
  APIHarness harness;
  auto warmer = harness.environment().warmer;
  const HostEndpoint endpoint{"10.0.0.1", 4280, HostEndpoint::Scheme::https};
  for (int i = 0; i < 1025; ++i) {
    // Counting from 10000 gives the keys k10000 to k11024, one more than the limit.
    harness.run(warmer->warmIfNeeded(endpoint, "k" + std::to_string(10000 + i), std::nullopt, std::nullopt, false, 1s));
    // Only the first key gets an earlier time; the others share one instant. That makes k10000 the
    // single oldest entry, so which key goes does not depend on how ties are broken.
    if (i == 0) harness.clock.advance(1ms);
  }
  const auto keys = harness.run(warmer->trackedKeys());
  EXPECT_EQ(keys.size(), 1024u);
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("k10000")));
}

TEST(EndpointPreconnectWarmer, TheURLNeedsAUsableHostAndPort) {
  EXPECT_EQ(EndpointPreconnectWarmer::warmUpURL({"mac.local", 4280, HostEndpoint::Scheme::https})->text(),
            "https://mac.local:4280/v1/host");
  // Ports 0 and 70000 lie outside 1 to 65535, and a host with a space cannot stand in a URL; each
  // gives no URL instead of an error.
  EXPECT_FALSE(EndpointPreconnectWarmer::warmUpURL({"mac.local", 0, HostEndpoint::Scheme::https}));
  EXPECT_FALSE(EndpointPreconnectWarmer::warmUpURL({"mac.local", 70000, HostEndpoint::Scheme::http}));
  EXPECT_FALSE(EndpointPreconnectWarmer::warmUpURL({"a b", 4280, HostEndpoint::Scheme::http}));
}

}  // namespace
}  // namespace tessaran
