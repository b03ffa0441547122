// http_response.h: an HTTP/1.1 response and the exact bytes it becomes.
//
// Builders set the status, their own header fields and the body; serialized()
// adds the framing fields (Content-Length always, Connection: close unless the
// builder chose a Connection value) and orders the fields by lower-cased name,
// so the same response always gives the same bytes. Plain values; copy freely.
//
//   HTTPResponse response{.status = HTTPResponse::Status::notFound,
//                         .headers = {{"Content-Type", "application/json"}},
//                         .body = bytesOf(R"({"error":"not_found"})")};
//   std::vector<std::uint8_t> wire = response.serialized();
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tessaran {

struct HTTPResponse {
  struct Status {
    int code = 200;
    std::string reason = "OK";

    bool operator==(const Status&) const = default;

    static const Status switchingProtocols;   // 101
    static const Status ok;                   // 200
    static const Status badRequest;           // 400
    static const Status unauthorized;         // 401
    static const Status forbidden;            // 403
    static const Status notFound;             // 404
    static const Status methodNotAllowed;     // 405
    static const Status conflict;             // 409
    static const Status internalServerError;  // 500
    static const Status serviceUnavailable;   // 503
  };

  Status status = Status::ok;
  // As the builder set them; the wire order is decided by serialized().
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;

  bool operator==(const HTTPResponse&) const = default;

  // The status line, the header lines and the body. Throws HostHTTPServerError
  // invalidResponseHeader when a header name or value holds CR, LF or NUL:
  // such a field would end the head early or smuggle in another field.
  std::vector<std::uint8_t> serialized() const;
};

}  // namespace tessaran
