/*
 * Checks the coroutine forms of spans and signpost intervals: each wraps an awaitable, passes on
 * its result or exception and records how it ended. runCoroutine() drives every coroutine to
 * completion on an io_context of its own, so its records can be examined afterwards. The tests set
 * up LogSystem and SignpostCache, which are process-wide, and therefore reset them when done.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "log_test_support.h"
#include "logging/signpost_asio.h"
#include "logging/span_asio.h"
#include "platform/signposts/signpost_recorder.h"

namespace tessaran {
namespace {

using signposts::SignpostRecord;

// io.run() returns once the coroutine has finished, so get() does not have to wait. The future
// also stores an exception, which get() rethrows here for EXPECT_THROW to see.
template <class T>
T runCoroutine(asio::awaitable<T> coroutine) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(coroutine), asio::use_future);
  io.run();
  return future.get();
}

asio::awaitable<int> answer() { co_return 42; }
// The co_return after the throw is what makes this a coroutine. Without it the exception would
// leave the call itself, before there is an awaitable to measure.
asio::awaitable<int> failing() {
  throw std::runtime_error("lost connection");
  co_return 0;
}

TEST(SpanAsio, MeasureAsyncEndsWithOkOrWithTheError) {
  LogSystem::shutdown();
  auto sink = std::make_shared<testing::CollectingSink>();
  LogSystem::bootstrap(LogConfiguration(), {sink});
  const Log log("io.tessaran.Test", "async", LogContext{});
  EXPECT_EQ(runCoroutine(measureAsync(log, "answer", answer())), 42);
  EXPECT_THROW(runCoroutine(measureAsync(log, "fail", failing())), std::runtime_error);
  LogSystem::flush();
  const auto events = sink->events();
  // Each measured call writes a start and an end event, so indexes 1 and 3 are the two ends.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].message, "SPAN_END answer");
  EXPECT_EQ(events[1].metadata.at("status"), LogValue("ok"));
  EXPECT_EQ(events[3].metadata.at("status"), LogValue("error"));
  EXPECT_EQ(events[3].metadata.at("error").get<LogValue::Object>()->at("message"), LogValue("lost connection"));
  LogSystem::shutdown();
}

TEST(SignpostAsio, AFailedAsyncIntervalEndsWithTheErrorText) {
  signposts::SignpostRecorder recorder;
  SignpostCache::shared().setFactory([&](std::string subsystem, std::string category) {
    return recorder.makeSignposter(std::move(subsystem), std::move(category));
  });
  const Log log("host", "capture", LogContext{});
  EXPECT_EQ(runCoroutine(withSignpostIntervalAsync<int>(log, "frame", std::nullopt,
                                                        [](SignpostIntervalState&) { return answer(); })),
            42);
  EXPECT_THROW(runCoroutine(withSignpostIntervalAsync<int>(log, "frame", "second",
                                                           [](SignpostIntervalState&) { return failing(); })),
               std::runtime_error);
  signpostEvent(log, "tick", std::nullopt);
  const auto records = recorder.records();
  // Two records for each interval and one for the event: the failed interval is at indexes 2 and
  // 3, the event at 4, with its category taken from the log.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1].format, "");
  EXPECT_EQ(records[2].argument, "second");
  EXPECT_EQ(records[3].kind, SignpostRecord::Kind::endInterval);
  EXPECT_EQ(records[3].format, "%{public}s");
  EXPECT_EQ(records[3].argument, "lost connection");
  EXPECT_EQ(records[4].category, "capture");
  SignpostCache::shared().setFactory(nullptr);
}

}  // namespace
}  // namespace tessaran
