// log_context.h: tags and metadata carried by a logger or a scope.
//
// A LogContext is added to every event written through a Log (its own
// context) or inside LogSystem::withContext (the scoped context). Merging
// keeps the tags of both sides; on a metadata key present on both sides
// replaceWithNew takes the new side's value, keepExisting the existing one.
//
//   auto merged = loggerContext.merging(scopeContext, LogContext::MergePolicy::replaceWithNew);
#pragma once

#include <array>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "logging/log_tag.h"
#include "logging/log_value.h"

namespace tessaran {

struct LogContext {
  enum class MergePolicy { keepExisting, replaceWithNew };

  LogTagSet tags;
  LogMetadata metadata;

  static const LogContext& empty();
  bool isEmpty() const noexcept { return tags.empty() && metadata.empty(); }

  // This context is the existing side, `incoming` the new side.
  LogContext merging(const LogContext& incoming, MergePolicy policy) const;

  friend bool operator==(const LogContext&, const LogContext&) = default;

  // {"tags": [{"rawValue": …}], "metadata": {…}}; both keys required.
  static LogContext decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// Adds `incoming` entries to `existing` under the policy (the one rule every
// merge of the library uses).
void mergeMetadata(LogMetadata& existing, const LogMetadata& incoming, LogContext::MergePolicy policy);
void mergeMetadata(LogMetadata& existing, LogMetadata&& incoming, LogContext::MergePolicy policy);

template <>
struct RawEnumTable<LogContext::MergePolicy> {
  static constexpr std::array entries{RawCase{LogContext::MergePolicy::keepExisting, "keepExisting"},
                                      RawCase{LogContext::MergePolicy::replaceWithNew, "replaceWithNew"}};
};

}  // namespace tessaran
