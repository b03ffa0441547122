// decoding_failure.h: test helper that decodes a JSON text expected to fail
// and hands back the decoding error, so tests can assert its kind and path.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "models/json/json_errors.h"
#include "models/json/json_reader.h"

namespace tessaran::testing {

template <class T>
json::DecodingError decodingFailure(std::string_view text) {
  try {
    json::decodeText<T>(text);
  } catch (const json::DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "decoded without error: " << text;
  return json::DecodingError(json::DecodingError::Kind::dataCorrupted, {"<no failure>"}, "");
}

}  // namespace tessaran::testing
