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

}  // namespace
}  // namespace tessaran
