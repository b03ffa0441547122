// log_tag.h: tags that mark log events (features, bugs, markers).
//
// A tag is its raw text; two tags are equal when their texts are. The
// prefixed constructors normalise the name: trimmed, and every run of white
// space replaced by one "_" (letter case kept).
//
//   LogTag::feature("  new   sign in\tflow ").rawValue == "feature:new_sign_in_flow"
//   LogTag("has space").rawValue == "has space"    // plain construction keeps the text
#pragma once

#include <compare>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"

namespace tessaran {

// Trims white space and line breaks and replaces each inner run of white
// space by one "_".
std::string sanitizedTagName(std::string_view name);

struct LogTag {
  std::string rawValue;

  LogTag() = default;
  LogTag(std::string raw) : rawValue(std::move(raw)) {}  // NOLINT: a text converts to a tag unchanged
  LogTag(std::string_view raw) : rawValue(raw) {}        // NOLINT
  LogTag(const char* raw) : rawValue(raw) {}             // NOLINT

  static LogTag feature(std::string_view name) { return LogTag("feature:" + sanitizedTagName(name)); }
  static LogTag bug(std::string_view name) { return LogTag("bug:" + sanitizedTagName(name)); }
  static LogTag marker(std::string_view name) { return LogTag("marker:" + sanitizedTagName(name)); }
  static LogTag ai(std::string_view name) { return LogTag("ai:" + sanitizedTagName(name)); }

  const std::string& description() const noexcept { return rawValue; }

  friend bool operator==(const LogTag&, const LogTag&) = default;
  friend auto operator<=>(const LogTag&, const LogTag&) = default;

  // {"rawValue": "…"}; the key is required when reading.
  static LogTag decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

using LogTagSet = std::set<LogTag>;

// The raw texts of a set of tags, ascending.
std::vector<std::string> tagTexts(const LogTagSet& tags);

}  // namespace tessaran

template <>
struct std::hash<tessaran::LogTag> {
  std::size_t operator()(const tessaran::LogTag& tag) const noexcept { return std::hash<std::string>{}(tag.rawValue); }
};
