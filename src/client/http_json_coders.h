// http_json_coders.h: the one JSON form of every host API body the client
// sends and reads: compact, keys sorted, "/" written as "\/", ISO 8601
// dates, through the shared JSON layer. Include it from sources only: it
// pulls in the JSON library.
//
//   std::vector<std::uint8_t> body = encodeJSONBody(request);
//   auto info = decodeJSONBody<HostInfoV1>(bytes);   // json::DecodingError when it does not decode
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

template <class T>
std::vector<std::uint8_t> encodeJSONBody(const T& value) {
  const std::string text = json::encodeText(value, {.escapeSlashes = true});
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

template <class T>
T decodeJSONBody(const std::vector<std::uint8_t>& body) {
  return json::decodeText<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace tessaran
