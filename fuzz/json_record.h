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

#include "check.h"
#include "models/json/json_reader.h"
#include "models/json/json_writer.h"

namespace tessaran::fuzz {

template <class Record>
std::optional<Record> decodeAndRoundTrip(std::string_view text) {
  std::optional<Record> record;
  try {
    record = json::decodeText<Record>(text);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
  const auto encoded = json::encodeText(*record);
  check(json::decodeText<Record>(encoded) == *record);
  return record;
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tessaran::fuzz
