// http_request_checks.h: what every request the parser accepts must satisfy,
// for the request_head and request_parser targets.
#pragma once

#include "check.h"
#include "net/http_request.h"

namespace tessaran::fuzz {

inline void checkParsedRequest(const HTTPRequest& request) {
  check(request.headers.size() <= HTTPRequestLimits::maxHeaderFields);
  check(isAcceptableRequestPath(request.path));
  check(!request.header("Transfer-Encoding"));
}

}  // namespace tessaran::fuzz
