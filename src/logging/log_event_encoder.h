// log_event_encoder.h: the one JSON encoding of log events that every
// JSON-writing sink shares (the standard-output sink and the file sink).
//
// Settings: ISO 8601 dates (UTC, whole seconds, "Z"); "/" written as is;
// compact (one event is one line, no line feed added); keys sorted. The
// shared JSON layer always sorts keys, so `deterministicJSON` only records
// what the caller asked for. Text that is not valid UTF-8 is written with
// U+FFFD in its place. A double that is infinite or not a number cannot be
// written: encode() then throws json::EncodingError.
//
//   LogEventEncoder encoder = makeLogEventEncoder(configuration.deterministicJSON);
//   std::string line = encoder.encode(event) + "\n";
#pragma once

#include <string>
#include <string_view>

#include "logging/log_event.h"

namespace tessaran {

class LogEventEncoder {
 public:
  explicit LogEventEncoder(bool deterministicJSON) : deterministicJSON_(deterministicJSON) {}

  // One compact JSON object; throws json::EncodingError.
  std::string encode(const LogEvent& event) const;
  bool deterministicJSON() const noexcept { return deterministicJSON_; }

 private:
  bool deterministicJSON_;
};

inline LogEventEncoder makeLogEventEncoder(bool deterministicJSON) { return LogEventEncoder(deterministicJSON); }

// `text` as a quoted JSON string, escaped, with U+FFFD for broken UTF-8.
std::string jsonStringLiteral(std::string_view text);

}  // namespace tessaran
