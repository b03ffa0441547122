// json_fwd.h: what a record's header needs to declare its JSON form, without
// pulling in the JSON library. Records declare
//   static Record decode(const json::JsonReader& reader);
//   void encode(json::JsonWriter& writer) const;
// and their sources include "base/json/json_reader.h" / "json_writer.h".
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tessaran {

// Wall-clock instant. On the wire it is ISO 8601 UTC with whole seconds.
using Date = std::chrono::system_clock::time_point;

namespace json {
using Json = nlohmann::json;
using CodingPath = std::vector<std::string>;
class JsonReader;
class JsonWriter;
class DecodingError;
class EncodingError;
}  // namespace json
}  // namespace tessaran
