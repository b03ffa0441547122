// request_url_checks.h: what the client checks before a request path or a
// finished request URL leaves the process. The client API's HTTP and
// WebSocket URL builders refuse whatever these reject. Pure functions that
// never fail; call them from any thread.
//
//   sanitizedRequestPath(" /v1/host\n")          // "/v1/host"
//   sanitizedRequestPath("/v1/%2e%2E/secrets")    // nullopt
//   validateRequestURL("https://h:4280/v1/logs?q=%0A")  // true: refuse it
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaran {

// Whether any scalar is a control or format character (Cc, Cf); false for "".
bool containsControlCharacters(std::string_view text);

// The path trimmed of white space and line breaks, or nothing when it must be
// refused: it holds a control, white-space or line-break character, "#", "\",
// a percent escape that is malformed or encodes a control byte, DEL, "#", "/",
// "?" or "\", or a "." or ".." segment (also percent-encoded).
std::optional<std::string> sanitizedRequestPath(std::string_view path);

// True when the URL must be refused: its path, or the name or value of one of
// its query items, holds a control character once percent escapes are
// decoded (a raw control character anywhere in the path counts too). A URL
// whose query cannot be taken apart (a malformed escape) is not refused here;
// the builders make their own checks.
bool validateRequestURL(std::string_view url);

}  // namespace tessaran
