// log_event.h: one log record and the pieces it is made of.
//
// LogEvent is what the emit path of Log builds on the caller's thread and
// what sinks receive (filtered and redacted) on the runtime's consumer
// thread. Its JSON form has the keys of its fields; "uptimeNanoseconds",
// "source" and "execution" are left out when absent. Values only.
//
//   LogEvent event{.level = LogLevel::error, .subsystem = "io.tessaran.TessaranHost", .category = "http",
//                  .message = "listener failed", .metadata = {{"port", 4280}}};
//   std::string line = json::encodeText(event);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "logging/log_level.h"
#include "logging/log_uuid.h"
#include "logging/log_value.h"

namespace tessaran {

// The message to store: unchanged when its UTF-8 form has at most
// max(maxBytes, 0) bytes; otherwise that many bytes (an incomplete last
// character becomes U+FFFD) followed by "...(truncated)", which is not counted.
std::string truncateLogMessage(std::string_view message, std::int64_t maxBytes);

// Where a log call was made.
struct SourceLocation {
  std::string fileID;
  std::string function;
  std::uint64_t line = 0;

  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
  static SourceLocation decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// Which thread and process made an event. On Linux: the main thread is the
// one whose thread id equals the process id, the name comes from
// pthread_getname_np, the id from gettid, and the priority is the thread's
// nice value ("nice 0"); dispatch queues have no counterpart, so
// `queueLabel` stays absent.
struct ExecutionContext {
  bool isMainThread = false;
  std::optional<std::string> threadName;
  std::optional<std::string> queueLabel;
  std::optional<std::string> taskPriority;
  std::int32_t processID = 0;
  std::optional<std::uint64_t> threadID;

  // Facts of the calling thread.
  static ExecutionContext capture();

  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
  static ExecutionContext decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct LogEvent {
  static constexpr std::int64_t currentSchemaVersion = 1;

  std::int64_t schemaVersion = currentSchemaVersion;
  LogUUID id;
  Date timestamp;
  std::optional<std::uint64_t> uptimeNanoseconds;
  LogLevel level = LogLevel::info;
  std::string subsystem;
  std::string category;
  std::string message;
  std::vector<std::string> tags;  // raw tag texts, ascending, no duplicates
  LogMetadata metadata;
  std::optional<SourceLocation> source;
  std::optional<ExecutionContext> execution;

  friend bool operator==(const LogEvent&, const LogEvent&) = default;

  // Every key but "uptimeNanoseconds", "source" and "execution" is required;
  // the level is read leniently, metadata values with ISO 8601 dates.
  static LogEvent decode(const json::JsonReader& reader);
  // Fails with json::EncodingError for a non-finite double in the metadata.
  void encode(json::JsonWriter& writer) const;
};

// The keys and values that spans and markers keep under the one top-level
// metadata key "_msl".
struct LogReservedMetadata {
  static constexpr std::string_view root = "_msl";
  static constexpr std::string_view kind = "kind";
  static constexpr std::string_view name = "name";
  static constexpr std::string_view phase = "phase";
  static constexpr std::string_view spanID = "span_id";
  static constexpr std::string_view startLocation = "start_location";
  static constexpr std::string_view endLocation = "end_location";
  static constexpr std::string_view marker = "marker";
  static constexpr std::string_view span = "span";
  static constexpr std::string_view start = "start";
  static constexpr std::string_view end = "end";
};

// Nanoseconds of CLOCK_MONOTONIC (the uptime clock).
std::uint64_t monotonicUptimeNanoseconds();

// The wall-clock time and the uptime of one instant, for an event.
struct LogInstant {
  Date timestamp;
  std::uint64_t uptimeNanoseconds = 0;

  // One clock read on a thread that logs often: the wall clock differs from
  // the uptime clock by an offset that changes only when the wall clock is
  // set (both are slewed alike), so each thread keeps the offset and reads
  // the wall clock again only once a millisecond has passed. A wall clock
  // that is set shows in events within that millisecond.
  static LogInstant now();
};

}  // namespace tessaran
