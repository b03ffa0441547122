#include "logging/log.h"

#include <chrono>

#include "logging/detail/log_runtime.h"

namespace tessaran {

SourceLocation LogCallSite::sourceLocation() const {
  // Keep "module/file.cpp": the folder names the module, as the file id of
  // the platform this system was first written for does.
  std::string_view path = file;
  std::size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::size_t previous = path.rfind('/', last - 1);
    if (previous != std::string_view::npos) path.remove_prefix(previous + 1);
  }
  return SourceLocation{std::string(path), std::string(function), line};
}

void mergeReservedMetadata(LogMetadata& metadata, const LogValue::Object& reserved) {
  const std::string root(LogReservedMetadata::root);
  auto existing = metadata.find(root);
  if (existing != metadata.end()) {
    if (auto* object = std::get_if<LogValue::Object>(&existing->second.storage)) {
      for (const auto& [key, value] : reserved) object->insert_or_assign(key, value);
      return;
    }
  }
  metadata.insert_or_assign(root, LogValue(reserved));
}

Log Log::withTags(const LogTagSet& tags) const {
  Log copy = *this;
  copy.context.tags.insert(tags.begin(), tags.end());
  return copy;
}

Log Log::withMetadata(const LogMetadata& metadata) const {
  Log copy = *this;
  mergeMetadata(copy.context.metadata, metadata, LogContext::MergePolicy::replaceWithNew);
  return copy;
}

void Log::marker(std::string_view name, const LogMetadataProducer& metadata, std::source_location location) const {
  // Markers evaluate their metadata eagerly, before the filter.
  LogMetadata evaluated = metadata.evaluate();
  mergeReservedMetadata(evaluated, {{std::string(LogReservedMetadata::kind), LogValue(LogReservedMetadata::marker)},
                                    {std::string(LogReservedMetadata::name), LogValue(name)}});
  const LogTag tag = LogTag::marker(name);
  const std::string message = "MARKER " + std::string(name);
  emitEvaluatedMetadata(LogLevel::notice, LogMessage(message, location), std::span<const LogTag>(&tag, 1), &evaluated,
                        {}, CallSiteSource{nullptr, &location});
}

void Log::emit(LogLevel level, const LogMessage& message, std::span<const LogTag> tags,
               const LogMetadataProducer& metadata, const LogCallSite& site) const {
  emitEvaluatedMetadata(level, message, tags, nullptr, metadata, CallSiteSource{&site, nullptr});
}

void Log::emitEvaluatedMetadata(LogLevel level, const LogMessage& message, std::span<const LogTag> callTags,
                                LogMetadata* ready, const LogMetadataProducer& producer, CallSiteSource site) const {
  // Fast path: no allocation, no lock, nothing evaluated until the filter
  // passes; the level calls have refused what lies below every passing level.
  if (refusedByLevel(level)) return;
  auto& runtime = LogSystem::Runtime::shared();
  const LogConfiguration& configuration = *runtime.cachedConfiguration();
  const LogContext& scoped = LogSystem::TaskLocalContext::current();
  LogTagSet callTagSet;
  if (!callTags.empty()) callTagSet.insert(callTags.begin(), callTags.end());
  const LogTagSet* tagSets[] = {&context.tags, &scoped.tags, &callTagSet};
  if (!configuration.allowsUnion(level, category, tagSets, true)) return;
  // A queue that is full now refuses the event however it is built.
  if (runtime.dropsWhenFull()) return;

  // The producers below may log themselves (which may refresh this thread's
  // cached configuration) or rebind the scoped context: pin both first, and
  // decide the whole event on the configuration the filter saw.
  const std::shared_ptr<const LogConfiguration> pinnedConfiguration = runtime.cachedConfiguration();
  const auto pinnedScope = LogSystem::TaskLocalContext::currentShared();
  emitPassed(level, message, callTagSet, ready, producer, site, *pinnedConfiguration, pinnedScope.get());
}

void Log::emitPassed(LogLevel level, const LogMessage& message, const LogTagSet& callTagSet, LogMetadata* ready,
                     const LogMetadataProducer& producer, CallSiteSource site, const LogConfiguration& configuration,
                     const LogContext* pinnedScope) const {
  const auto policy = configuration.metadataMergePolicy;

  LogEvent event;
  event.metadata = context.metadata;
  if (pinnedScope) mergeMetadata(event.metadata, pinnedScope->metadata, policy);
  // Fields stay as they are until the consumer merges them (under the same policy).
  LogFields fields = ready == nullptr && producer.givesFields() ? producer.evaluateFields() : LogFields{};
  if (ready != nullptr) {
    mergeMetadata(event.metadata, std::move(*ready), policy);
  } else if (producer && !producer.givesFields()) {
    mergeMetadata(event.metadata, producer.evaluate(), policy);
  }
  event.message = message.evaluate();
  if (configuration.maxMessageBytes && event.message.size() > static_cast<std::uint64_t>(std::max<std::int64_t>(*configuration.maxMessageBytes, 0))) {
    event.message = truncateLogMessage(event.message, *configuration.maxMessageBytes);
  }
  if (configuration.includeSourceLocation) event.source = site.get().sourceLocation();
  if (configuration.includeExecutionContext) event.execution = ExecutionContext::capture();

  LogTagSet tags = context.tags;
  if (pinnedScope) tags.insert(pinnedScope->tags.begin(), pinnedScope->tags.end());
  tags.insert(callTagSet.begin(), callTagSet.end());
  event.tags = tagTexts(tags);

  event.schemaVersion = LogEvent::currentSchemaVersion;
  event.id = LogUUID::random();
  const LogInstant now = LogInstant::now();
  event.timestamp = now.timestamp;
  event.uptimeNanoseconds = now.uptimeNanoseconds;
  event.level = level;
  event.subsystem = subsystem;
  event.category = category;
  LogSystem::Runtime::shared().enqueueMoved(std::move(event), std::move(fields), policy);
}

}  // namespace tessaran
