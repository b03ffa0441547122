// json_errors.h: the typed failures of the shared JSON layer.
//
// DecodingError carries one of four kinds and the coding path (the chain of
// keys and array indices) of the member that failed; decoding stops at the
// first failure. EncodingError is raised for values JSON cannot carry
// (non-finite numbers, text that is not UTF-8).
#pragma once

#include <exception>
#include <string>

#include "models/json/json_fwd.h"

namespace tessaran::json {

std::string pathText(const CodingPath& path);

class DecodingError : public std::exception {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

  DecodingError(Kind kind, CodingPath path, std::string detail);

  Kind kind() const noexcept { return kind_; }
  const CodingPath& codingPath() const noexcept { return path_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  CodingPath path_;
  std::string detail_;
  std::string description_;
};

class EncodingError : public std::exception {
 public:
  EncodingError(CodingPath path, std::string detail);

  const CodingPath& codingPath() const noexcept { return path_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  CodingPath path_;
  std::string description_;
};

std::string_view kindName(DecodingError::Kind kind);

}  // namespace tessaran::json
