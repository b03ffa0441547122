// url_path_security.h: three questions about a request path. A request
// target is refused when any answer is yes (the HTTP server and the client's
// request-path builder ask them, after their own length and character checks).
// Pure functions that never fail or log.
//
//   URLPathSecurity::containsDotSegment("/v1/%2E%2e/host")       // true
//   URLPathSecurity::containsUnsafePercentEscape("/a%2Fb")       // true
#pragma once

#include <string_view>

namespace tessaran::URLPathSecurity {

// Whether any scalar is a control character, whitespace or a newline.
bool containsControlOrWhitespace(std::string_view path);

// Whether some "%" is not followed by two hexadecimal digits, or encodes a
// byte below 0x20, DEL, "#", "/", "?" or "\".
bool containsUnsafePercentEscape(std::string_view path);

// Whether a segment before the first "?" is "." or "..", also once its
// percent escapes are decoded, or holds a malformed escape.
bool containsDotSegment(std::string_view path);

}  // namespace tessaran::URLPathSecurity
