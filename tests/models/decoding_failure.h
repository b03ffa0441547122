// decoding_failure.h: test helpers for JSON texts that must fail to decode,
// so tests can assert the failure's kind and coding path.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "base/json/json_errors.h"
#include "base/json/json_reader.h"

namespace tessaran::testing {

template <class T>
json::DecodingError decodingFailure(std::string_view text) {
  try {
    json::decodeText<T>(text);
  } catch (const json::DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "decoded without error: " << text;
  return json::DecodingError(json::DecodingError::Case::dataCorrupted, {"<no failure>"}, "");
}

struct DecodingFailureCase {
  const char* name;
  std::string text;
  json::DecodingError::Case kind;
  json::CodingPath path;
};

// Every case must fail to decode as T with its kind, at its path.
template <class T>
void expectDecodingFailures(std::span<const DecodingFailureCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = decodingFailure<T>(c.text);
    EXPECT_EQ(error.errorCase(), c.kind) << error.what();
    EXPECT_EQ(error.codingPath(), c.path) << error.what();
  }
}

}  // namespace tessaran::testing
