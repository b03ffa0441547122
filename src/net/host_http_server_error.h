// host_http_server_error.h: the typed error of the HTTP server and its wire layer.
//
// what() is the case's user-facing description, exactly as a client or the
// owner may see it. The numbering is kept stable: new cases go at the end.
//
//   throw HostHTTPServerError(HostHTTPServerError::Case::invalidRequest);  // "Invalid request."
#pragma once

#include <string_view>

#include "base/typed_error.h"

namespace tessaran {

enum class HostHTTPServerErrorCase {
  listenerUnavailable = 1,
  invalidPort = 2,
  requestTooLarge = 3,
  bodyTooLarge = 4,
  invalidRequest = 5,
  unauthorized = 6,
  invalidTLSIdentity = 7,
  // A client that does not finish its request head or body in time.
  requestTimedOut = 8,
  // A response header name or value holding CR, LF or NUL, which would let
  // it end the header early or start a new one.
  invalidResponseHeader = 9,
};

class HostHTTPServerError : public TypedError<HostHTTPServerErrorCase> {
 public:
  explicit HostHTTPServerError(Case errorCase) : TypedError(errorCase, std::string(description(errorCase))) {}

  std::string_view errorDescription() const noexcept { return description(errorCase()); }

  static std::string_view description(Case errorCase) noexcept;

  bool operator==(const HostHTTPServerError& other) const noexcept { return errorCase() == other.errorCase(); }
};

}  // namespace tessaran
