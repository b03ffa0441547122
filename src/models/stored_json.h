// stored_json.h: nested values that the client keeps as JSON bytes.
//
// Stored records hold some values (an endpoint list, a simulator descriptor)
// as compact JSON bytes. Writing never fails: a value JSON cannot carry is
// stored as absent. Reading never fails: absent bytes, bytes that are not JSON
// and JSON of another shape all read as absent, and the holder decides what
// absent means (an empty list, no descriptor).
// Include only from sources: it pulls in the JSON library.
//
//   record.simulatorData = encodeStoredJSON(info);            // nullopt if unencodable
//   std::optional<SimulatorInfo> info = decodeStoredJSON<SimulatorInfo>(record.simulatorData);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

template <class T>
std::optional<std::vector<std::uint8_t>> encodeStoredJSON(const T& value) {
  try {
    const std::string text = json::encodeText(value);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const json::EncodingError&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<T> decodeStoredJSON(std::span<const std::uint8_t> bytes) {
  try {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return json::decodeText<T>(text);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<T> decodeStoredJSON(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return decodeStoredJSON<T>(std::span<const std::uint8_t>(*bytes));
}

}  // namespace tessaran
