/*
 * Reads and writes a tag as a JSON object with its raw text, and lists a tag set as plain texts.
 */
#include "logging/log_tag.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/log_text.h"

namespace tessaran {

std::string sanitizedTagName(std::string_view name) { return collapsedWhitespace(name, "_"); }

LogTag LogTag::decode(const json::JsonReader& reader) { return LogTag(reader.get<std::string>("rawValue")); }

void LogTag::encode(json::JsonWriter& writer) const { writer.set("rawValue", rawValue); }

// A LogTagSet holds no equal tags, so no text appears twice.
std::vector<std::string> tagTexts(const LogTagSet& tags) {
  std::vector<std::string> texts;
  texts.reserve(tags.size());
  for (const auto& tag : tags) texts.push_back(tag.rawValue);
  return texts;
}

}  // namespace tessaran
