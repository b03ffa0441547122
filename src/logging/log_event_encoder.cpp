#include "logging/log_event_encoder.h"

#include <nlohmann/json.hpp>

#include "base/json/json_writer.h"

namespace tessaran {

std::string LogEventEncoder::encode(const LogEvent& event) const {
  // The record goes through the shared layer (non-finite numbers fail there);
  // only the final text repairs broken UTF-8 where the layer would refuse it,
  // as a log line is better kept with U+FFFD than lost.
  const json::Json value = json::encode(event);
  return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string jsonStringLiteral(std::string_view text) {
  return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace tessaran
