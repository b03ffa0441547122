/*
 * Supplies the parts of a log event, namely the capped message, the time and the details of the
 * calling thread, and converts events to and from JSON. LogInstant::now pairs wall time with
 * monotonic uptime and keeps a short-lived offset between the two clocks in each thread, so it
 * needs no lock. The encode methods write the keys their decode counterparts read, so a key must
 * change in both.
 */
#include "logging/log_event.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/detail/log_json.h"
#include "logging/log_text.h"

namespace tessaran {

std::string truncateLogMessage(std::string_view message, std::int64_t maxBytes) {
  // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // number and disable the cap.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 0));
  if (message.size() <= limit) return std::string(message);
  // The limit counts bytes, so the cut can fall inside a multi-byte character; repairedUtf8 is
  // there for that broken tail. The marker comes on top of the limit: "abcdefgh" with limit 4
  // gives "abcd...(truncated)", 18 bytes.
  std::string result = repairedUtf8(message.substr(0, limit));
  result += "...(truncated)";
  return result;
}

std::uint64_t monotonicUptimeNanoseconds() {
  // The monotonic clock does not jump when the wall clock is set, so differences between two
  // readings stay meaningful.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

LogInstant LogInstant::now() {
  constexpr std::uint64_t kOffsetLifetimeNanoseconds = 1'000'000;
  struct Offset {
    bool known = false;
    std::uint64_t readAt = 0;  // uptime
    Date::duration wallMinusUptime{};
  };
  thread_local Offset offset;
  const std::uint64_t uptime = monotonicUptimeNanoseconds();
  const auto sinceBoot = [](std::uint64_t nanoseconds) {
    return std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(nanoseconds));
  };
  // An offset read at uptime 5,000,000 still serves at 5,999,999 and is renewed at 6,000,000. A
  // step of the wall clock can therefore go unnoticed in a thread for up to a millisecond after
  // its last reading.
  if (!offset.known || uptime - offset.readAt >= kOffsetLifetimeNanoseconds) {
    const Date wall = std::chrono::system_clock::now();
    // The wall clock was read between the two uptime reads: taken against
    // their middle, the offset errs by at most half the time between them.
    const std::uint64_t after = monotonicUptimeNanoseconds();
    // With uptime reads of 1,000 and 1,200 the wall time is matched to 1,100. The age counts from
    // the first read.
    offset = {true, uptime, wall.time_since_epoch() - sinceBoot(uptime + (after - uptime) / 2)};
    return {wall, uptime};
  }
  return {Date(offset.wallMinusUptime + sinceBoot(uptime)), uptime};
}

SourceLocation SourceLocation::decode(const json::JsonReader& reader) {
  return {reader.get<std::string>("fileID"), reader.get<std::string>("function"), reader.get<std::uint64_t>("line")};
}

void SourceLocation::encode(json::JsonWriter& writer) const {
  writer.set("fileID", fileID);
  writer.set("function", function);
  writer.set("line", line);
}

// Describes the calling thread, so it must run on the thread that logs. queueLabel is not filled
// in here.
ExecutionContext ExecutionContext::capture() {
  ExecutionContext context;
  const pid_t process = getpid();
  const pid_t thread = gettid();
  // On Linux the main thread's ID equals the process ID.
  context.isMainThread = thread == process;
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) context.threadName = std::string(name);
  // getpriority can return -1 as a genuine nice value, so only errno tells an error apart, and it
  // must be cleared first.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  context.taskPriority = errno == 0 ? "nice " + std::to_string(nice) : std::string("unknown");
  context.processID = static_cast<std::int32_t>(process);
  if (thread > 0) context.threadID = static_cast<std::uint64_t>(thread);
  return context;
}

ExecutionContext ExecutionContext::decode(const json::JsonReader& reader) {
  ExecutionContext context;
  context.isMainThread = reader.get<bool>("isMainThread");
  context.threadName = reader.optional<std::string>("threadName");
  context.queueLabel = reader.optional<std::string>("queueLabel");
  context.taskPriority = reader.optional<std::string>("taskPriority");
  context.processID = reader.get<std::int32_t>("processID");
  context.threadID = reader.optional<std::uint64_t>("threadID");
  return context;
}

void ExecutionContext::encode(json::JsonWriter& writer) const {
  writer.set("isMainThread", isMainThread);
  writer.set("threadName", threadName);
  writer.set("queueLabel", queueLabel);
  writer.set("taskPriority", taskPriority);
  writer.set("processID", processID);
  writer.set("threadID", threadID);
}

LogEvent LogEvent::decode(const json::JsonReader& reader) {
  using Case = json::DecodingError::Case;
  LogEvent event;
  event.schemaVersion = reader.get<std::int64_t>("schemaVersion");
  auto idText = reader.get<std::string>("id");
  auto id = LogUUID::parse(idText);
  // The ID is read as text and parsed here, so the error can name the "id" key in its path. The
  // next line relies on json::fail not returning.
  if (!id) json::fail(Case::dataCorrupted, json::appended(reader.codingPath(), "id"), "Attempted to decode UUID from invalid UUID string.");
  event.id = *id;
  event.timestamp = reader.get<Date>("timestamp");
  event.uptimeNanoseconds = reader.optional<std::uint64_t>("uptimeNanoseconds");
  event.level = detail::requiredLevel(reader, "level");
  event.subsystem = reader.get<std::string>("subsystem");
  event.category = reader.get<std::string>("category");
  event.message = reader.get<std::string>("message");
  // Tags are plain strings in an event, whereas LogContext encodes them as LogTag values.
  event.tags = reader.get<std::vector<std::string>>("tags");
  event.metadata = detail::requiredMetadata(reader, "metadata");
  event.source = reader.optional<SourceLocation>("source");
  event.execution = reader.optional<ExecutionContext>("execution");
  return event;
}

void LogEvent::encode(json::JsonWriter& writer) const {
  writer.set("schemaVersion", schemaVersion);
  writer.set("id", id.text());
  writer.set("timestamp", timestamp);
  writer.set("uptimeNanoseconds", uptimeNanoseconds);
  writer.set("level", level);
  writer.set("subsystem", subsystem);
  writer.set("category", category);
  writer.set("message", message);
  writer.set("tags", tags);
  // metadataToJson has already produced JSON, so it goes in through setRaw rather than set.
  writer.setRaw("metadata", metadataToJson(metadata));
  writer.set("source", source);
  writer.set("execution", execution);
}

}  // namespace tessaran
