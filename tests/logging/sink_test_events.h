// sink_test_events.h: events as the sinks' tests need them, with fixed
// identity and time so that encoded lines can be compared byte for byte.
#pragma once

#include <chrono>
#include <string>

#include "logging/log_event.h"

namespace tessaran::testing {

inline LogEvent sinkTestEvent(std::string message, LogLevel level = LogLevel::info) {
  LogEvent event;
  event.id = *LogUUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  event.timestamp = Date(std::chrono::seconds(1'765'390'287));  // 2025-12-10T18:11:27Z
  event.uptimeNanoseconds = 42;
  event.level = level;
  event.subsystem = "io.tessaran.tests";
  event.category = "sinks";
  event.message = std::move(message);
  return event;
}

}  // namespace tessaran::testing
