#include "net/http_response.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/unicode/unicode.h"
#include "net/host_http_server_error.h"

namespace tessaran {

const HTTPResponse::Status HTTPResponse::Status::switchingProtocols{101, "Switching Protocols"};
const HTTPResponse::Status HTTPResponse::Status::ok{200, "OK"};
const HTTPResponse::Status HTTPResponse::Status::badRequest{400, "Bad Request"};
const HTTPResponse::Status HTTPResponse::Status::unauthorized{401, "Unauthorized"};
const HTTPResponse::Status HTTPResponse::Status::forbidden{403, "Forbidden"};
const HTTPResponse::Status HTTPResponse::Status::notFound{404, "Not Found"};
const HTTPResponse::Status HTTPResponse::Status::methodNotAllowed{405, "Method Not Allowed"};
const HTTPResponse::Status HTTPResponse::Status::conflict{409, "Conflict"};
const HTTPResponse::Status HTTPResponse::Status::internalServerError{500, "Internal Server Error"};
const HTTPResponse::Status HTTPResponse::Status::serviceUnavailable{503, "Service Unavailable"};

namespace {

bool breaksHeaderLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

struct Field {
  std::string lowerName;
  const std::string* name;
  const std::string* value;
};

}  // namespace

std::vector<std::uint8_t> HTTPResponse::serialized() const {
  const std::string length = std::to_string(body.size());
  static const std::string contentLengthName = "Content-Length";
  static const std::string connectionName = "Connection";
  static const std::string close = "close";

  std::vector<Field> fields;
  fields.reserve(headers.size() + 2);
  bool hasLength = false;
  bool hasConnection = false;
  for (const auto& [name, value] : headers) {
    Field field{unicode::lowercased(name), &name, &value};
    if (field.lowerName == "content-length") {
      // The builder's own count never reaches the wire; its spelling does.
      field.value = &length;
      hasLength = true;
    } else if (field.lowerName == "connection") {
      hasConnection = true;
    }
    if (breaksHeaderLine(name) || breaksHeaderLine(value)) {
      throw HostHTTPServerError(HostHTTPServerError::Case::invalidResponseHeader);
    }
    fields.push_back(std::move(field));
  }
  if (!hasLength) fields.push_back({"content-length", &contentLengthName, &length});
  if (!hasConnection) fields.push_back({"connection", &connectionName, &close});
  // Byte order of UTF-8 is code-point order, so comparing the texts compares code points.
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    if (a.lowerName != b.lowerName) return a.lowerName < b.lowerName;
    return *a.name < *b.name;
  });

  std::string head = "HTTP/1.1 " + std::to_string(status.code) + " " + status.reason + "\r\n";
  for (const auto& field : fields) {
    head.append(*field.name).append(": ").append(*field.value).append("\r\n");
  }
  head.append("\r\n");

  std::vector<std::uint8_t> bytes;
  bytes.reserve(head.size() + body.size());
  bytes.assign(head.begin(), head.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

}  // namespace tessaran
