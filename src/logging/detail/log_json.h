// detail/log_json.h: the few lenient reads of the logging records that the
// shared JSON layer's strict getters do not cover.
#pragma once

#include <string_view>

#include "base/json/json_reader.h"
#include "logging/log_level.h"
#include "logging/log_value.h"

namespace tessaran::detail {

// The member's raw value; a missing key fails with keyNotFound.
inline const json::Json& requiredMember(const json::JsonReader& reader, std::string_view key) {
  const json::Json* member = reader.find(key);
  if (member == nullptr) {
    json::fail(json::DecodingError::Case::keyNotFound, json::appended(reader.codingPath(), std::string(key)),
               "No value associated with key");
  }
  return *member;
}

// A level that never fails on a bad value (it reads as info).
inline LogLevel requiredLevel(const json::JsonReader& reader, std::string_view key) {
  return decodeLogLevelLeniently(requiredMember(reader, key));
}

// A metadata object whose values are read leniently.
inline LogMetadata requiredMetadata(const json::JsonReader& reader, std::string_view key) {
  const json::Json& member = requiredMember(reader, key);
  if (!member.is_object()) {
    json::fail(member.is_null() ? json::DecodingError::Case::valueNotFound : json::DecodingError::Case::typeMismatch,
               json::appended(reader.codingPath(), std::string(key)), "Expected an object");
  }
  return metadataFromJson(member);
}

}  // namespace tessaran::detail
