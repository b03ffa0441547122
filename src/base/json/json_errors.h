// json_errors.h: the typed failures of the shared JSON layer.
//
// DecodingError carries one of four cases and the coding path (the chain of
// keys and array indices) of the member that failed; decoding stops at the
// first failure. EncodingError is raised for values JSON cannot carry
// (non-finite numbers, text that is not UTF-8).
#pragma once

#include <string>

#include "base/json/json_fwd.h"
#include "base/typed_error.h"

namespace tessaran::json {

std::string pathText(const CodingPath& path);

enum class DecodingErrorCase { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

// what(): "<case> at \"<path>\": <detail>", e.g. "type mismatch at \"a.b\": expected text".
class DecodingError : public TypedError<DecodingErrorCase> {
 public:
  DecodingError(Case errorCase, CodingPath path, std::string detail);

  const CodingPath& codingPath() const noexcept { return path_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  CodingPath path_;
  std::string detail_;
};

// what(): "invalid value at \"<path>\": <detail>".
class EncodingError : public UserFacingError {
 public:
  EncodingError(CodingPath path, std::string detail);

  const CodingPath& codingPath() const noexcept { return path_; }

 private:
  CodingPath path_;
};

std::string_view caseName(DecodingError::Case errorCase);

}  // namespace tessaran::json
