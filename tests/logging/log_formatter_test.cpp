/*
 * Pins the exact text the default formatter writes in its compact, verbose and pretty styles. The
 * tests start from a bare or a full event, add the fields under test, and compare the whole
 * string, so a changed separator, order or label fails. Parts that an event does not have must
 * leave no trace in the output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log_formatter.h"

namespace tessaran {
namespace {

LogEvent bareEvent() {
  LogEvent event;
  // 18367 seconds are 5 h, 6 min and 7 s (18000 + 360 + 7). The 890 ms are there to show that the
  // fraction is cut off: rounding would print 05:06:08.
  event.timestamp = Date{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::seconds{18367} +
                         std::chrono::milliseconds{890}};
  event.level = LogLevel::info;
  event.subsystem = "host";
  event.category = "api";
  event.message = "request finished";
  return event;
}

LogEvent fullEvent() {
  auto event = bareEvent();
  event.tags = {"net", "slow"};
  // Given with "status" first, yet the expected texts list "bytes" first: metadata prints in key
  // order, while tags keep the order of the event.
  event.metadata = {{"status", 200}, {"bytes", 12}};
  return event;
}

std::string formatted(const LogEvent& event, LogTextStyle style) {
  LogConfiguration configuration;
  configuration.textStyle = style;
  return DefaultLogFormatter().format(event, configuration);
}

TEST(DefaultLogFormatter, CompactLineHasHeaderAndCompactMessage) {
  EXPECT_EQ(formatted(fullEvent(), LogTextStyle::compact),
            "2025-03-04T05:06:07Z [INFO] [host/api] request finished | tags=[net slow] | meta={bytes=12 status=200}");
  auto event = fullEvent();
  // Only file and line reach the output; the function name "handle()" is left out.
  event.source = SourceLocation{"Host/api.cpp", "handle()", 42};
  EXPECT_EQ(compactMessage(event), "request finished | tags=[net slow] | meta={bytes=12 status=200} | src=Host/api.cpp:42");
}

TEST(DefaultLogFormatter, BareEventIsHeaderAndMessageInEveryStyle) {
  const std::string line = "2025-03-04T05:06:07Z [INFO] [host/api] request finished";
  EXPECT_EQ(formatted(bareEvent(), LogTextStyle::compact), line);
  EXPECT_EQ(formatted(bareEvent(), LogTextStyle::verbose), line);
  // Pretty differs even for a bare event: the header stands alone and the message gets its own
  // labelled line.
  EXPECT_EQ(formatted(bareEvent(), LogTextStyle::pretty),
            "2025-03-04T05:06:07Z [INFO] [host/api]\nmessage: request finished");
}

TEST(DefaultLogFormatter, EmptyMessageStillLeadsTheCompactMessage) {
  auto event = bareEvent();
  event.message = "";
  event.tags = {"a"};
  // The separator is written even after an empty message, so the text starts with a space and a
  // bar. A consumer can still take what precedes the first separator as the message.
  EXPECT_EQ(compactMessage(event), " | tags=[a]");
}

TEST(DefaultLogFormatter, VerboseAddsTheExecutionFields) {
  auto event = bareEvent();
  // Thread kind and process ID print even when nothing else is known; the unset names and IDs are
  // skipped rather than printed empty.
  event.execution = ExecutionContext{.isMainThread = false, .processID = 7};
  EXPECT_EQ(formatted(event, LogTextStyle::verbose),
            "2025-03-04T05:06:07Z [INFO] [host/api] request finished | thread=bg pid=7");
  // With every field set, the order is fixed as thread, pid, tid, tname, queue, priority. The
  // value "nice 0" holds a space and is not quoted, so splitting this part at spaces would cut it
  // in two.
  event.execution = ExecutionContext{.isMainThread = true, .threadName = "io", .queueLabel = "q",
                                     .taskPriority = "nice 0", .processID = 7, .threadID = 9};
  EXPECT_EQ(formatted(event, LogTextStyle::verbose),
            "2025-03-04T05:06:07Z [INFO] [host/api] request finished | thread=main pid=7 tid=9 tname=io queue=q "
            "priority=nice 0");
}

TEST(DefaultLogFormatter, PrettyListsEachPartOnItsOwnLine) {
  auto event = fullEvent();
  event.level = LogLevel::critical;
  event.source = SourceLocation{"Host/api.cpp", "handle()", 42};
  // isMainThread is not given here, and its default prints as "thread=bg".
  event.execution = ExecutionContext{.processID = 7};
  EXPECT_EQ(formatted(event, LogTextStyle::pretty),
            "2025-03-04T05:06:07Z [CRITICAL] [host/api]\n"
            "message: request finished\n"
            "tags: net slow\n"
            "meta:\n"
            "  - bytes: 12\n"
            "  - status: 200\n"
            "source: Host/api.cpp:42\n"
            "execution: thread=bg pid=7");
}

TEST(DefaultLogFormatter, TextsAreWrittenAsTheyAre) {
  auto event = bareEvent();
  event.level = LogLevel::warning;
  // Neither the line break nor the quotes are escaped, so one compact event can span several
  // lines. The double 1.0 keeps its decimal and does not print as 1.
  event.message = "line one\nline \"two\"";
  event.metadata = {{"ratio", 1.0}, {"path", "a/b"}};
  EXPECT_EQ(formatted(event, LogTextStyle::compact),
            "2025-03-04T05:06:07Z [WARNING] [host/api] line one\nline \"two\" | meta={path=a/b ratio=1.0}");
}

// Names are written out in full, for example WARNING and not a short form.
TEST(DefaultLogFormatter, LevelsPrintInCapitals) {
  EXPECT_EQ(upperCaseLevelName(LogLevel::critical), "CRITICAL");
  EXPECT_EQ(upperCaseLevelName(LogLevel::warning), "WARNING");
  EXPECT_EQ(upperCaseLevelName(LogLevel::trace), "TRACE");
}

}  // namespace
}  // namespace tessaran
