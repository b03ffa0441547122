/*
 * Converts a Date to and from seconds since 2001 by way of whole microseconds since the Unix
 * epoch, shifting by a constant offset.
 */
#include "models/reference_date.h"

#include <cmath>

namespace tessaran {
namespace {
constexpr double kReferenceFromUnixEpoch = 978307200.0;
}

// floor goes down, not towards zero, so dates before 1970 are cut in the same direction as later
// ones.
Date storableDate(Date date) { return std::chrono::floor<std::chrono::microseconds>(date); }

double secondsSinceReferenceDate(Date date) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(date).time_since_epoch().count();
  return static_cast<double>(micros) / 1e6 - kReferenceFromUnixEpoch;
}

std::optional<Date> dateFromReferenceSeconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // Whole microseconds, rounded: the nearest value a stored date can have.
  const double micros = std::round((seconds + kReferenceFromUnixEpoch) * 1e6);
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(Date::max().time_since_epoch()).count();
  // floor here and ceil below both round inwards, so the result still fits in a Date.
  if (micros >= static_cast<double>(limit)) return std::chrono::floor<std::chrono::microseconds>(Date::max());
  if (micros <= -static_cast<double>(limit)) return std::chrono::ceil<std::chrono::microseconds>(Date::min());
  return Date(std::chrono::microseconds(static_cast<std::int64_t>(micros)));
}

}  // namespace tessaran
