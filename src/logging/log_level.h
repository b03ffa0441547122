// log_level.h: severity and privacy of log events.
//
// LogLevel is ordered trace < debug < info < notice < warning < error <
// critical (raw values 0 to 6); comparisons use that order. Its JSON form is
// the lower-case name; reading is lenient and never fails (see
// decodeLogLevelLeniently). LogPrivacy tells the system-log sink how to mark
// a message.
//
//   LogLevel::parse(" WARN\n") == LogLevel::warning;  logLevelName(LogLevel::critical) == "critical"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"

namespace tessaran {

enum class LogLevel : std::uint8_t { trace = 0, debug = 1, info = 2, notice = 3, warning = 4, error = 5, critical = 6 };

template <>
struct RawEnumTable<LogLevel> {
  static constexpr std::array entries{
      RawCase{LogLevel::trace, "trace"},     RawCase{LogLevel::debug, "debug"}, RawCase{LogLevel::info, "info"},
      RawCase{LogLevel::notice, "notice"},   RawCase{LogLevel::warning, "warning"},
      RawCase{LogLevel::error, "error"},     RawCase{LogLevel::critical, "critical"},
  };
};

// The lower-case name ("trace" … "critical").
constexpr std::string_view logLevelName(LogLevel level) { return rawValue(level); }

// The level with this raw value (0 to 6), or nothing.
constexpr std::optional<LogLevel> logLevelFromRawValue(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 6) return std::nullopt;
  return static_cast<LogLevel>(rawValue);
}

constexpr std::int64_t logLevelRawValue(LogLevel level) { return static_cast<std::int64_t>(level); }

// Every level in raw-value order.
inline constexpr std::array kAllLogLevels{LogLevel::trace,   LogLevel::debug, LogLevel::info,    LogLevel::notice,
                                          LogLevel::warning, LogLevel::error, LogLevel::critical};

// Trimmed and lower-cased, then: trace, debug, info, notice, warn|warning,
// err|error, crit|critical|fatal|fault. Anything else gives nothing.
std::optional<LogLevel> parseLogLevel(std::string_view text);

// A text that parseLogLevel accepts, else a whole number 0 to 6, else info.
LogLevel decodeLogLevelLeniently(const json::Json& value);

// `public` and `private` are C++ keywords, hence the trailing underscores;
// the raw texts are "public", "private" and "sensitive".
enum class LogPrivacy { public_, private_, sensitive };

template <>
struct RawEnumTable<LogPrivacy> {
  static constexpr std::array entries{RawCase{LogPrivacy::public_, "public"}, RawCase{LogPrivacy::private_, "private"},
                                      RawCase{LogPrivacy::sensitive, "sensitive"}};
};

}  // namespace tessaran
