#include "logging/log_repeat_limiter.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessaran {
namespace {

// One source's repeating line over time: the first at once, then one a
// second, each counting the ones held back before it; flush() the rest.
TEST(LogRepeatLimiter, WritesOneLineASecondCountingTheOnesHeldBack) {
  LogRepeatLimiter limiter;
  const struct {
    double at;
    std::optional<std::uint64_t> written;  // nothing: held back
  } calls[] = {
      {100.0, 0},             // the first is written at once
      {100.0, std::nullopt},  // the flood's next ones are held back
      {100.2, std::nullopt},
      {100.999, std::nullopt},
      {101.001, 3},           // a second on: written, with the three before it
      {101.5, std::nullopt},
      {130.0, 1},             // however long the pause, one line and no burst
      {130.0, std::nullopt},
      {99.0, std::nullopt},   // a clock that steps back refills nothing
  };
  int row = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(limiter.admit(call.at), call.written);
  }
  EXPECT_EQ(limiter.flush(), 2u);
  EXPECT_EQ(limiter.flush(), std::nullopt);
  EXPECT_EQ(LogRepeatLimiter::heldSuffix(0), "");
  EXPECT_EQ(LogRepeatLimiter::heldSuffix(744), " (744 more held back since the last line)");
}

// What was held back is told once the next line is due, even when no line
// comes after it; that told line is paced as any other.
TEST(LogRepeatLimiter, TellsWhatWasHeldBackOnceTheNextLineIsDue) {
  LogRepeatLimiter limiter;
  EXPECT_EQ(limiter.flushIfDue(10.0), std::nullopt);  // nothing held back
  EXPECT_EQ(limiter.admit(10.0), 0u);
  EXPECT_EQ(limiter.admit(10.1), std::nullopt);
  EXPECT_EQ(limiter.admit(10.2), std::nullopt);
  EXPECT_EQ(limiter.flushIfDue(10.9), std::nullopt);  // not due: still held, still counted
  EXPECT_EQ(limiter.admit(10.95), std::nullopt);
  EXPECT_EQ(limiter.flushIfDue(11.1), 3u);
  EXPECT_EQ(limiter.flushIfDue(11.2), std::nullopt);  // told once
  // The told line took the second's turn.
  EXPECT_EQ(limiter.admit(11.5), std::nullopt);
  EXPECT_EQ(limiter.admit(12.2), 1u);
}

}  // namespace
}  // namespace tessaran
