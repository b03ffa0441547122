/*
 * Checks the conversion between clock dates and a double of seconds since 2001-01-01 UTC,
 * including values beyond what the clock can hold.
 */
#include "host_core/reference_date.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessaran {
namespace {

using namespace std::chrono;

TEST(ReferenceDate, SecondsCountFrom2001AndRoundTripExactly) {
  EXPECT_EQ(secondsSinceReferenceDate(system_clock::from_time_t(978307200)), 0.0);
  EXPECT_EQ(dateFromReferenceSeconds(1.5), system_clock::from_time_t(978307201) + milliseconds(500));
  // Near 8e8 seconds a double steps by about 0.1 microseconds, so a raw clock reading could come
  // back changed; storableDate is applied first so equality holds.
  const Date now = storableDate(system_clock::now());
  EXPECT_EQ(dateFromReferenceSeconds(secondsSinceReferenceDate(now)), now);
}

TEST(ReferenceDate, NumbersBeyondTheRangeSaturateAndNonFiniteGiveNothing) {
  // 4001-01-01, written by older stores for "never expires".
  auto farFuture = dateFromReferenceSeconds(63113904000.0);
  ASSERT_TRUE(farFuture);
  EXPECT_GT(*farFuture, system_clock::now() + hours(24 * 365 * 200));
  EXPECT_LT(*dateFromReferenceSeconds(-1e30), system_clock::from_time_t(0));
  EXPECT_FALSE(dateFromReferenceSeconds(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(dateFromReferenceSeconds(std::nan("")));
}

}  // namespace
}  // namespace tessaran
