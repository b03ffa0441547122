/*
 * Checks the events written by spans, measure() and scopes, including their metadata and
 * durations. Each test hands a body to run(), which starts the log runtime with a collecting sink,
 * executes the body, flushes and returns the events in the order collected. Time comes from
 * clock_, which the bodies advance by hand, so durations can be compared exactly. The span's own
 * fields sit in an object under the metadata key "_msl", which reserved() unwraps.
 */
#include "logging/span.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "log_test_support.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using testing::CollectingSink;

struct SpanTest : ::testing::Test {
  void SetUp() override {
    // LogSystem is shared by the whole process, so a runtime or sink factories left by an earlier
    // test are cleared before this one starts.
    testing::stopLogRuntime();
    LogSystem::setSinkFactories({});
    LogSpan::setClock([this] { return clock_; });
  }
  void TearDown() override {
    testing::stopLogRuntime();
    // The clock lambda reads clock_ through this fixture, so it has to be replaced before the
    // fixture is gone.
    LogSpan::setClock(nullptr);
  }

  std::vector<LogEvent> run(const std::function<void()>& body, LogConfiguration configuration = LogConfiguration()) {
    auto sink = std::make_shared<CollectingSink>();
    LogSystem::bootstrap(std::move(configuration), {sink});
    body();
    // Flushing comes before reading, so that events still on their way reach the sink and are
    // counted.
    LogSystem::flush();
    return sink->events();
  }

  // at() throws when the key is missing, which fails the test. The result refers into the event
  // and is valid only as long as that event.
  static const LogValue::Object& reserved(const LogEvent& event) {
    return *event.metadata.at("_msl").get<LogValue::Object>();
  }

  // Counted in nanoseconds: adding 1'500'000 yields a duration_ms of 1.5.
  std::uint64_t clock_ = 1'000'000'000;
  const Log log_{"io.tessaran.Test", "spans", LogContext{}};
};

TEST_F(SpanTest, StartAndEndEventsCarryTheSpanFieldsAndTheDuration) {
  std::string spanID;
  auto events = run([&] {
    LogSpan span(log_, "pair device", LogLevel::notice, {LogTag("flow")}, {{"device", "iPad"}});
    spanID = span.spanID();
    clock_ += 1'500'000;  // 1.5 ms
    span.end("ok");
  });
  ASSERT_EQ(events.size(), 2u);
  const LogEvent& start = events[0];
  const LogEvent& end = events[1];
  EXPECT_EQ(start.message, "SPAN_START pair device");
  EXPECT_EQ(end.message, "SPAN_END pair device");
  EXPECT_EQ(start.level, LogLevel::notice);
  EXPECT_EQ(end.tags, (std::vector<std::string>{"flow"}));
  EXPECT_EQ(spanID.size(), 36u);
  // Parsing the id and printing it again gives the same 36 characters, so it is already in the
  // normal UUID form.
  EXPECT_EQ(spanID, LogUUID::parse(spanID)->text());

  EXPECT_EQ(start.metadata.at("device"), LogValue("iPad"));
  EXPECT_FALSE(start.metadata.contains("duration_ms"));
  EXPECT_EQ(reserved(start).at("kind"), LogValue("span"));
  EXPECT_EQ(reserved(start).at("phase"), LogValue("start"));
  EXPECT_EQ(reserved(start).at("span_id"), LogValue(spanID));
  EXPECT_TRUE(reserved(start).contains("start_location"));
  EXPECT_FALSE(reserved(start).contains("end_location"));

  EXPECT_EQ(end.metadata.at("duration_ms"), LogValue(1.5));
  EXPECT_EQ(end.metadata.at("status"), LogValue("ok"));
  EXPECT_FALSE(end.metadata.contains("error"));
  EXPECT_EQ(reserved(end).at("phase"), LogValue("end"));
  // The end event repeats the start location, so it can be understood without its start event.
  EXPECT_EQ(reserved(end).at("start_location"), reserved(start).at("start_location"));
  const auto& endLocation = *reserved(end).at("end_location").get<LogValue::Object>();
  // GoogleTest puts the body of a test in a method named TestBody, so finding that name shows that
  // the location is where end() was called.
  EXPECT_EQ(endLocation.at("function").get<std::string>()->find("TestBody") != std::string::npos, true);
}

// Copies share one span. The end from the other thread comes first, as join() makes certain, and
// fixes status and duration at 2 ms; the later 5 ms and the second status leave no trace.
TEST_F(SpanTest, OnlyTheFirstEndOfAnyCopyWritesAnEvent) {
  auto events = run([&] {
    LogSpan span(log_, "work");
    LogSpan copy = span;
    clock_ += 2'000'000;
    std::thread other([&] { copy.end("from thread"); });
    other.join();
    clock_ += 5'000'000;
    span.end("second");
    EXPECT_TRUE(span.isEnded());
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].metadata.at("status"), LogValue("from thread"));
  EXPECT_EQ(events[1].metadata.at("duration_ms"), LogValue(2.0));
}

TEST_F(SpanTest, EndWithoutStatusWritesOnlyTheDurationAndReplacesACallersDuration) {
  auto events = run([&] {
    LogMetadata metadata{{"duration_ms", "caller's"}, {"_msl", LogValue::object({{"mine", 1}})}};
    // The span is a temporary ended at once while the clock stands still, hence the duration of
    // 0.0.
    LogSpan(log_, "work", LogLevel::info, {}, metadata).end();
  });
  ASSERT_EQ(events.size(), 2u);
  const LogEvent& end = events[1];
  // The two entries are duration_ms, where the measured value replaces the caller's text, and
  // "_msl", where the caller's key "mine" is kept beside the span's own.
  EXPECT_EQ(end.metadata.size(), 2u);
  EXPECT_EQ(end.metadata.at("duration_ms"), LogValue(0.0));
  EXPECT_EQ(reserved(end).at("mine"), LogValue(1));
  EXPECT_EQ(reserved(end).at("kind"), LogValue("span"));
}

TEST_F(SpanTest, AFilteredSpanStillGetsAnIdAndEnds) {
  auto events = run([&] {
    // The default configuration drops debug events. The span must work all the same, since callers
    // may use its id whether or not it is logged.
    LogSpan span(log_, "hidden", LogLevel::debug);
    EXPECT_FALSE(span.spanID().empty());
    span.end();
    EXPECT_TRUE(span.isEnded());
  });
  EXPECT_TRUE(events.empty());
}

TEST_F(SpanTest, MeasureEndsWithOkOrWithTheErrorItPassesOn) {
  auto events = run([&] {
    EXPECT_EQ(measure(log_, "compute", [&] {
      clock_ += 3'000'000;
      return 42;
    }), 42);
    // EXPECT_THROW would only check the type; catching the error by hand also shows that its
    // message arrives unchanged.
    try {
      measure(log_, "fail", [] { throw std::invalid_argument("bad input"); });
      ADD_FAILURE() << "the error must reach the caller";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "bad input");
    }
  });
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].metadata.at("status"), LogValue("ok"));
  EXPECT_EQ(events[1].metadata.at("duration_ms"), LogValue(3.0));
  EXPECT_EQ(events[3].metadata.at("status"), LogValue("error"));
  const auto& error = *events[3].metadata.at("error").get<LogValue::Object>();
  EXPECT_EQ(error.at("message"), LogValue("bad input"));
  const auto& endLocation = *reserved(events[3]).at("end_location").get<LogValue::Object>();
  // measure() ends the span itself, so the end location names span.h and a fixed function text,
  // while the start location remains that of the caller.
  EXPECT_EQ(endLocation.at("function"), LogValue(kMeasureFunctionText));
  EXPECT_NE(endLocation.at("file_id").get<std::string>()->find("span.h"), std::string::npos);
  const auto& startLocation = *reserved(events[2]).at("start_location").get<LogValue::Object>();
  EXPECT_NE(startLocation.at("file_id").get<std::string>()->find("span_test.cpp"), std::string::npos);
}

TEST_F(SpanTest, AScopeTagsAndCorrelatesItsEvents) {
  auto events = run([&] {
    LogScope scope("4 2", "request", log_.withMetadata({{"correlation_id", "old"}}));
    EXPECT_EQ(scope.id, "4 2");
    scope.logger.info("handled");
  });
  ASSERT_EQ(events.size(), 1u);
  // The scope id goes into the tag as given, with its space, whereas LogTag::feature() and its
  // siblings would write an underscore. The id also replaces the correlation_id that the logger
  // already carried.
  EXPECT_EQ(events[0].tags, (std::vector<std::string>{"request:4 2"}));
  EXPECT_EQ(events[0].metadata.at("correlation_id"), LogValue("4 2"));
}

}  // namespace
}  // namespace tessaran
