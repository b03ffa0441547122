// reference_date.h: dates in the host's own JSON files ("host-identity.json"
// and the pairing state) are numbers of seconds, with fraction, since
// 2001-01-01 00:00:00 UTC. Conversions saturate: a stored number beyond what
// a Date can hold becomes the earliest or latest Date rather than wrapping.
// Dates are kept to whole microseconds, which a double of this scale carries
// exactly, so a date written and read back compares equal.
#pragma once

#include <optional>

#include "models/json/json_fwd.h"

namespace tessaran {

// The date cut to whole microseconds: what survives a write and a read.
Date storableDate(Date date);
double secondsSinceReferenceDate(Date date);
// Nothing for a number that is not finite.
std::optional<Date> dateFromReferenceSeconds(double seconds);

}  // namespace tessaran
