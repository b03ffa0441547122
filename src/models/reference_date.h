// reference_date.h: dates in the system's own JSON files ("host-identity.json",
// the pairing state, the client's learning stores) are numbers of seconds,
// with fraction, since 2001-01-01 00:00:00 UTC. Conversions saturate: a
// stored number beyond what a Date can hold becomes the earliest or latest
// Date rather than wrapping. Dates are kept to whole microseconds, which a
// double of this scale carries exactly, so a date written and read back
// compares equal.
#pragma once

#include <optional>

#include "base/json/json_fwd.h"

namespace tessaran {

// "Never": 10^10 seconds before 2001-01-01 (in 1684), earlier than any real
// date, and stored and read back exactly.
inline constexpr Date kDistantPast{std::chrono::microseconds(-9'021'692'800'000'000)};

// The date cut to whole microseconds: what survives a write and a read.
Date storableDate(Date date);
double secondsSinceReferenceDate(Date date);
// Nothing for a number that is not finite.
std::optional<Date> dateFromReferenceSeconds(double seconds);

}  // namespace tessaran
