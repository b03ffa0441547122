/*
 * Turns words and JSON values into severity levels. parseLogLevel() gives nothing for an unknown
 * word, and decodeLogLevelLeniently() builds on it but falls back to info.
 */
#include "logging/log_level.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/unicode/unicode.h"

namespace tessaran {

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  const std::string word = unicode::lowercased(unicode::trimmed(text));
  if (word == "trace") return LogLevel::trace;
  if (word == "debug") return LogLevel::debug;
  if (word == "info") return LogLevel::info;
  if (word == "notice") return LogLevel::notice;
  if (word == "warn" || word == "warning") return LogLevel::warning;
  if (word == "err" || word == "error") return LogLevel::error;
  if (word == "crit" || word == "critical" || word == "fatal" || word == "fault") return LogLevel::critical;
  return std::nullopt;
}

LogLevel decodeLogLevelLeniently(const json::Json& value) {
  if (value.is_string()) {
    if (auto level = parseLogLevel(value.get_ref<const std::string&>())) return *level;
    // Text is not tried as a number: the string "3" gives info, while the number 3 gives notice.
    return LogLevel::info;
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // Bounds an unsigned value before it is read as signed. Negative numbers are refused by
    // logLevelFromRawValue(), so 5 gives error, while 7 and -1 give info.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > 6) return LogLevel::info;
    if (auto level = logLevelFromRawValue(value.get<std::int64_t>())) return *level;
  }
  return LogLevel::info;
}

}  // namespace tessaran
