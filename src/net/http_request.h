// http_request.h: a parsed HTTP/1.1 request and the pure parts of parsing one.
//
// The grammar is a strict subset of HTTP/1.1: GET, POST and DELETE; an
// origin-form target (kept exactly as sent, query included); header fields
// without repeats; a body delimited by Content-Length alone. Anything else is
// refused, never guessed at. Reading from a connection is in http_io.h.
//
//   auto request = parseRequestHead(headBytes);          // nullopt on any violation
//   request->header("authorization")                      // any letter case
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/raw_enum.h"

namespace tessaran {

enum class HTTPMethod {
  get,
  post,
  delete_,  // "DELETE" (`delete` is a C++ keyword)
};

template <>
struct RawEnumTable<HTTPMethod> {
  static constexpr std::array entries{
      RawCase{HTTPMethod::get, "GET"},
      RawCase{HTTPMethod::post, "POST"},
      RawCase{HTTPMethod::delete_, "DELETE"},
  };
};

struct HTTPRequest {
  HTTPMethod method = HTTPMethod::get;
  std::string path;  // the request target as sent; never decoded or split here
  // Names as received (trimmed), values trimmed. A parsed request never holds
  // two names that differ only in letter case.
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;

  bool operator==(const HTTPRequest&) const = default;

  // The value of the field whose name matches ignoring letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HTTPRequestLimits {
  static constexpr std::size_t maxHeadLength = 65536;     // bytes before the blank line
  static constexpr std::size_t maxBodyLength = 262144;    // Content-Length
  static constexpr std::size_t maxHeaderFields = 100;
  static constexpr std::size_t maxPathCharacters = 2048;  // extended grapheme clusters
};

// The head's bytes without the terminating blank line: a request with an
// empty body, or nothing on any violation.
std::optional<HTTPRequest> parseRequestHead(std::string_view head);

struct HTTPRequestLine {
  HTTPMethod method;
  std::string path;
};
std::optional<HTTPRequestLine> parseRequestLine(std::string_view line);

bool isAcceptableRequestPath(std::string_view path);

// 0 when the field is absent, -1 when its value is unusable, else the length.
std::int64_t parseContentLength(std::optional<std::string_view> value);

}  // namespace tessaran
