/*
 * Drives the static LogSystem front end and its shared runtime through starting, reconfiguring,
 * flushing and shutting down, with taps, sink errors, the default subsystem and scoped context.
 * Events enter through enqueue(), or through a Log where producers matter; a consumer thread hands
 * them on to CollectingSink objects that the tests read back. That hand-over is asynchronous, so a
 * test flushes or waits on the sink before it checks what arrived. Runtime, factories, error
 * handler and default subsystem are process-wide, which is why the fixture resets them before each
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log_test_support.h"
#include "logging/detail/log_runtime.h"
#include "logging/log.h"
#include "logging/log_system.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;
using testing::stopLogRuntime;

// The level stays at LogEvent's default, info, so a test that needs an event to pass a stricter
// filter must raise it itself.
LogEvent systemEvent(std::string message, LogMetadata metadata = {}) {
  LogEvent result;
  result.subsystem = "test";
  result.category = "c";
  result.message = std::move(message);
  result.metadata = std::move(metadata);
  return result;
}

// Skips Log, so no producers run and no logger or scoped context is merged in; the runtime still
// filters, redacts and counts drops.
void enqueue(std::string message, LogMetadata metadata = {}) {
  LogSystem::Runtime::shared().enqueue(systemEvent(std::move(message), std::move(metadata)));
}

// Each test starts from an idle runtime with no sink factories and leaves it idle.
struct LogSystemTest : ::testing::Test {
  void SetUp() override {
    // Stopping comes first, so that no consumer is at work while the factories and the handler are
    // exchanged.
    stopLogRuntime();
    LogSystem::setSinkFactories({});
    // An earlier test's handler may refer to that test's locals, so it has to go before this test
    // reports an error.
    LogSystem::setSinkErrorHandler(nullptr);
    LogSystem::resetSinkErrors();
    LogSystem::setDefaultSubsystem(std::nullopt);
  }
  void TearDown() override {
    stopLogRuntime();
    // Factories capture the test body's locals by reference. Left in place, they would be called
    // by the next event that starts a runtime.
    LogSystem::setSinkFactories({});
  }

  // The caller and the runtime share the sink, so what it collected can still be read after a
  // shutdown or after another sink has replaced it.
  std::shared_ptr<CollectingSink> bootstrapWithSink(LogConfiguration configuration = {}) {
    auto sink = std::make_shared<CollectingSink>();
    LogSystem::bootstrap(std::move(configuration), {sink});
    return sink;
  }

  // A sink that stalls in its first write() until released, behind a queue of 16.
  std::shared_ptr<CollectingSink> bootstrapWithHeldSink() {
    // The caller must release() the sink before it waits for a flush to end, because the stalled
    // write keeps the consumer from getting that far.
    LogConfiguration configuration;
    configuration.streamBufferCapacity = 16;
    auto sink = std::make_shared<CollectingSink>();
    // Held before the bootstrap hands it over, so that not even the first event can slip through.
    sink->hold();
    LogSystem::bootstrap(configuration, {sink});
    return sink;
  }
};

TEST_F(LogSystemTest, FirstEventStartsTheRuntimeWithTheDefaultSinks) {
  auto systemLog = std::make_shared<CollectingSink>();
  // Starts at a value other than the expected one, so the check below also proves that the factory
  // was called.
  LogPrivacy requested = LogPrivacy::public_;
  LogSystem::setSinkFactories({.systemLog = [&](LogPrivacy privacy) {
    requested = privacy;
    return systemLog;
  }});
  enqueue("before any bootstrap");
  ASSERT_TRUE(systemLog->waitForEvents(1));
  EXPECT_EQ(systemLog->messages(), std::vector<std::string>{"before any bootstrap"});
  EXPECT_EQ(requested, LogPrivacy::private_);

  // A ready-made bootstrap keeps the running stream and swaps in its own sink.
  auto replacement = std::make_shared<CollectingSink>();
  LogSystem::setSinkFactories({.systemLog = [&](LogPrivacy) { return replacement; }});
  LogSystem::bootstrapDefault();
  LogSystem::flush();
  enqueue("after bootstrapDefault");
  LogSystem::flush();
  EXPECT_EQ(replacement->messages(), std::vector<std::string>{"after bootstrapDefault"});
  // Still just the first event: the new sink took the old one's place and was not added beside it.
  EXPECT_EQ(systemLog->events().size(), 1u);
  EXPECT_EQ(LogSystem::configuration().textStyle, LogTextStyle::compact);
}

// A log call that passes the filter while the queue is full ends there:
// counted as dropped like any refused event, with none of its producers run.
TEST_F(LogSystemTest, ALogCallIntoAFullQueueRunsNoProducer) {
  auto sink = bootstrapWithHeldSink();
  const Log log("test");
  int producersRun = 0;
  auto call = [&](const std::string& message) {
    log.info([&] { ++producersRun; return message; }, [&] { ++producersRun; return LogFields{{"field", 1}}; });
  };

  call("in the sink");  // taken by the consumer, which then stalls in write()
  // Without this wait the first event could still occupy one of the 16 places, and the last
  // "buffered" call would be refused.
  ASSERT_TRUE(sink->waitForWriteStarted());
  for (int i = 0; i < 16; ++i) call("buffered " + std::to_string(i));
  // One event in the sink and 16 in the queue make 17 accepted calls, each running a message and a
  // fields producer: 34 runs.
  EXPECT_EQ(producersRun, 2 * 17);
  const auto droppedBefore = LogSystem::droppedEventCount();
  call("refused");
  EXPECT_EQ(producersRun, 2 * 17);
  EXPECT_EQ(LogSystem::droppedEventCount(), droppedBefore + 1);

  sink->release();
  LogSystem::flush();
  call("after");
  LogSystem::flush();
  // The call after the release is accepted, the eighteenth in all, so the count goes from 34 to
  // 36.
  EXPECT_EQ(producersRun, 2 * 18);
  auto messages = sink->messages();
  // 17 events from before the release and one from after it; the refused one is not made up for
  // later.
  ASSERT_EQ(messages.size(), 18u);
  EXPECT_EQ(messages.back(), "after");
}

TEST_F(LogSystemTest, FullQueueRefusesNewEventsAndKeepsTheOldest) {
  auto sink = bootstrapWithHeldSink();
  const auto droppedBefore = LogSystem::droppedEventCount();

  enqueue("in the sink");  // taken by the consumer, which then stalls in write()
  ASSERT_TRUE(sink->waitForWriteStarted());
  for (int i = 0; i < 16; ++i) enqueue("buffered " + std::to_string(i));
  for (int i = 0; i < 5; ++i) {
    enqueue("refused");
    // No flush is needed here: the refusal is counted on the calling thread before enqueue()
    // returns.
    EXPECT_EQ(LogSystem::droppedEventCount(), droppedBefore + static_cast<std::uint64_t>(i) + 1);
  }

  // A flush waits for a barrier that cannot enter the full buffer until the sink moves.
  auto flushed = std::async(std::launch::async, [] { LogSystem::flush(); });
  // The explicit async launch gives the flush its own thread. A timeout here means it is still
  // waiting, as it must be while the sink is held.
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  sink->release();
  flushed.get();
  auto messages = sink->messages();
  // The one in the sink plus the 16 buffered; the five refused events are missing and nothing
  // older was pushed out for them.
  ASSERT_EQ(messages.size(), 17u);
  EXPECT_EQ(messages.front(), "in the sink");
  EXPECT_EQ(messages[1], "buffered 0");
  EXPECT_EQ(messages.back(), "buffered 15");
  EXPECT_EQ(sink->flushes(), 1);
}

TEST_F(LogSystemTest, ShutdownDeliversEverythingFlushesTwiceAndEndsTaps) {
  auto sink = bootstrapWithSink();
  auto tap = LogSystem::events();
  LogSystem::flush();  // the tap is registered once the consumer has served it
  for (int i = 0; i < 100; ++i) enqueue(std::to_string(i));
  LogSystem::shutdown();
  EXPECT_EQ(sink->events().size(), 100u);
  EXPECT_EQ(sink->flushes(), 3);  // the flush above, the ending consumer's, the shutdown's
  int tapped = 0;
  while (tap->next()) ++tapped;
  // Shutdown ends the tap but leaves its buffer readable, so the loop gets the 100 events first
  // and then stops on an empty result instead of waiting.
  EXPECT_EQ(tapped, 100);
  EXPECT_TRUE(tap->isFinished());

  LogSystem::shutdown();  // nothing left to do
  EXPECT_EQ(sink->flushes(), 3);

  // The next event starts a new stream with the default sinks, which are none here.
  const auto dropped = LogSystem::droppedEventCount();
  enqueue("after shutdown");
  LogSystem::flush();
  EXPECT_EQ(sink->events().size(), 100u);
  // An event that is accepted but has no sink to go to does not count as dropped.
  EXPECT_EQ(LogSystem::droppedEventCount(), dropped);
}

TEST_F(LogSystemTest, ReconfigurationAppliesToLaterEvents) {
  auto first = bootstrapWithSink();
  // No flush separates this event from the update below, so its arrival shows that a new
  // configuration does not reach back to events already queued.
  enqueue("one");
  LogConfiguration quiet;
  quiet.filter.minimumLevel = LogLevel::error;
  LogSystem::updateConfiguration(quiet);
  EXPECT_EQ(LogSystem::configuration().filter.minimumLevel, LogLevel::error);
  enqueue("two");  // info: refused by the manager's new configuration
  auto added = std::make_shared<CollectingSink>();
  LogSystem::addSink(added);
  auto loud = systemEvent("three");
  loud.level = LogLevel::critical;
  LogSystem::Runtime::shared().enqueue(loud);
  LogSystem::flush();
  EXPECT_EQ(first->messages(), (std::vector<std::string>{"one", "three"}));
  // The added sink gets neither "one", enqueued before it joined, nor "two", which the filter
  // refused.
  EXPECT_EQ(added->messages(), std::vector<std::string>{"three"});

  auto counts = LogSystem::sinkDroppedCounts();
  EXPECT_EQ(counts.size(), 2u);
  // A second entry made from the same sink carries the same id, so a caller can find a sink's
  // count without keeping the original entry.
  EXPECT_TRUE(counts.contains(LogSinkEntry(added).id));
}

TEST_F(LogSystemTest, OverrideSourcesApplyBeforeTheBootstrap) {
  // PATH is in every environment; a prefix that matches none of it changes nothing.
  const LogConfiguration::OverrideSource sources[] = {LogConfiguration::OverrideSource::environment("NO_SUCH_PREFIX_")};
  LogConfiguration configuration(LogLevel::notice, false, false);
  LogSystem::bootstrap(configuration, sources, {});
  EXPECT_EQ(LogSystem::configuration(), configuration);
}

TEST_F(LogSystemTest, TapsSeeRedactedEventsAndEndWhenCancelled) {
  LogConfiguration configuration(LogLevel::info, false, false);
  bootstrapWithSink(configuration);
  auto tap = LogSystem::events(LogEventStream::BufferingPolicy::bufferingOldest(8));
  LogSystem::flush();
  enqueue("secret", {{"token", "abc"}, {"user", "u"}});
  // The consumer thread feeds the tap, so the read waits for it, with a limit that turns a lost
  // event into a failure and not a hang.
  auto received = tap->next(5s);
  ASSERT_TRUE(received.has_value());
  // The key decides: the value under "token" is replaced before the tap sees the event, while
  // "user" passes unchanged.
  EXPECT_EQ(received->metadata, (LogMetadata{{"token", "<redacted>"}, {"user", "u"}}));
  tap->cancel();
  EXPECT_TRUE(tap->isFinished());
  enqueue("later");
  LogSystem::flush();
  EXPECT_FALSE(tap->next(0ms).has_value());
}

TEST_F(LogSystemTest, SinkErrorsAreRecordedPerNameAndPassedOn) {
  std::vector<std::string> handled;
  LogSystem::setSinkErrorHandler([&](const std::exception& error) { handled.emplace_back(error.what()); });
  auto unnamed = LogSystem::sinkErrorReporter("");
  auto named = LogSystem::sinkErrorReporter("FileSink");
  unnamed(std::runtime_error("first"));
  // Taken between the two reports, so the timestamp check below holds only if the second error
  // moved the recorded time on.
  const auto before = std::chrono::system_clock::now();
  unnamed(std::runtime_error("second"));
  named(std::runtime_error("disk full"));

  auto snapshots = LogSystem::sinkErrorSnapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  auto sink = std::find_if(snapshots.begin(), snapshots.end(), [](const auto& s) { return s.sink == "Sink"; });
  ASSERT_NE(sink, snapshots.end());
  // Both errors of the first reporter share one record, which adds up the count and keeps the
  // latest text.
  EXPECT_EQ(sink->count, 2u);
  EXPECT_EQ(sink->lastError, "second");
  EXPECT_GE(*sink->lastTimestamp, before);
  EXPECT_EQ(handled, (std::vector<std::string>{"first", "second", "disk full"}));

  LogSystem::resetSinkErrors();
  EXPECT_TRUE(LogSystem::sinkErrorSnapshots().empty());
  // A reporter made before the reset goes on working after it.
  named(std::runtime_error("again"));
  EXPECT_EQ(handled.size(), 4u);  // the handler survives a reset
}

TEST_F(LogSystemTest, StandardOutputBootstrapAsksForDeterministicJsonLines) {
  // All three start at values that differ from the expected ones, so the checks fail if the
  // factory is not called.
  std::optional<StdoutFormat> format;
  bool deterministic = false;
  bool hasErrorCallback = true;
  LogSystem::setSinkFactories({.standardOutput = [&](StdoutFormat requested, const LogConfiguration& configuration,
                                                     LogSinkErrorCallback onError) -> std::shared_ptr<LogSink> {
    format = requested;
    deterministic = configuration.deterministicJSON;
    hasErrorCallback = static_cast<bool>(onError);
    return std::make_shared<CollectingSink>();
  }});
  LogSystem::bootstrapStandardOutput();
  EXPECT_EQ(format, StdoutFormat::jsonl);
  EXPECT_TRUE(deterministic);
  // The factory receives an empty callback, so a sink built there must test it before calling it.
  EXPECT_FALSE(hasErrorCallback);
  EXPECT_EQ(LogSystem::configuration().filter.minimumLevel, LogLevel::debug);
}

TEST_F(LogSystemTest, DefaultSubsystemFallsBackToTheApplicationId) {
  EXPECT_EQ(LogSystem::defaultSubsystem(), "io.tessaran.TessaranHost");
  LogSystem::setDefaultSubsystem("io.tessaran.Tool");
  EXPECT_EQ(LogSystem::defaultSubsystem(), "io.tessaran.Tool");
  LogSystem::setDefaultSubsystem("");
  EXPECT_EQ(LogSystem::defaultSubsystem(), "io.tessaran.TessaranHost");
}

TEST_F(LogSystemTest, ScopedContextNestsMergesAndRestores) {
  LogConfiguration keep;
  keep.metadataMergePolicy = LogContext::MergePolicy::keepExisting;
  LogSystem::bootstrap(keep, {});
  LogContext outer{{LogTag("outer")}, {{"k", "outer"}, {"a", 1}}};
  LogContext inner{{LogTag("inner")}, {{"k", "inner"}}};
  LogSystem::withContext(outer, [&] {
    // No policy given: the configuration's keepExisting keeps the outer value.
    LogSystem::withContext(inner, [&] {
      const auto& current = LogSystem::currentContext();
      // Tags of both scopes are united whatever happens to the metadata; the merge policy decides
      // only which value a shared key keeps.
      EXPECT_EQ(current.tags, (LogTagSet{LogTag("inner"), LogTag("outer")}));
      EXPECT_EQ(current.metadata.at("k"), LogValue("outer"));
    });
    // A policy given in the call overrides the configured one for this scope.
    LogSystem::withContext(inner, LogContext::MergePolicy::replaceWithNew, [&] {
      EXPECT_EQ(LogSystem::currentContext().metadata.at("k"), LogValue("inner"));
    });
    // The exception must reach the caller, and the outer context must be back in force by the time
    // it does.
    EXPECT_THROW(LogSystem::withContext(inner, [&]() -> int { throw std::runtime_error("fails"); }), std::runtime_error);
    EXPECT_EQ(LogSystem::currentContext(), outer);
  });
  EXPECT_TRUE(LogSystem::currentContext().isEmpty());
  EXPECT_EQ(LogSystem::withContext(outer, [] { return 7; }), 7);

  // The binding is per thread.
  LogSystem::withContext(outer, [] {
    // Joined inside the scope, so the new thread does its check while its creator still has the
    // outer context bound.
    std::thread([] { EXPECT_TRUE(LogSystem::currentContext().isEmpty()); }).join();
  });
}

}  // namespace
}  // namespace tessaran
