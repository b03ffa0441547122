/*
 * Checks the two sinks that hold events in memory: InMemorySink as a bounded store that drops its
 * oldest events, and TestSink as a queue that a test can wait on. Events enter through write();
 * events() reads them without consuming, while waitForEvent() and waitForEvents() take them out.
 * Timeouts are in seconds: 10 where another thread will deliver, so that a slow machine still
 * passes, and a few hundredths where the deadline is meant to expire.
 */
#include <gtest/gtest.h>

#include <thread>

#include "logging/memory_sink.h"
#include "logging/sink_test_events.h"

namespace tessaran {
namespace {

using testing::sinkTestEvent;

// Keeps the order of the events, so one comparison of lists checks both which events are there and
// their sequence.
std::vector<std::string> messagesOf(const std::vector<LogEvent>& events) {
  std::vector<std::string> messages;
  for (const auto& event : events) messages.push_back(event.message);
  return messages;
}

TEST(InMemorySink, KeepsTheNewestEventsUpToItsCapacity) {
  InMemorySink sink(3);
  for (const char* message : {"1", "2", "3", "4", "5"}) sink.write(sinkTestEvent(message));
  EXPECT_EQ(messagesOf(sink.events()), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(sink.events().size(), 3u);  // reading does not consume
  sink.clear();
  EXPECT_TRUE(sink.events().empty());

  // A capacity below one is raised to one, so even such a sink holds the latest event.
  for (std::int64_t capacity : {0, -3}) {
    InMemorySink tiny(capacity);
    EXPECT_EQ(tiny.capacity(), 1);
    tiny.write(sinkTestEvent("first"));
    tiny.write(sinkTestEvent("last"));
    EXPECT_EQ(messagesOf(tiny.events()), (std::vector<std::string>{"last"}));
  }
}

TEST(InMemorySink, ReportsTheFilterAndKeysItWasGiven) {
  LogFilter filter;
  filter.minimumLevel = LogLevel::error;
  InMemorySink sink(10, filter, LogStringSet{"token"});
  EXPECT_EQ(sink.filter(), filter);
  EXPECT_EQ(sink.redactionKeys(), (LogStringSet{"token"}));
  // Without a filter or keys of its own a sink reports nullopt, which callers can tell apart from
  // an empty filter or an empty set.
  EXPECT_EQ(InMemorySink().filter(), std::nullopt);
  EXPECT_EQ(TestSink().redactionKeys(), std::nullopt);
}

TEST(TestSink, WaitForEventTakesTheOldestOrGivesNothingAtTheDeadline) {
  TestSink sink;
  // A timeout of 0 only looks: it returns what is queued already, or nothing.
  EXPECT_EQ(sink.waitForEvent(0), std::nullopt);
  sink.write(sinkTestEvent("a"));
  sink.write(sinkTestEvent("b"));
  EXPECT_EQ(sink.waitForEvent(0)->message, "a");
  EXPECT_EQ(messagesOf(sink.events()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(sink.waitForEvent(0.01)->message, "b");
  EXPECT_EQ(sink.waitForEvent(0.02), std::nullopt);
}

TEST(TestSink, AWaitingTestSeesAnEventWrittenByAnotherThread) {
  TestSink sink;
  std::optional<LogEvent> received;
  std::thread waiter([&] { received = sink.waitForEvent(10); });
  // The write may come before or after the waiter starts waiting, and the event must arrive in
  // both orders.
  sink.write(sinkTestEvent("late"));
  waiter.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->message, "late");
}

TEST(TestSink, WaitForEventsTakesUpToTheCount) {
  TestSink sink;
  for (const char* message : {"1", "2", "3", "4"}) sink.write(sinkTestEvent(message));
  EXPECT_EQ(messagesOf(sink.waitForEvents(2, 1)), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(messagesOf(sink.events()), (std::vector<std::string>{"3", "4"}));
  EXPECT_TRUE(sink.waitForEvents(0, 10).empty());
  EXPECT_TRUE(sink.waitForEvents(-1, 10).empty());

  sink.write(sinkTestEvent("5"));
  const auto start = std::chrono::steady_clock::now();
  // Only three of the five wanted events exist, so the call waits out its deadline and then hands
  // over what it has. Just the lower bound of the time is checked, as a busy machine may take
  // longer.
  EXPECT_EQ(messagesOf(sink.waitForEvents(5, 0.05)), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(sink.events().empty());

  std::vector<LogEvent> received;
  std::thread waiter([&] { received = sink.waitForEvents(2, 10); });
  sink.write(sinkTestEvent("6"));
  sink.write(sinkTestEvent("7"));
  waiter.join();
  EXPECT_EQ(messagesOf(received), (std::vector<std::string>{"6", "7"}));
  sink.write(sinkTestEvent("8"));
  sink.clear();
  EXPECT_TRUE(sink.events().empty());
}

TEST(TestSink, WaitForMatchKeepsEveryEvent) {
  TestSink sink;
  const auto named = [](std::string message) {
    // The message is captured by value, because the predicate outlives the parameter it came from.
    return [message](const LogEvent& event) { return event.message == message; };
  };
  sink.write(sinkTestEvent("a"));
  // An event stored before the call counts as a match, and unlike the other waits this one leaves
  // the queue as it was.
  EXPECT_TRUE(sink.waitForMatch(named("a"), 0));
  EXPECT_FALSE(sink.waitForMatch(named("b"), 0.01));
  bool matched = false;
  std::thread waiter([&] { matched = sink.waitForMatch(named("b"), 10); });
  sink.write(sinkTestEvent("c"));
  sink.write(sinkTestEvent("b"));
  waiter.join();
  EXPECT_TRUE(matched);
  EXPECT_EQ(messagesOf(sink.events()), (std::vector<std::string>{"a", "c", "b"}));
}

}  // namespace
}  // namespace tessaran
