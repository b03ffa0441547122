// log_configuration.h: the one value that tunes the logging library.
//
// LogConfiguration holds the global filter, per-category and per-tag
// thresholds, rate limits, redaction keys, the merge policy, the text style,
// the system-log privacy, whether events carry their call site and thread,
// the queue capacity, the message cap and deterministic JSON. It is a plain
// copyable value: the runtime keeps the current one, and the emit path and
// the log manager each decide on their own copy.
//
//   LogConfiguration configuration(LogLevel::info, false, false);   // the standard configuration
//   configuration.setMinimumLevelForCategory(LogLevel::debug, "pairing");
//   configuration.applyEnvironmentOverrides("TESSARAN_LOG_");          // e.g. TESSARAN_LOG_MIN_LEVEL=debug
//
// Environment overrides read the variables <prefix><SUFFIX> for twenty
// suffixes (MIN_LEVEL, LEVEL, INCLUDE_CATEGORIES, …, DETERMINISTIC_JSON); a
// value that does not parse leaves its field alone and is never an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "logging/log_context.h"
#include "logging/log_filter.h"
#include "logging/log_level.h"
#include "logging/log_tag.h"
#include "logging/log_text_style.h"

namespace tessaran {

// A token bucket: refills `eventsPerSecond` tokens a second up to `burst`.
struct RateLimit {
  std::int64_t eventsPerSecond = 1;
  std::int64_t burst = 1;

  RateLimit() = default;
  // Both raised to at least 1; a missing burst is the given rate (before raising).
  explicit RateLimit(std::int64_t eventsPerSecond, std::optional<std::int64_t> burst = std::nullopt);
  // Exactly these numbers, as a decoded configuration holds them.
  static RateLimit unclamped(std::int64_t eventsPerSecond, std::int64_t burst);

  friend bool operator==(const RateLimit&, const RateLimit&) = default;
  static RateLimit decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// What the runtime reports about one failing sink.
struct SinkErrorSnapshot {
  std::string sink;
  std::uint64_t count = 0;
  std::optional<Date> lastTimestamp;
  std::optional<std::string> lastError;

  friend bool operator==(const SinkErrorSnapshot&, const SinkErrorSnapshot&) = default;
  static SinkErrorSnapshot decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct LogConfiguration {
  using LevelMap = std::map<std::string, LogLevel, std::less<>>;
  using RateLimitMap = std::map<std::string, RateLimit, std::less<>>;
  using Environment = std::map<std::string, std::string, std::less<>>;

  // Where overrides come from; the environment is the only source.
  struct OverrideSource {
    std::string prefix;
    static OverrideSource environment(std::string prefix) { return {std::move(prefix)}; }
    friend bool operator==(const OverrideSource&, const OverrideSource&) = default;
  };

  static constexpr std::int64_t kMinimumStreamBufferCapacity = 16;

  LogFilter filter{.minimumLevel = LogLevel::info};
  LogPrivacy oslogPrivacy = LogPrivacy::private_;
  bool includeSourceLocation = false;
  bool includeExecutionContext = false;
  LogTextStyle textStyle = LogTextStyle::pretty;
  LogStringSet redactedMetadataKeys;
  LogContext::MergePolicy metadataMergePolicy = LogContext::MergePolicy::replaceWithNew;
  std::int64_t streamBufferCapacity = 1024;
  LevelMap categoryMinimumLevels;
  LevelMap tagMinimumLevels;
  std::optional<RateLimit> rateLimit;
  RateLimitMap categoryRateLimits;
  RateLimitMap tagRateLimits;
  std::optional<std::int64_t> maxMessageBytes;
  bool deterministicJSON = false;

  // The parameterless configuration: info, pretty text, no redaction keys, no message cap.
  LogConfiguration() = default;
  // The standard configuration: compact text, the keys "password", "token"
  // and "authorization", a 4096-byte message cap.
  LogConfiguration(LogLevel minimumLevel, bool includeSourceLocation, bool includeExecutionContext);
  // Every field in declaration order; a capacity below 16 is stored as 16.
  LogConfiguration(LogFilter filter, LogPrivacy oslogPrivacy, bool includeSourceLocation, bool includeExecutionContext,
                   LogTextStyle textStyle, LogStringSet redactedMetadataKeys, LogContext::MergePolicy metadataMergePolicy,
                   std::int64_t streamBufferCapacity, LevelMap categoryMinimumLevels, LevelMap tagMinimumLevels,
                   std::optional<RateLimit> rateLimit, RateLimitMap categoryRateLimits, RateLimitMap tagRateLimits,
                   std::optional<std::int64_t> maxMessageBytes, bool deterministicJSON);

  void setMinimumLevelForCategory(LogLevel level, std::string category);
  void setMinimumLevelForTag(LogLevel level, std::string tag);
  void setRateLimitForCategory(RateLimit limit, std::string category);
  void setRateLimitForTag(RateLimit limit, std::string tag);

  // Reads <prefix><SUFFIX> from one snapshot of the process environment.
  void applyEnvironmentOverrides(std::string_view prefix);
  // The same over a given environment (tests, or a caller's own snapshot).
  void applyEnvironmentOverrides(std::string_view prefix, const Environment& environment);
  // Each source in order; a later source wins for every field it sets.
  void applyOverrides(std::span<const OverrideSource> sources);
  void applyOverrides(std::span<const OverrideSource> sources, const Environment& environment);
  LogConfiguration applyingOverrides(std::span<const OverrideSource> sources) const;

  // Categories, the threshold (category entry, else the filter's minimum,
  // raised by tag entries), tags, then sampling when asked.
  bool allows(LogLevel level, std::string_view category, const LogTagSet& tags, bool applySampling) const;
  // The same decision over several tag sets at once (their union), for the
  // emit path, which must not build a merged set before it knows the event passes.
  bool allowsUnion(LogLevel level, std::string_view category, std::span<const LogTagSet* const> tagSets,
              bool applySampling) const;
  // The same decision over raw tag texts (the form events carry).
  bool allowsTagTexts(LogLevel level, std::string_view category, std::span<const std::string> tagTexts,
                         bool applySampling) const;

  friend bool operator==(const LogConfiguration&, const LogConfiguration&) = default;
  // All keys but "rateLimit" and "maxMessageBytes" required; no bounds applied.
  static LogConfiguration decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;

  // The value parsers of the environment overrides; none fails.
  static std::optional<bool> parseBool(std::string_view text);
  static std::optional<LogTextStyle> parseTextStyle(std::string_view text);
  static std::optional<LogContext::MergePolicy> parseMergePolicy(std::string_view text);
  static std::vector<std::string> parseList(std::string_view text);
  static LevelMap parseLevelMap(std::string_view text);
  static RateLimitMap parseRateLimitMap(std::string_view text);
  // Optional sign and decimal digits only, nothing else, no overflow.
  static std::optional<std::int64_t> parseInteger(std::string_view text);
  // strtod in the C locale; rejected when empty, led by white space, or with text left over.
  static std::optional<double> parseNumber(std::string_view text);

  // A snapshot of the process environment.
  static Environment processEnvironment();
};

}  // namespace tessaran
