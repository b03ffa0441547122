/*
 * Drives LogManager directly with a fake clock and collecting sinks to check rate limits,
 * redaction, filters, drop counts and live taps. An event passes the configuration's filter and
 * the rate limits before it reaches the taps and the sinks, and each sink then applies its own
 * filter and redaction keys. The tests read sinks and taps right after handle, without a flush or
 * a wait, so delivery must be complete when handle returns. Time moves only when a test changes
 * the clock, which makes token counts exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_test_support.h"
#include "logging/log_manager.h"

namespace tessaran {
namespace {

using testing::CollectingSink;
using Bucket = LogManager::RateLimiter::Bucket;

const LogValue kHidden{"<redacted>"};

// The defaults give an info event without tags or metadata, which the default configuration lets
// through, so a test states only what matters to it.
LogEvent event(std::string category = "c", LogLevel level = LogLevel::info, std::vector<std::string> tags = {},
               LogMetadata metadata = {}) {
  LogEvent result;
  result.level = level;
  result.subsystem = "test";
  result.category = std::move(category);
  result.message = "m";
  result.tags = std::move(tags);
  result.metadata = std::move(metadata);
  return result;
}

// A manager on a fake wall clock.
struct ManagerFixture : ::testing::Test {
  double now = 1'000'000.0;
  // Captures this and reads now on each call, so a test moves time by assigning to now, even after
  // the manager was built.
  LogManager::WallClock clock = [this] { return now; };
};

// Two tokens per second, three at most, worked through in order. At 10.25 the bucket gains 0.25 ×
// 2 = 0.5 and goes from 2 to 2.5, less one for the event. At 20.0 the gain would be 19, but the
// bucket stops at 3 and ends at 2. Times and tokens are sums of binary fractions, so the exact
// comparisons hold.
TEST(RateLimiterBucket, RefillsAtTheRateUpToTheBurstAndChargesOneToken) {
  // Starts without a value; the first take creates the bucket, which is why it can be dereferenced
  // after each call.
  std::optional<Bucket> bucket;
  const RateLimit limit(2, 3);
  struct Step {
    double at;
    bool passes;
    double tokensAfter;
  } steps[] = {
      {10.0, true, 2.0},   // a new bucket starts full
      {10.25, true, 1.5},  // +0.5
      {10.25, true, 0.5},
      {10.25, false, 0.5},  // a failed check keeps its fraction
      {10.5, true, 0.0},    // 0.5 + 0.5 reaches 1 exactly
      {20.0, true, 2.0},    // refills to the burst, not beyond
      {5.0, true, 1.0},     // the clock went back: nothing refills, nothing is lost
  };
  for (const auto& step : steps) {
    EXPECT_EQ(LogManager::RateLimiter::take(bucket, limit, step.at), step.passes) << step.at;
    EXPECT_EQ(bucket->tokens, step.tokensAfter) << step.at;
    // The refill time moves on refused checks too, since their gain is already in the tokens and
    // would otherwise be added twice. It also follows a clock that went back, so refilling goes on
    // from the new time.
    EXPECT_EQ(bucket->lastRefill, step.at);
  }
}

TEST(RateLimiterBucket, ZeroBurstRefusesEverything) {
  std::optional<Bucket> bucket;
  // A burst of 0 caps the bucket at nothing, so even 99 seconds at 100 tokens per second leave no
  // token to spend.
  const auto limit = RateLimit::unclamped(100, 0);
  EXPECT_FALSE(LogManager::RateLimiter::take(bucket, limit, 1.0));
  EXPECT_FALSE(LogManager::RateLimiter::take(bucket, limit, 100.0));
}

TEST_F(ManagerFixture, GlobalLimitPassesTheBurstThenOneEventPerSecond) {
  LogConfiguration configuration;
  configuration.rateLimit = RateLimit(1, 2);
  auto first = std::make_shared<CollectingSink>();
  auto second = std::make_shared<CollectingSink>();
  LogManager manager(configuration, {first, second}, clock);
  for (int i = 0; i < 3; ++i) manager.handle(event());
  EXPECT_EQ(first->events().size(), 2u);
  // The third event was refused once, before any sink saw it, yet it counts as one drop for each
  // sink.
  for (const auto& [id, dropped] : manager.sinkDroppedCounts()) EXPECT_EQ(dropped, 1u) << id;
  // One second at one token per second pays for one of the next two events, so each sink ends with
  // three.
  now += 1.0;
  manager.handle(event());
  manager.handle(event());
  EXPECT_EQ(first->events().size(), 3u);
  EXPECT_EQ(second->events().size(), 3u);
}

TEST_F(ManagerFixture, CategoryLimitReplacesTheGlobalOne) {
  LogConfiguration configuration;
  configuration.rateLimit = RateLimit(100, 100);
  configuration.setRateLimitForCategory(RateLimit(1, 1), "pairing");
  auto sink = std::make_shared<CollectingSink>();
  LogManager manager(configuration, {sink}, clock);
  manager.handle(event("pairing"));
  manager.handle(event("pairing"));  // refused although global tokens remain
  EXPECT_EQ(sink->events().size(), 1u);
  // All 100 pass on a burst of 100, which gives 101 events with the one from "pairing". Had
  // "pairing" drawn on the global bucket as well, the last of them would fail.
  for (int i = 0; i < 100; ++i) manager.handle(event("http"));  // "pairing" took none of the global tokens
  EXPECT_EQ(sink->events().size(), 101u);
  // The global bucket is empty and the clock has not moved, so this one is refused.
  manager.handle(event("http"));
  EXPECT_EQ(sink->events().size(), 101u);
}

TEST_F(ManagerFixture, TagLimitsChargeEachLimitedTagBeforeTheCategory) {
  LogConfiguration configuration;
  configuration.setRateLimitForTag(RateLimit(1, 1), "a");
  configuration.setRateLimitForTag(RateLimit(1, 1), "b");
  // A burst of 5 covers all four events, so any refusal below comes from a tag.
  configuration.setRateLimitForCategory(RateLimit(1, 5), "c");
  auto sink = std::make_shared<CollectingSink>();
  LogManager manager(configuration, {sink}, clock);
  manager.handle(event("c", LogLevel::info, {"b"}));          // empties b
  manager.handle(event("c", LogLevel::info, {"a", "b"}));     // a is tested first and loses its token, b refuses
  manager.handle(event("c", LogLevel::info, {"a"}));          // a is empty now
  manager.handle(event("c", LogLevel::info, {"unlimited"}));  // unlimited tags are skipped
  // The first and the last event pass. The third fails only because a's token was not given back
  // when b refused the second.
  EXPECT_EQ(sink->messages().size(), 2u);
  EXPECT_EQ(manager.sinkDroppedCounts().begin()->second, 2u);
}

TEST_F(ManagerFixture, ConfigurationAndSinkKeysAreUnitedPerSink) {
  LogConfiguration configuration;
  configuration.redactedMetadataKeys = {"k1"};
  auto withOwnKey = std::make_shared<CollectingSink>(std::nullopt, LogStringSet{"k2"});
  auto withoutKeys = std::make_shared<CollectingSink>();
  auto withSubset = std::make_shared<CollectingSink>(std::nullopt, LogStringSet{"k1"});
  LogManager manager(configuration, {withOwnKey, withoutKeys, withSubset}, clock);
  // The tap stands for a listener without keys of its own. The unbounded buffer keeps each event
  // until the test reads it.
  auto [tap, continuation] = LogEventStream::make(LogEventStream::BufferingPolicy::unbounded());
  manager.addTap(LogUUID::random(), continuation);

  manager.handle(event("c", LogLevel::info, {}, {{"k1", "a"}, {"k2", "b"}, {"k3", "c"}}));
  // This sink hides k1 by configuration and k2 by its own key. Its k2 must not leak into what the
  // others get, which the comparisons below check.
  EXPECT_EQ(withOwnKey->events().at(0).metadata, (LogMetadata{{"k1", kHidden}, {"k2", kHidden}, {"k3", "c"}}));
  const LogMetadata configurationOnly{{"k1", kHidden}, {"k2", "b"}, {"k3", "c"}};
  EXPECT_EQ(withoutKeys->events().at(0).metadata, configurationOnly);
  // A wait of zero only looks into the buffer and does not block.
  auto tapped = tap->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(tapped.has_value());
  EXPECT_EQ(*tapped, withoutKeys->events().at(0));
  // A sink key that the configuration already lists changes nothing, so this sink gets the same
  // event as the tap.
  EXPECT_EQ(withSubset->events().at(0), *tapped);
}

TEST_F(ManagerFixture, FilteredEventsCountOnlyWhereTheyWereRefused) {
  LogConfiguration configuration;  // minimum info
  LogFilter sampleNothing{.sampling = LogFilter::Sampling(0.0)};
  LogFilter errorsOnly{.minimumLevel = LogLevel::error};
  auto silent = std::make_shared<CollectingSink>(sampleNothing);
  auto errors = std::make_shared<CollectingSink>(errorsOnly);
  LogManager manager(configuration, {silent, errors}, clock);
  auto [tap, continuation] = LogEventStream::make(LogEventStream::BufferingPolicy::unbounded());
  manager.addTap(LogUUID::random(), continuation);

  manager.handle(event("c", LogLevel::debug));  // refused by the configuration: no count, no tap
  // Checked before the next two events, which do pass the configuration and would fill the tap.
  EXPECT_FALSE(tap->next(std::chrono::milliseconds(0)).has_value());
  manager.handle(event("c", LogLevel::info));
  manager.handle(event("c", LogLevel::error));

  auto counts = manager.sinkDroppedCounts();
  // The silent sink samples at 0 and refuses both events. The other refuses only the info event.
  // An entry made anew from the same sink object yields the same ID, so it can be used for the
  // lookup.
  EXPECT_EQ(counts.at(LogSinkEntry(silent).id), 2u);
  EXPECT_EQ(counts.at(LogSinkEntry(errors).id), 1u);
  EXPECT_TRUE(silent->events().empty());
  EXPECT_EQ(errors->events().size(), 1u);
}

TEST_F(ManagerFixture, ConfigureRestartsCountsAndUpdateKeepsThem) {
  LogConfiguration configuration;
  configuration.rateLimit = RateLimit(1, 1);
  auto sink = std::make_shared<CollectingSink>();
  LogManager manager(configuration, {sink}, clock);
  const std::string id = LogSinkEntry(sink).id;
  EXPECT_THAT(id, ::testing::StartsWith("CollectingSink-"));
  manager.handle(event());
  manager.handle(event());
  EXPECT_EQ(manager.sinkDroppedCounts().at(id), 1u);

  // The clock stands still, so the next event can pass only if the update replaced the empty
  // bucket.
  manager.updateConfiguration(configuration);  // fresh buckets, counts stay
  manager.handle(event());
  EXPECT_EQ(sink->events().size(), 2u);
  EXPECT_EQ(manager.sinkDroppedCounts().at(id), 1u);

  manager.configure(configuration, {sink});  // same object, same id, count restarts
  // Compares the whole map: the sink has to be listed with 0 at once, not only after its first
  // drop.
  EXPECT_EQ(manager.sinkDroppedCounts(), (std::map<std::string, std::uint64_t>{{id, 0}}));
  manager.handle(event());
  EXPECT_EQ(sink->events().size(), 3u);
}

TEST_F(ManagerFixture, TerminatedTapsAreRemovedByTheNextEvent) {
  // Built without sinks, because taps receive events whether or not a sink exists.
  LogManager manager(LogConfiguration(), {}, clock);
  auto [tap, continuation] = LogEventStream::make(LogEventStream::BufferingPolicy::unbounded());
  manager.addTap(LogUUID::random(), continuation);
  EXPECT_EQ(manager.tapCount(), 1u);
  // Ends the consumer's side only, while continuation is still held here. The manager finds out
  // when it next offers an event, so an idle manager keeps the dead tap.
  tap.reset();  // the consumer stops listening
  manager.handle(event());
  EXPECT_EQ(manager.tapCount(), 0u);
}

TEST_F(ManagerFixture, FinishTapsEndsEveryStreamAfterItsBufferedEvents) {
  LogManager manager(LogConfiguration(), {}, clock);
  int terminations = 0;
  // With room for one event, "second" pushes out "first". The callback counts how often the stream
  // is told that it has ended.
  auto [tap, continuation] = LogEventStream::make(LogEventStream::BufferingPolicy::bufferingNewest(1),
                                                  [&] { ++terminations; });
  manager.addTap(LogUUID::random(), continuation);
  auto first = event();
  first.message = "first";
  auto second = event();
  second.message = "second";
  manager.handle(first);
  manager.handle(second);  // a full tap buffer loses the oldest, silently
  manager.finishTaps();
  // Termination is reported once and before the buffer is read; the buffered event can still be
  // taken afterwards, and only then does next return nothing.
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(tap->next()->message, "second");
  EXPECT_FALSE(tap->next().has_value());
  EXPECT_TRUE(tap->isFinished());
}

TEST(LogManagerRedact, LeavesEventsWithoutKeysOrMetadataAlone) {
  auto plain = event("c", LogLevel::info, {}, {{"password", "x"}});
  EXPECT_EQ(LogManager::redact(plain, {}), plain);
  // Configured keys match whatever their letter case; the event's own key keeps its spelling.
  EXPECT_EQ(LogManager::redact(plain, {"PASSWORD"}).metadata.at("password"), kHidden);
}

}  // namespace
}  // namespace tessaran
