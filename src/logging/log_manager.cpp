/*
 * Takes each event through filter, token buckets, redaction, taps and sinks, with handle() as the
 * path that joins them. Sinks are wrapped into entries that hold their filter, keys and drop
 * count, and matchers are built ahead whenever the configuration or the sink list changes, so
 * handle() only has to apply them. One mutex guards configuration, entries, taps and buckets: the
 * public methods that touch them lock it, while private helpers such as makeEntry() and
 * publishToTaps() take no lock themselves. A new configuration has to be stored before matchers or
 * entries are built, since both read it.
 */
#include "logging/log_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tessaran {

namespace {

// For "a::B<c::D>" the "::" at index 1 sets cut to 3; the one between the brackets is met at depth
// 1 and ignored, which leaves "B<c::D>".
std::string unqualifiedName(std::string name) {
  // Strip namespaces but keep template arguments whole: cut at the last "::"
  // that is outside angle brackets.
  int depth = 0;
  std::size_t cut = std::string::npos;
  // Written as i + 1 < size() so that name[i + 1] stays in range and an empty name skips the loop;
  // size() - 1 would wrap around at 0.
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') cut = i + 2;
  }
  return cut == std::string::npos ? name : name.substr(cut);
}

}  // namespace

LogSinkEntry::LogSinkEntry(std::shared_ptr<LogSink> sinkObject) : sink(std::move(sinkObject)) {
  // typeid on a reference to a polymorphic class gives the type of the actual object, so the id
  // names the concrete sink and not LogSink. The pointer is dereferenced here and must not be
  // null.
  const LogSink& object = *sink;
  char address[32];
  std::snprintf(address, sizeof address, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(sink.get())));
  id = unqualifiedName(demangledTypeName(typeid(object))) + "-" + address;
  filter = sink->filter();
  redactionKeys = sink->redactionKeys();
}

double LogManager::systemWallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// With 2 events a second and a burst of 5, a bucket holding 0.5 tokens gains 0.5 after 0.25 s,
// reaches 1.0, passes the event and keeps 0. A refusal stores the refilled fraction too, so
// frequent refused calls still add up to a whole token.
bool LogManager::RateLimiter::take(std::optional<Bucket>& bucket, const RateLimit& limit, double now) {
  const auto rate = static_cast<double>(limit.eventsPerSecond);
  const auto burst = static_cast<double>(limit.burst);
  if (!bucket) bucket = Bucket{burst, now};
  // A wall clock can step back; the elapsed time then counts as zero instead of taking tokens
  // away, and refilling goes on from the earlier time.
  const double elapsed = std::max(now - bucket->lastRefill, 0.0);
  const double tokens = std::min(burst, bucket->tokens + elapsed * rate);
  const bool passes = tokens >= 1.0;
  bucket->tokens = passes ? tokens - 1.0 : tokens;
  bucket->lastRefill = now;
  return passes;
}

namespace {

// take() works on an optional, so the bucket is copied out and written back whether or not the
// event passed. The lookup uses the string_view directly; a std::string is built only for a key
// seen for the first time.
bool takeFromMap(std::map<std::string, LogManager::RateLimiter::Bucket, std::less<>>& buckets, std::string_view key,
                 const RateLimit& limit, double now) {
  std::optional<LogManager::RateLimiter::Bucket> bucket;
  auto found = buckets.find(key);
  if (found != buckets.end()) bucket = found->second;
  const bool passes = LogManager::RateLimiter::take(bucket, limit, now);
  if (found != buckets.end()) {
    found->second = *bucket;
  } else {
    buckets.emplace(std::string(key), *bucket);
  }
  return passes;
}

}  // namespace

// Tokens already taken from earlier tags stay spent when a later bucket refuses, and a tag listed
// twice takes two.
bool LogManager::RateLimiter::allow(std::string_view category, std::span<const std::string> tags,
                                    const LogConfiguration& configuration, double now) {
  if (!configuration.tagRateLimits.empty()) {
    for (const auto& tag : tags) {
      auto limit = configuration.tagRateLimits.find(tag);
      if (limit == configuration.tagRateLimits.end()) continue;
      if (!takeFromMap(perTag, tag, limit->second, now)) return false;
    }
  }
  // A category with its own limit returns here and so never draws on the global bucket.
  if (auto limit = configuration.categoryRateLimits.find(category); limit != configuration.categoryRateLimits.end()) {
    return takeFromMap(perCategory, category, limit->second, now);
  }
  if (!configuration.rateLimit) return true;
  return take(global, *configuration.rateLimit, now);
}

LogManager::LogManager(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks, WallClock wallClock)
    : configuration_(std::move(configuration)), wallClock_(std::move(wallClock)) {
  rebuildMatchers();
  for (auto& sink : sinks) sinks_.push_back(makeEntry(std::move(sink)));
}

// An empty result tells handle() that the shared redacted copy will do for this sink. With
// configuration key "password", a sink asking for "password" gets no matcher, while one asking for
// "token" gets a matcher for both.
std::optional<RedactionMatcher> LogManager::unionMatcher(const std::optional<LogStringSet>& sinkKeys) const {
  if (!sinkKeys) return std::nullopt;
  LogStringSet keys = configuration_.redactedMetadataKeys;
  keys.insert(sinkKeys->begin(), sinkKeys->end());
  if (keys == configuration_.redactedMetadataKeys) return std::nullopt;
  return RedactionMatcher(keys);
}

LogManager::Entry LogManager::makeEntry(std::shared_ptr<LogSink> sink) const {
  Entry entry{LogSinkEntry(std::move(sink)), std::nullopt};
  entry.unionMatcher = unionMatcher(entry.record.redactionKeys);
  return entry;
}

// Has to run after each change of configuration_, or events would go on being redacted with the
// previous keys.
void LogManager::rebuildMatchers() {
  configurationMatcher_ = RedactionMatcher(configuration_.redactedMetadataKeys);
  for (auto& entry : sinks_) entry.unionMatcher = unionMatcher(entry.record.redactionKeys);
}

void LogManager::configure(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks) {
  std::lock_guard lock(mutex_);
  // Stored first because rebuildMatchers() and makeEntry() both read configuration_.
  configuration_ = std::move(configuration);
  rebuildMatchers();
  sinks_.clear();
  for (auto& sink : sinks) sinks_.push_back(makeEntry(std::move(sink)));
  rateLimiter_ = RateLimiter{};
}

void LogManager::updateConfiguration(LogConfiguration configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
  // The sinks' filters and keys were read when they were registered; only the
  // union with the new configuration's keys changes.
  rebuildMatchers();
  // Old buckets hold tokens counted under the previous limits; new ones start full under the new
  // limits.
  rateLimiter_ = RateLimiter{};
}

void LogManager::addSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(makeEntry(std::move(sink)));
}

// The mutex stays locked through the sinks' writes. It is not recursive, so a sink must not call
// back into this manager from write().
void LogManager::handle(const LogEvent& event) {
  std::lock_guard lock(mutex_);
  const LogConfiguration& configuration = configuration_;
  // Runs before the limiter, so an event the configuration refuses costs no token; it is not added
  // to the sinks' dropped counts either.
  if (!configuration.allowsTagTexts(event.level, event.category, event.tags, false)) return;
  if (!rateLimiter_.allow(event.category, event.tags, configuration, wallClock_())) {
    recordRateLimitedDrop();
    return;
  }
  // Redact once for the configuration's keys; a sink whose keys add to them
  // gets its own pass over the unredacted event.
  std::optional<LogEvent> redactedCopy;
  if (!configurationMatcher_.isEmpty() && !event.metadata.empty()) {
    redactedCopy = event;
    redactedCopy->metadata = redactMetadata(event.metadata, configurationMatcher_);
  }
  const LogEvent& redacted = redactedCopy ? *redactedCopy : event;
  publishToTaps(redacted);
  for (auto& entry : sinks_) {
    if (entry.record.filter && !entry.record.filter->allowsTagTexts(event.level, event.category, event.tags)) {
      ++entry.record.dropped;
      continue;
    }
    try {
      // Starts again from the unredacted event with the combined keys, so this sink's copy hides
      // at least what the shared one hides.
      if (entry.unionMatcher && !event.metadata.empty()) {
        LogEvent own = event;
        own.metadata = redactMetadata(event.metadata, *entry.unionMatcher);
        entry.record.sink->write(own);
      } else {
        entry.record.sink->write(redacted);
      }
    } catch (...) {
      // A sink must report its own failures; one that throws anyway must not
      // take the consumer (and every other sink) down with it.
    }
  }
}

void LogManager::flushSinks() {
  std::lock_guard lock(mutex_);
  for (auto& entry : sinks_) {
    try {
      entry.record.sink->flush();
    } catch (...) {
      // As in handle(): a sink never fails towards the manager.
    }
  }
}

// Ended taps are collected first and erased afterwards, because erasing inside the loop would
// invalidate the iterator it stands on.
void LogManager::publishToTaps(const LogEvent& event) {
  if (taps_.empty()) return;
  std::vector<LogUUID> terminated;
  for (auto& [id, continuation] : taps_) {
    if (continuation->yield(event) == LogEventStream::YieldResult::terminated) terminated.push_back(id);
  }
  for (const auto& id : terminated) taps_.erase(id);
}

// The limiter refuses before the sinks are visited, so the drop also counts for a sink whose own
// filter would have refused the event.
void LogManager::recordRateLimitedDrop() {
  for (auto& entry : sinks_) ++entry.record.dropped;
}

void LogManager::addTap(LogUUID id, std::shared_ptr<LogEventStream::Continuation> continuation) {
  std::lock_guard lock(mutex_);
  taps_.insert_or_assign(id, std::move(continuation));
}

void LogManager::removeTap(LogUUID id) {
  std::lock_guard lock(mutex_);
  taps_.erase(id);
}

void LogManager::finishTaps() {
  std::map<LogUUID, std::shared_ptr<LogEventStream::Continuation>> taps;
  {
    std::lock_guard lock(mutex_);
    // The swap leaves the manager without taps in one step, so an event handled later reaches none
    // of those being finished.
    taps.swap(taps_);
  }
  // Outside the lock: finishing runs the streams' termination callbacks.
  for (auto& [id, continuation] : taps) continuation->finish();
}

std::size_t LogManager::tapCount() const {
  std::lock_guard lock(mutex_);
  return taps_.size();
}

std::map<std::string, std::uint64_t> LogManager::sinkDroppedCounts() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::uint64_t> counts;
  for (const auto& entry : sinks_) counts.insert_or_assign(entry.record.id, entry.record.dropped);
  return counts;
}

LogEvent LogManager::redact(const LogEvent& event, const LogStringSet& keys) {
  LogEvent copy = event;
  if (keys.empty() || event.metadata.empty()) return copy;
  copy.metadata = redactMetadata(event.metadata, RedactionMatcher(keys));
  return copy;
}

LogConfiguration LogManager::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

}  // namespace tessaran
