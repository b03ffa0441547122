// json_record.h: the check every JSON wire-record target makes. The bytes go
// to the record's decoder exactly as a route or a socket hands them over; the
// only failure it may report is a json::DecodingError (any other exception
// ends the run as a crash), and whatever it accepts must encode and decode
// back to an equal record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "check.h"

namespace tessaran::fuzz {

// The record of an already parsed value, checked as above.
template <class Record>
std::optional<Record> decodeAndRoundTrip(const json::Json& value) {
  std::optional<Record> record;
  try {
    record = json::decode<Record>(value);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
  const auto encoded = json::encodeText(*record);
  check(json::decodeText<Record>(encoded) == *record);
  return record;
}

// The text parsed once, or nothing when it is not JSON. Most mutated inputs
// are not; they are told apart without an exception (two under the
// sanitizers cost more than the rest of the input), and the layer's own
// parse, which only wraps the library's error, runs on the others.
inline std::optional<json::Json> parsed(std::string_view text) {
  if (!json::Json::accept(text.begin(), text.end())) return std::nullopt;
  try {
    return json::parse(text);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

template <class Record>
std::optional<Record> decodeAndRoundTrip(std::string_view text) {
  auto value = parsed(text);
  if (!value) return std::nullopt;
  return decodeAndRoundTrip<Record>(*value);
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tessaran::fuzz
