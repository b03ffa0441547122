/*
 * Follows calls on Log from the caller to the event that a sink receives. A call is first tested
 * against the level floor and the thresholds for its category and tags; if it passes, its metadata
 * and message producers run, and the event goes to the runtime, whose consumer thread delivers it.
 * Tests that need a configuration of their own use run(), which bootstraps a fresh CollectingSink,
 * runs the body, flushes and returns what arrived. LogSystem is process-wide, so the fixture stops
 * the runtime and clears the factories and default subsystem before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "log_test_support.h"
#include "logging/log.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using testing::CollectingSink;
using testing::stopLogRuntime;
using Policy = LogContext::MergePolicy;

struct LogTest : ::testing::Test {
  void SetUp() override {
    stopLogRuntime();
    // With no factories, an event logged outside run() starts a runtime that has no sinks, unless
    // the test sets a factory itself.
    LogSystem::setSinkFactories({});
    LogSystem::setDefaultSubsystem(std::nullopt);
  }
  void TearDown() override { stopLogRuntime(); }

  // The body runs on the calling thread, and the flush then waits until the consumer has delivered
  // its events. A test may call this repeatedly: each bootstrap replaces the previous sink, so the
  // result holds no events from an earlier run.
  std::vector<LogEvent> run(LogConfiguration configuration, const std::function<void()>& body) {
    auto sink = std::make_shared<CollectingSink>();
    LogSystem::bootstrap(std::move(configuration), {sink});
    body();
    LogSystem::flush();
    return sink->events();
  }
};

TEST_F(LogTest, FilteredCallsEvaluateNothingAndEnqueueNothing) {
  int evaluations = 0;
  const Log log("test");
  const auto dropped = LogSystem::droppedEventCount();
  auto events = run(LogConfiguration(), [&] {
    log.debug([&] { ++evaluations; return std::string("hidden"); }, [&] { ++evaluations; return LogMetadata{}; });
    log.trace("plain");
  });
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(events.empty());
  // A filtered call is not a dropped one: the counter is for events that passed the filter and
  // were then refused.
  EXPECT_EQ(LogSystem::droppedEventCount(), dropped);
}

// Calls below every threshold are refused before anything else is looked
// at; a category entry below the filter's minimum, and every update, move
// that floor.
TEST_F(LogTest, CategoryEntriesAndUpdatesMoveTheLevelEveryCallIsRefusedBelow) {
  // The debug entry for "pairing" pulls the common floor down from warning to debug. "pairing
  // trace" fails at that floor, while "other info" gets past it and is refused by the warning
  // minimum that still holds for its own category.
  LogConfiguration configuration(LogLevel::warning, false, false);
  configuration.setMinimumLevelForCategory(LogLevel::debug, "pairing");
  const Log pairing("pairing");
  const Log other("other");
  auto events = run(configuration, [&] {
    pairing.trace("pairing trace");
    pairing.debug("pairing debug");
    other.info("other info");
    other.warning("other warning");
    // An update replaces the whole configuration, so this one also removes the "pairing" entry.
    // That is why the last debug call is refused once the minimum is error.
    LogConfiguration lowered(LogLevel::trace, false, false);
    LogSystem::updateConfiguration(lowered);
    other.trace("other trace");
    LogSystem::updateConfiguration(LogConfiguration(LogLevel::error, false, false));
    pairing.debug("pairing debug after the entry went");
  });
  std::vector<std::string> messages;
  for (const auto& event : events) messages.push_back(event.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"pairing debug", "other warning", "other trace"}));
}

TEST_F(LogTest, PassingCallsEvaluateMetadataThenMessageOnce) {
  std::vector<std::string> order;
  const Log log("io.tessaran.Test", "pairing", LogContext{});
  auto events = run(LogConfiguration(), [&] {
    // The message is the first argument but is built second; the recorded order below pins that
    // down.
    log.info([&] { order.push_back("message"); return "built"; },
             [&] { order.push_back("metadata"); return LogMetadata{{"n", 1}}; });
    // These calls cover the other ways to pass a message: a literal, a std::string and a
    // string_view, the last with the level given as a value.
    log.warning("plain text", {{"port", 4280}});
    log.error(std::string("from a string"));
    log.log(LogLevel::critical, std::string_view("via log"));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"metadata", "message"}));
  ASSERT_EQ(events.size(), 4u);
  const auto& first = events[0];
  EXPECT_EQ(first.schemaVersion, 1);
  EXPECT_EQ(first.subsystem, "io.tessaran.Test");
  EXPECT_EQ(first.category, "pairing");
  EXPECT_EQ(first.level, LogLevel::info);
  EXPECT_EQ(first.message, "built");
  EXPECT_EQ(first.metadata, (LogMetadata{{"n", 1}}));
  EXPECT_TRUE(first.uptimeNanoseconds.has_value());
  // The source location and the execution context are left out unless the configuration asks for
  // them.
  EXPECT_FALSE(first.source.has_value());
  EXPECT_FALSE(first.execution.has_value());
  EXPECT_NE(first.id, events[1].id);
  EXPECT_EQ(events[1].metadata.at("port"), LogValue(4280));
  EXPECT_EQ(events[1].level, LogLevel::warning);
  EXPECT_EQ(events[3].level, LogLevel::critical);
}

TEST_F(LogTest, PreCheckSeesTheTagsOfLoggerScopeAndCall) {
  LogConfiguration configuration;
  // Raises the bar to error for this tag alone. The default minimum lets warnings through, as "no
  // tag" shows, so the three refusals below are due to the tag, whether it comes from the logger,
  // the scope or the call.
  configuration.setMinimumLevelForTag(LogLevel::error, "noisy");
  const Log plain("test");
  auto events = run(configuration, [&] {
    plain.withTags({LogTag("noisy")}).warning("logger tag");
    LogSystem::withContext(LogContext{{LogTag("noisy")}, {}}, [&] { plain.warning("scoped tag"); });
    plain.warning("call tag", {LogTag("noisy")});
    plain.warning("no tag");
    // Error meets the tag's minimum exactly, and the threshold is inclusive.
    plain.error("error passes", {LogTag("noisy")});
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "no tag");
  EXPECT_EQ(events[1].message, "error passes");
}

TEST_F(LogTest, MetadataPrecedenceFollowsThePolicy) {
  const Log log = Log("test").withMetadata({{"k", "logger"}, {"logger", true}});
  // The key "k" is set by the logger, the scope and the call, and each also adds a key of its own,
  // so one event shows both who wins and that nothing else is lost.
  auto emit = [&] {
    LogSystem::withContext(LogContext{{}, {{"k", "scope"}, {"scope", true}}}, [&] {
      log.info("m", [] { return LogMetadata{{"k", "call"}, {"call", true}}; });
    });
  };
  // Left as constructed, so this half also pins the default policy: the latest value wins, and the
  // call comes after logger and scope.
  LogConfiguration replace;
  auto replaced = run(replace, emit);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].metadata,
            (LogMetadata{{"k", "call"}, {"logger", true}, {"scope", true}, {"call", true}}));

  LogConfiguration keep;
  keep.metadataMergePolicy = Policy::keepExisting;
  auto kept = run(keep, emit);
  ASSERT_EQ(kept.size(), 1u);
  // Under keepExisting the earliest value stays, and the logger's comes first.
  EXPECT_EQ(kept[0].metadata.at("k"), LogValue("logger"));
  // The four keys are "k", "logger", "scope" and "call"; the policy affects the shared key and
  // drops none of the others.
  EXPECT_EQ(kept[0].metadata.size(), 4u);
}

// Fields reach the sinks merged on the consumer thread: the event must be
// the one the same metadata given as a map makes, under either policy, with
// logger and scoped metadata, repeated keys, and more fields than fit inline.
TEST_F(LogTest, FieldsMakeTheEventAMapWouldMake) {
  const Log log = Log("test").withMetadata({{"k", "logger"}, {"logger", true}});
  const LogContext scope{{}, {{"k", "scope"}, {"scope", 1}}};
  // Both producers of a row must list the same pairs in the same order, because the map's event
  // serves as the expected result for the fields' event.
  struct Case {
    const char* name;
    std::function<LogFields()> fields;
    std::function<LogMetadata()> map;
  };
  const std::vector<Case> cases = {
      {"none", [] { return LogFields{}; }, [] { return LogMetadata{}; }},
      {"one", [] { return LogFields{{"status", 200}}; }, [] { return LogMetadata{{"status", 200}}; }},
      {"all inline", [] { return LogFields{{"a", 1}, {"k", "call"}, {"c", true}, {"d", "x"}}; },
       [] { return LogMetadata{{"a", 1}, {"k", "call"}, {"c", true}, {"d", "x"}}; }},
      {"three", [] { return LogFields{{"status", 200}, {"bytes", 512}, {"path", "/v1/host"}}; },
       [] { return LogMetadata{{"status", 200}, {"bytes", 512}, {"path", "/v1/host"}}; }},
      {"shared keys", [] { return LogFields{{"k", "call"}, {"scope", 2.5}}; },
       [] { return LogMetadata{{"k", "call"}, {"scope", 2.5}}; }},
      {"repeated inline", [] { return LogFields{{"a", 1}, {"a", 2}, {"b", nullptr}}; },
       [] { return LogMetadata{{"a", 1}, {"a", 2}, {"b", nullptr}}; }},
      {"beyond inline", [] {
         // Eight fields against the four of "all inline". "f1" comes back after the first four,
         // "f5" repeats right after itself, and "k" also collides with the logger and the scope.
         return LogFields{{"f1", 1}, {"f2", 2}, {"f3", 3}, {"f4", "a text longer than any short string"},
                          {"f1", "late"}, {"f5", 5}, {"f5", 6}, {"k", "call"}};
       },
       [] {
         return LogMetadata{{"f1", 1}, {"f2", 2}, {"f3", 3}, {"f4", "a text longer than any short string"},
                            {"f1", "late"}, {"f5", 5}, {"f5", 6}, {"k", "call"}};
       }},
  };
  // Seven rows under two policies make 14 runs, each with its own bootstrap and two events to
  // compare.
  for (const auto policy : {Policy::replaceWithNew, Policy::keepExisting}) {
    for (const auto& row : cases) {
      LogConfiguration configuration;
      configuration.metadataMergePolicy = policy;
      auto events = run(configuration, [&] {
        LogSystem::withContext(scope, [&] {
          log.info("fields", [&] { return row.fields(); });
          log.info("map", [&] { return row.map(); });
        });
      });
      ASSERT_EQ(events.size(), 2u) << row.name;
      EXPECT_EQ(events[0].metadata, events[1].metadata) << row.name << " policy " << static_cast<int>(policy);
      // Guards against two events that agree merely because both lost the logger's metadata.
      EXPECT_EQ(events[0].metadata.at("logger"), LogValue(true)) << row.name;
    }
  }
  // A marker evaluates its fields before the filter, into a map of its own.
  auto markers = run(LogConfiguration(), [&] {
    // "_msl" is a key that the marker fills itself, so the text given here must give way in the
    // same manner for fields as for a map.
    log.marker("m", [] { return LogFields{{"n", 1}, {"_msl", "replaced"}}; });
    log.marker("m", [] { return LogMetadata{{"n", 1}, {"_msl", "replaced"}}; });
  });
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].metadata, markers[1].metadata);
  EXPECT_EQ(markers[0].metadata.at("n"), LogValue(1));
}

// One clock read per event: the wall time is derived from the uptime, and
// must still be the wall clock's time of the call (within the slack of
// deriving it) and keep step with the uptime.
TEST_F(LogTest, EventTimesFollowTheWallAndUptimeClocks) {
  const Log log("test");
  // Both clocks are read before the first call and again after the flush, so each event's times
  // must lie between the two readings.
  const auto wallBefore = std::chrono::system_clock::now();
  const auto uptimeBefore = monotonicUptimeNanoseconds();
  auto events = run(LogConfiguration(), [&] {
    for (int i = 0; i < 50; ++i) log.info("tick");
  });
  const auto uptimeAfter = monotonicUptimeNanoseconds();
  const auto wallAfter = std::chrono::system_clock::now();
  ASSERT_EQ(events.size(), 50u);
  // Applies to the wall time, which is derived. The uptime is read directly and is therefore held
  // to its bounds without any slack.
  const auto slack = std::chrono::milliseconds(1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_TRUE(events[i].uptimeNanoseconds.has_value());
    EXPECT_GE(*events[i].uptimeNanoseconds, uptimeBefore);
    EXPECT_LE(*events[i].uptimeNanoseconds, uptimeAfter);
    EXPECT_GE(events[i].timestamp, wallBefore - slack) << i;
    EXPECT_LE(events[i].timestamp, wallAfter + slack) << i;
    if (i > 0) {
      EXPECT_GE(*events[i].uptimeNanoseconds, *events[i - 1].uptimeNanoseconds);
      // Derived wall times may step back between neighbours, but by no more than the slack.
      EXPECT_GE(events[i].timestamp, events[i - 1].timestamp - slack) << i;
    }
  }
}

TEST_F(LogTest, MessagesAreCutAtTheConfiguredByteCount) {
  struct Case {
    std::optional<std::int64_t> cap;
    std::string message;
    std::string expected;
  } cases[] = {
      {10, "abcdefghijkl", "abcdefghij...(truncated)"},
      {10, "abcdefghij", "abcdefghij"},
      {2, "a\u00e9", "a\uFFFD...(truncated)"},
      {std::nullopt, std::string(10000, 'x'), std::string(10000, 'x')},
      {0, "x", "...(truncated)"},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    LogConfiguration configuration;
    configuration.maxMessageBytes = c.cap;
    auto events = run(configuration, [&] { Log("test").info(c.message); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.expected);
  }
}

TEST_F(LogTest, TagsComeOutSortedOnce) {
  auto events = run(LogConfiguration(), [] {
    // "b" is on both the logger and the call but must appear once, and "z" moves behind the call's
    // "a" because the result is sorted.
    Log("test").withTags({LogTag("b"), LogTag("z")}).info("m", {LogTag("a"), LogTag("b")});
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tags, (std::vector<std::string>{"a", "b", "z"}));
}

TEST_F(LogTest, MarkersWriteAtNoticeWithReservedFields) {
  int evaluations = 0;
  const Log log("test");
  auto events = run(LogConfiguration(), [&] {
    // The message keeps the name as given, so its two leading spaces follow the one after MARKER.
    // The tag drops the outer spaces and turns the inner run into a single underscore.
    log.marker("  first   frame ", [&] {
      ++evaluations;
      // An object under "_msl" is merged: "kind" is overwritten, "name" is added and "extra"
      // survives. The plain text in the next marker cannot be merged and is replaced altogether.
      return LogMetadata{{"_msl", LogValue::object({{"kind", "old"}, {"extra", 1}})}, {"fps", 60}};
    });
    log.marker("second", [] { return LogMetadata{{"_msl", "text"}}; });
  });
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, LogLevel::notice);
  EXPECT_EQ(events[0].message, "MARKER   first   frame ");
  EXPECT_EQ(events[0].tags, std::vector<std::string>{"marker:first_frame"});
  EXPECT_EQ(events[0].metadata.at("_msl"),
            LogValue::object({{"kind", "marker"}, {"name", "  first   frame "}, {"extra", 1}}));
  EXPECT_EQ(events[0].metadata.at("fps"), LogValue(60));
  EXPECT_EQ(events[1].metadata.at("_msl"), LogValue::object({{"kind", "marker"}, {"name", "second"}}));

  // Above notice the marker is suppressed, but its metadata has been built anyway.
  LogConfiguration strict;
  strict.filter.minimumLevel = LogLevel::warning;
  auto suppressed = run(strict, [&] { log.marker("m", [&] { ++evaluations; return LogMetadata{}; }); });
  EXPECT_TRUE(suppressed.empty());
  // One run from the first marker and one from the suppressed marker. A costly producer is
  // therefore not spared by a strict filter, unlike with the ordinary log calls.
  EXPECT_EQ(evaluations, 2);
}

TEST_F(LogTest, SourceAndExecutionAreRecordedOnlyWhenConfigured) {
  LogConfiguration configuration;
  configuration.includeSourceLocation = true;
  configuration.includeExecutionContext = true;
  std::uint64_t line = 0;
  auto events = run(configuration, [&] {
    // The call must stay on the line directly after this one, or the expected line number no
    // longer matches.
    line = __LINE__ + 1;
    Log("test").info("here");
  });
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].source.has_value());
  // The file is recorded as its directory and name, not as the full path.
  EXPECT_EQ(events[0].source->fileID, "logging/log_test.cpp");
  EXPECT_EQ(events[0].source->line, line);
  EXPECT_THAT(events[0].source->function, ::testing::HasSubstr("TestBody"));
  ASSERT_TRUE(events[0].execution.has_value());
  // run() executes the body on this thread, so the id has to be the caller's and not that of the
  // consumer that delivers the event.
  EXPECT_EQ(events[0].execution->threadID, static_cast<std::uint64_t>(gettid()));
}

TEST_F(LogTest, DerivedLoggersAndTheDefaultLogger) {
  LogSystem::setDefaultSubsystem("io.tessaran.Tool");
  const Log base = Log::defaultLogger();
  EXPECT_EQ(base.subsystem, "io.tessaran.Tool");
  EXPECT_EQ(base.category, "Default");
  EXPECT_TRUE(base.context.isEmpty());

  // Feature names are tidied as marker names are: " qr  pairing " becomes "feature:qr_pairing".
  // Each step returns a new logger, so the chain leaves base as it was.
  auto derived = base.withFeature(" qr  pairing ").withBug("crash").withMarker("m").withMetadata({{"a", 1}});
  EXPECT_EQ(derived.context.tags, (LogTagSet{LogTag("bug:crash"), LogTag("feature:qr_pairing"), LogTag("marker:m")}));
  // For a key the logger already has, the later value wins.
  EXPECT_EQ(derived.withMetadata({{"a", 2}}).context.metadata.at("a"), LogValue(2));
  EXPECT_TRUE(base.context.isEmpty());  // derivation copies

  LogSystem::setDefaultSubsystem("");
  EXPECT_EQ(Log("x").subsystem, "io.tessaran.TessaranHost");
}

// Does without run(), because the point is that the first log call itself starts the runtime and
// gets its sink from the factory.
TEST_F(LogTest, EventsBeforeAnyBootstrapReachTheDefaultSinks) {
  auto systemLog = std::make_shared<CollectingSink>();
  LogSystem::setSinkFactories({.systemLog = [&](LogPrivacy) { return systemLog; }});
  Log("test").notice("early");
  LogSystem::flush();
  EXPECT_EQ(systemLog->messages(), std::vector<std::string>{"early"});
}

TEST_F(LogTest, ASinkFactoryThatLogsDoesNotRecurse) {
  auto systemLog = std::make_shared<CollectingSink>();
  LogSystem::setSinkFactories({.systemLog = [&](LogPrivacy) {
    // This call arrives while the outer one is still starting the runtime. It is refused and
    // counted, which explains the single extra drop below, whereas "first" is delivered.
    Log("sink").info("opening the journal");  // refused: the runtime is not running yet
    return systemLog;
  }});
  const auto dropped = LogSystem::droppedEventCount();
  Log("test").info("first");
  LogSystem::flush();
  EXPECT_EQ(systemLog->messages(), std::vector<std::string>{"first"});
  EXPECT_EQ(LogSystem::droppedEventCount(), dropped + 1);
}

// A producer may log and may replace the configuration, so a log call must not hold a lock that
// either of these needs while the producer runs; otherwise this test would hang.
TEST_F(LogTest, ProducersMayLogThemselves) {
  const Log log("test");
  auto events = run(LogConfiguration(), [&] {
    log.info([&] {
      log.info("inner");
      LogSystem::updateConfiguration(LogConfiguration(LogLevel::info, false, false));
      return "outer";
    });
  });
  ASSERT_EQ(events.size(), 2u);
  // The outer event cannot be enqueued until its producer has returned, so the inner one gets
  // there first.
  EXPECT_EQ(events[0].message, "inner");
  EXPECT_EQ(events[1].message, "outer");
}

TEST_F(LogTest, SecretsInMetadataNeverReachASink) {
  auto events = run(LogConfiguration(LogLevel::info, false, false), [] {
    Log("pairing").info("paired", {{"token", "s3cr3t"},
                                   {"request", LogValue::object({{"Authorization", "Bearer s3cr3t"}})},
                                   {"client", "id"}});
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].metadata.at("token"), LogValue("<redacted>"));
  // Redaction also goes into nested objects, and replaces the value while keeping the key.
  EXPECT_EQ(events[0].metadata.at("request"), LogValue::object({{"Authorization", "<redacted>"}}));
  // Searches the whole encoded event, so a copy of the value in some other field would be noticed
  // too.
  EXPECT_THAT(json::encodeText(events[0]), ::testing::Not(::testing::HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace tessaran
