/*
 * Combines the tags and metadata of two log contexts and converts a context to and from JSON.
 * Merging copies the existing side, adds the incoming tags and leaves the metadata to
 * mergeMetadata, where the policy settles keys found on both sides.
 */
#include "logging/log_context.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/detail/log_json.h"

namespace tessaran {

const LogContext& LogContext::empty() {
  // Built on first use, and thread-safely so; callers share this one object by reference.
  static const LogContext kEmpty;
  return kEmpty;
}

void mergeMetadata(LogMetadata& existing, const LogMetadata& incoming, LogContext::MergePolicy policy) {
  for (const auto& [key, value] : incoming) {
    if (policy == LogContext::MergePolicy::replaceWithNew) {
      existing.insert_or_assign(key, value);
    } else {
      existing.try_emplace(key, value);
    }
  }
}

void mergeMetadata(LogMetadata& existing, LogMetadata&& incoming, LogContext::MergePolicy policy) {
  // With no existing keys there is nothing to clash, so both policies give the same result and the
  // map can be taken over whole.
  if (existing.empty()) {
    existing = std::move(incoming);
    return;
  }
  for (auto& [key, value] : incoming) {
    if (policy == LogContext::MergePolicy::replaceWithNew) {
      existing.insert_or_assign(key, std::move(value));
    } else {
      existing.try_emplace(key, std::move(value));
    }
  }
}

LogContext LogContext::merging(const LogContext& incoming, MergePolicy policy) const {
  LogContext result = *this;
  result.tags.insert(incoming.tags.begin(), incoming.tags.end());
  mergeMetadata(result.metadata, incoming.metadata, policy);
  return result;
}

LogContext LogContext::decode(const json::JsonReader& reader) {
  LogContext context;
  for (auto& tag : reader.get<std::vector<LogTag>>("tags")) context.tags.insert(std::move(tag));
  context.metadata = detail::requiredMetadata(reader, "metadata");
  return context;
}

void LogContext::encode(json::JsonWriter& writer) const {
  writer.set("tags", std::vector<LogTag>(tags.begin(), tags.end()));
  writer.setRaw("metadata", metadataToJson(metadata));
}

}  // namespace tessaran
