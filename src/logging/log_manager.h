// log_manager.h: what happens to each accepted log event.
//
// For each event the manager applies, in this order: the configuration's
// filter (without sampling, which the emit path already applied), the rate
// limits, the configuration's redaction, the taps, and then for each sink in
// registration order the sink's own filter, the redaction with the union of
// the configuration's and the sink's keys, and the write. It counts per sink
// the events the sink did not receive (its filter or a rate limit).
//
// Thread: the runtime calls handle() and everything else from its one
// consumer thread; an internal mutex also serialises the few calls made from
// other threads at shutdown. Sinks are written one after another and each
// write is waited for. The wall clock is injected so tests can drive the
// token buckets.
//
//   LogManager manager(configuration, {sink}, [&] { return fakeNow; });
//   manager.handle(event);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "logging/log_configuration.h"
#include "logging/log_event.h"
#include "logging/log_event_stream.h"
#include "logging/log_redaction.h"
#include "logging/log_sink.h"
#include "logging/log_uuid.h"

namespace tessaran {

// The runtime's record of one registered sink (LogSystem::SinkEntry).
struct LogSinkEntry {
  // The sink's type name, "-", and the sink object's address in hexadecimal.
  std::string id;
  std::shared_ptr<LogSink> sink;
  // Read once, when the entry is made.
  std::optional<LogFilter> filter;
  std::optional<LogStringSet> redactionKeys;
  // Events this sink did not receive because of its filter or a rate limit.
  std::uint64_t dropped = 0;

  explicit LogSinkEntry(std::shared_ptr<LogSink> sink);
};

class LogManager {
 public:
  // Seconds since 1970 as a double (the wall clock).
  using WallClock = std::function<double()>;
  static double systemWallClock();

  class RateLimiter {
   public:
    struct Bucket {
      double tokens = 0;
      double lastRefill = 0;
      friend bool operator==(const Bucket&, const Bucket&) = default;
    };

    // One token from each limited tag (the first empty bucket refuses at
    // once), then one from the category's bucket or, when the category has
    // no limit, from the global one.
    bool allow(std::string_view category, std::span<const std::string> tags, const LogConfiguration& configuration,
               double now);

    // The refill-and-take arithmetic of one bucket (created full when absent).
    static bool take(std::optional<Bucket>& bucket, const RateLimit& limit, double now);

    std::optional<Bucket> global;
    std::map<std::string, Bucket, std::less<>> perCategory;
    std::map<std::string, Bucket, std::less<>> perTag;
  };

  LogManager(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks,
             WallClock wallClock = systemWallClock);

  // New configuration and sink list (counts start at 0), fresh rate limiter; taps stay.
  void configure(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks);
  // New configuration and fresh rate limiter; sinks, counts and taps stay.
  void updateConfiguration(LogConfiguration configuration);
  void addSink(std::shared_ptr<LogSink> sink);

  void handle(const LogEvent& event);
  // Every sink's flush(), in list order.
  void flushSinks();

  void addTap(LogUUID id, std::shared_ptr<LogEventStream::Continuation> continuation);
  void removeTap(LogUUID id);
  void finishTaps();
  std::size_t tapCount() const;

  // Sink id to dropped count; of two entries with one id the later one counts.
  std::map<std::string, std::uint64_t> sinkDroppedCounts() const;

  // A copy whose metadata has every value matching `keys` replaced.
  static LogEvent redact(const LogEvent& event, const LogStringSet& keys);

  LogConfiguration configuration() const;

 private:
  struct Entry {
    LogSinkEntry record;
    // Set only when the sink's keys add to the configuration's.
    std::optional<RedactionMatcher> unionMatcher;
  };

  Entry makeEntry(std::shared_ptr<LogSink> sink) const;
  std::optional<RedactionMatcher> unionMatcher(const std::optional<LogStringSet>& sinkKeys) const;
  void rebuildMatchers();
  void publishToTaps(const LogEvent& event);
  void recordRateLimitedDrop();

  mutable std::mutex mutex_;
  LogConfiguration configuration_;
  RedactionMatcher configurationMatcher_;
  std::vector<Entry> sinks_;
  std::map<LogUUID, std::shared_ptr<LogEventStream::Continuation>> taps_;
  RateLimiter rateLimiter_;
  WallClock wallClock_;
};

}  // namespace tessaran
