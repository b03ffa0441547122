// iso8601.h: the one date format on the wire and on disk:
// "2026-12-12T16:20:36Z" (UTC, whole seconds).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_fwd.h"

namespace tessaran::json {

// Formats in UTC, dropping any fraction of a second (rounded down).
std::string formatIso8601(Date date);

// Parses "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset.
// Fractions of a second, missing zones, out-of-range fields and instants a
// Date cannot hold give nothing.
std::optional<Date> parseIso8601(std::string_view text);

}  // namespace tessaran::json
