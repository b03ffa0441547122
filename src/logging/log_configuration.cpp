/*
 * Decides whether a log event passes the configured filter, and carries the logging settings to
 * and from JSON. The allow methods differ only in how the tags arrive: each wraps them in a
 * visitor for decide, which checks category, level, tags and sampling in that order. Rate limits
 * are stored and serialised here but play no part in that decision. The public constructors raise
 * some numbers to a minimum, while decoding writes the fields directly and so keeps stored values
 * as they were. Nothing here locks, so a configuration must not be changed while another thread
 * reads it.
 */
#include "logging/log_configuration.h"

#include <algorithm>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/detail/log_json.h"

namespace tessaran {

// Inside the initialisers eventsPerSecond names the parameter, not the clamped member. A rate of
// 50 without a burst gives a burst of 50; a rate of 0 without one gives 1 for both, because each
// value is clamped separately.
RateLimit::RateLimit(std::int64_t eventsPerSecond, std::optional<std::int64_t> burst)
    : eventsPerSecond(std::max<std::int64_t>(eventsPerSecond, 1)),
      burst(std::max<std::int64_t>(burst.value_or(eventsPerSecond), 1)) {}

RateLimit RateLimit::unclamped(std::int64_t eventsPerSecond, std::int64_t burst) {
  RateLimit limit;
  limit.eventsPerSecond = eventsPerSecond;
  limit.burst = burst;
  return limit;
}

// Skips the clamping, so a stored 0 comes back as 0. Code that uses a decoded limit cannot assume
// that either number is at least 1.
RateLimit RateLimit::decode(const json::JsonReader& reader) {
  return unclamped(reader.get<std::int64_t>("eventsPerSecond"), reader.get<std::int64_t>("burst"));
}

void RateLimit::encode(json::JsonWriter& writer) const {
  writer.set("eventsPerSecond", eventsPerSecond);
  writer.set("burst", burst);
}

SinkErrorSnapshot SinkErrorSnapshot::decode(const json::JsonReader& reader) {
  // The braces fill the members by position, so reordering the struct's fields means reordering
  // these reads as well.
  return {reader.get<std::string>("sink"), reader.get<std::uint64_t>("count"), reader.optional<Date>("lastTimestamp"),
          reader.optional<std::string>("lastError")};
}

void SinkErrorSnapshot::encode(json::JsonWriter& writer) const {
  writer.set("sink", sink);
  writer.set("count", count);
  writer.set("lastTimestamp", lastTimestamp);
  writer.set("lastError", lastError);
}

// Members not listed here keep their declared defaults. The limit of 4096 is in bytes of message
// text: Log::emitPassed hands a 5000-byte message to truncateLogMessage.
LogConfiguration::LogConfiguration(LogLevel minimumLevel, bool includeSourceLocation, bool includeExecutionContext)
    : filter{.minimumLevel = minimumLevel},
      includeSourceLocation(includeSourceLocation),
      includeExecutionContext(includeExecutionContext),
      textStyle(LogTextStyle::compact),
      redactedMetadataKeys{"password", "token", "authorization"},
      maxMessageBytes(4096) {}

// The stream buffer capacity is the one value adjusted here. maxMessageBytes is stored as given:
// an empty optional means no truncation, and a negative number is compared as 0 when an event is
// built.
LogConfiguration::LogConfiguration(LogFilter filter, LogPrivacy oslogPrivacy, bool includeSourceLocation,
                                   bool includeExecutionContext, LogTextStyle textStyle, LogStringSet redactedMetadataKeys,
                                   LogContext::MergePolicy metadataMergePolicy, std::int64_t streamBufferCapacity,
                                   LevelMap categoryMinimumLevels, LevelMap tagMinimumLevels,
                                   std::optional<RateLimit> rateLimit, RateLimitMap categoryRateLimits,
                                   RateLimitMap tagRateLimits, std::optional<std::int64_t> maxMessageBytes,
                                   bool deterministicJSON)
    : filter(std::move(filter)),
      oslogPrivacy(oslogPrivacy),
      includeSourceLocation(includeSourceLocation),
      includeExecutionContext(includeExecutionContext),
      textStyle(textStyle),
      redactedMetadataKeys(std::move(redactedMetadataKeys)),
      metadataMergePolicy(metadataMergePolicy),
      streamBufferCapacity(std::max(streamBufferCapacity, kMinimumStreamBufferCapacity)),
      categoryMinimumLevels(std::move(categoryMinimumLevels)),
      tagMinimumLevels(std::move(tagMinimumLevels)),
      rateLimit(rateLimit),
      categoryRateLimits(std::move(categoryRateLimits)),
      tagRateLimits(std::move(tagRateLimits)),
      maxMessageBytes(maxMessageBytes),
      deterministicJSON(deterministicJSON) {}

// A second call for the same category replaces the earlier level. The entry overrides the filter's
// minimum for that category and may be lower than it.
void LogConfiguration::setMinimumLevelForCategory(LogLevel level, std::string category) {
  categoryMinimumLevels.insert_or_assign(std::move(category), level);
}
// The key must equal the tag's complete raw text, prefix included, because decide looks it up
// exactly.
void LogConfiguration::setMinimumLevelForTag(LogLevel level, std::string tag) {
  tagMinimumLevels.insert_or_assign(std::move(tag), level);
}
void LogConfiguration::setRateLimitForCategory(RateLimit limit, std::string category) {
  categoryRateLimits.insert_or_assign(std::move(category), limit);
}
void LogConfiguration::setRateLimitForTag(RateLimit limit, std::string tag) {
  tagRateLimits.insert_or_assign(std::move(tag), limit);
}

namespace {

// `forEachTag(visit)` calls visit(text) for every tag text until visit returns true.
template <class ForEachTag>
bool decide(const LogConfiguration& configuration, LogLevel level, std::string_view category, bool applySampling,
            ForEachTag forEachTag) {
  const LogFilter& filter = configuration.filter;
  // An empty include set means no restriction. A category found in both sets is refused, since the
  // exclude test follows.
  if (!filter.includeCategories.empty() && !filter.includeCategories.contains(category)) return false;
  if (!filter.excludeCategories.empty() && filter.excludeCategories.contains(category)) return false;
  // The category entry replaces the general minimum, up or down, while tags can only raise the
  // result. With a minimum of info, a category entry of debug and a tag entry of warning, a debug
  // event passes without the tag and is refused with it.
  LogLevel threshold = filter.minimumLevel;
  if (!configuration.categoryMinimumLevels.empty()) {
    if (auto entry = configuration.categoryMinimumLevels.find(category); entry != configuration.categoryMinimumLevels.end()) {
      threshold = entry->second;
    }
  }
  if (!configuration.tagMinimumLevels.empty()) {
    forEachTag([&](const std::string& text) {
      auto entry = configuration.tagMinimumLevels.find(text);
      if (entry != configuration.tagMinimumLevels.end() && entry->second > threshold) threshold = entry->second;
      // Returning false keeps the visit going through all the tags, so the strictest tag level
      // wins whatever their order.
      return false;
    });
  }
  if (level < threshold) return false;
  if (!filter.includeTags.empty()) {
    bool shared = false;
    // The assignment is also the return value, so the visit ends at the first match. An event
    // without tags never matches and is refused whenever includeTags is set.
    forEachTag([&](const std::string& text) { return shared = filter.includeTags.contains(text); });
    if (!shared) return false;
  }
  if (!filter.excludeTags.empty()) {
    bool excluded = false;
    // One excluded tag is enough to refuse the event, even if another tag satisfied includeTags.
    forEachTag([&](const std::string& text) { return excluded = filter.excludeTags.contains(text); });
    if (excluded) return false;
  }
  // Sampling comes last, so it is consulted only for events that passed every other rule. With
  // applySampling false the sampler is not called and the answer depends on the configuration and
  // arguments alone.
  return !applySampling || logSamplingKeeps(filter.sampling.rate);
}

}  // namespace

bool LogConfiguration::allows(LogLevel level, std::string_view category, const LogTagSet& tags,
                              bool applySampling) const {
  const LogTagSet* sets[] = {&tags};
  return allowsUnion(level, category, sets, applySampling);
}

bool LogConfiguration::allowsUnion(LogLevel level, std::string_view category, std::span<const LogTagSet* const> tagSets,
                              bool applySampling) const {
  // Walks the sets in place instead of building a merged one, which keeps the filter check free of
  // allocation. A tag present in two sets is visited twice, which is harmless because decide only
  // takes a maximum or tests membership. The return leaves both loops at once.
  return decide(*this, level, category, applySampling, [tagSets](auto&& visit) {
    for (const LogTagSet* tags : tagSets) {
      for (const auto& tag : *tags) {
        if (visit(tag.rawValue)) return;
      }
    }
  });
}

// Applies the same rules for callers that hold tags as plain text, in the form LogEvent carries
// them.
bool LogConfiguration::allowsTagTexts(LogLevel level, std::string_view category, std::span<const std::string> tagTexts,
                                      bool applySampling) const {
  return decide(*this, level, category, applySampling, [tagTexts](auto&& visit) {
    for (const auto& text : tagTexts) {
      if (visit(text)) return;
    }
  });
}

namespace {

LogConfiguration::LevelMap decodeLevelMap(const json::JsonReader& reader, std::string_view key) {
  const json::Json& member = detail::requiredMember(reader, key);
  // Checked by hand because the values are read through the lenient level decoder below rather
  // than a typed get. The error path includes the key, so the message points at the offending
  // member.
  if (!member.is_object()) {
    json::fail(json::DecodingError::Case::typeMismatch, json::appended(reader.codingPath(), std::string(key)),
               "Expected an object");
  }
  LogConfiguration::LevelMap levels;
  for (const auto& [name, value] : member.items()) levels.emplace(name, decodeLogLevelLeniently(value));
  return levels;
}

LogConfiguration::RateLimitMap decodeRateLimitMap(const json::JsonReader& reader, std::string_view key) {
  auto limits = reader.get<std::map<std::string, RateLimit>>(key);
  return LogConfiguration::RateLimitMap(limits.begin(), limits.end());
}

// Copying into std::map sorts the entries by name, so the writer receives them in the same order
// whatever the source map's own order is.
template <class Map>
std::map<std::string, typename Map::mapped_type> plainMap(const Map& map) {
  return std::map<std::string, typename Map::mapped_type>(map.begin(), map.end());
}

}  // namespace

// Assigns the members directly, so the minimum stream buffer capacity is not enforced on a stored
// value. Only rateLimit and maxMessageBytes are read as optional.
LogConfiguration LogConfiguration::decode(const json::JsonReader& reader) {
  LogConfiguration configuration;
  configuration.filter = reader.get<LogFilter>("filter");
  configuration.oslogPrivacy = reader.get<LogPrivacy>("oslogPrivacy");
  configuration.includeSourceLocation = reader.get<bool>("includeSourceLocation");
  configuration.includeExecutionContext = reader.get<bool>("includeExecutionContext");
  configuration.textStyle = reader.get<LogTextStyle>("textStyle");
  auto keys = reader.get<std::vector<std::string>>("redactedMetadataKeys");
  configuration.redactedMetadataKeys = LogStringSet(keys.begin(), keys.end());
  configuration.metadataMergePolicy = reader.get<LogContext::MergePolicy>("metadataMergePolicy");
  configuration.streamBufferCapacity = reader.get<std::int64_t>("streamBufferCapacity");
  configuration.categoryMinimumLevels = decodeLevelMap(reader, "categoryMinimumLevels");
  configuration.tagMinimumLevels = decodeLevelMap(reader, "tagMinimumLevels");
  configuration.rateLimit = reader.optional<RateLimit>("rateLimit");
  configuration.categoryRateLimits = decodeRateLimitMap(reader, "categoryRateLimits");
  configuration.tagRateLimits = decodeRateLimitMap(reader, "tagRateLimits");
  configuration.maxMessageBytes = reader.optional<std::int64_t>("maxMessageBytes");
  configuration.deterministicJSON = reader.get<bool>("deterministicJSON");
  return configuration;
}

// Each key here must match the one decode reads; renaming a key on one side alone breaks reading
// back what was written.
void LogConfiguration::encode(json::JsonWriter& writer) const {
  writer.set("filter", filter);
  writer.set("oslogPrivacy", oslogPrivacy);
  writer.set("includeSourceLocation", includeSourceLocation);
  writer.set("includeExecutionContext", includeExecutionContext);
  writer.set("textStyle", textStyle);
  writer.set("redactedMetadataKeys", std::vector<std::string>(redactedMetadataKeys.begin(), redactedMetadataKeys.end()));
  writer.set("metadataMergePolicy", metadataMergePolicy);
  writer.set("streamBufferCapacity", streamBufferCapacity);
  writer.set("categoryMinimumLevels", plainMap(categoryMinimumLevels));
  writer.set("tagMinimumLevels", plainMap(tagMinimumLevels));
  writer.set("rateLimit", rateLimit);
  writer.set("categoryRateLimits", plainMap(categoryRateLimits));
  writer.set("tagRateLimits", plainMap(tagRateLimits));
  writer.set("maxMessageBytes", maxMessageBytes);
  writer.set("deterministicJSON", deterministicJSON);
}

}  // namespace tessaran
