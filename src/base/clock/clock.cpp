/*
 * Both clocks share one helper that joins the seconds and nanoseconds of clock_gettime into a
 * single count; their distinct time_point types keep readings from being mixed.
 */
#include "base/clock/clock.h"

#include <time.h>

namespace tessaran {

namespace {
std::chrono::nanoseconds readClock(clockid_t id) {
  timespec spec{};
  clock_gettime(id, &spec);
  return std::chrono::seconds(spec.tv_sec) + std::chrono::nanoseconds(spec.tv_nsec);
}
}  // namespace

ContinuousClock::time_point ContinuousClock::now() noexcept { return time_point(readClock(CLOCK_BOOTTIME)); }
UptimeClock::time_point UptimeClock::now() noexcept { return time_point(readClock(CLOCK_MONOTONIC)); }

}  // namespace tessaran
