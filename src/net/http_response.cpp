/*
 * Turns a response value into wire bytes: fields are collected as views beside a lower-cased key,
 * checked, completed with the framing fields, sorted, measured and then appended to one buffer.
 * Header names and values stay uncopied until that last step, so the views rely on the response
 * and the local digit buffers staying unchanged during the call. A refused field throws before any
 * output exists.
 */
#include "net/http_response.h"

#include <algorithm>
#include <array>
#include <charconv>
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

// The explicit length 3 keeps the NUL in the searched set; a view built from the bare literal
// would stop before it.
bool breaksHeaderLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// The lower-cased key is owned, while name and value are views that must not outlive the header
// map or digit buffer behind them.
struct Field {
  std::string lowerName;
  std::string_view name;
  std::string_view value;
};

void append(std::vector<std::uint8_t>& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

}  // namespace

std::vector<std::uint8_t> HTTPResponse::serialized() const {
  char digits[24];
  const std::string_view length(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, body.size()).ptr - digits));

  // A response's few fields are ordered in place, without an allocation.
  constexpr std::size_t kInlineFields = 8;
  std::array<Field, kInlineFields> inlineFields;
  std::vector<Field> manyFields;
  // The 2 leaves room for both framing fields: 6 builder headers still fit inline, 7 need the
  // vector.
  const bool inlined = headers.size() + 2 <= kInlineFields;
  if (!inlined) manyFields.resize(headers.size() + 2);
  Field* const fields = inlined ? inlineFields.data() : manyFields.data();
  std::size_t count = 0;
  bool hasLength = false;
  bool hasConnection = false;
  for (const auto& [name, value] : headers) {
    Field& field = fields[count++];
    field = Field{unicode::lowercased(name), name, value};
    if (field.lowerName == "content-length") {
      // The builder's own count never reaches the wire; its spelling does.
      field.value = length;
      hasLength = true;
    } else if (field.lowerName == "connection") {
      hasConnection = true;
    }
    if (breaksHeaderLine(name) || breaksHeaderLine(value)) {
      throw HostHTTPServerError(HostHTTPServerError::Case::invalidResponseHeader);
    }
  }
  if (!hasLength) fields[count++] = Field{"content-length", "Content-Length", length};
  if (!hasConnection) fields[count++] = Field{"connection", "Connection", "close"};
  // Byte order of UTF-8 is code-point order, so comparing the texts compares code points.
  std::sort(fields, fields + count, [](const Field& a, const Field& b) {
    // X-A and x-a are separate map keys with equal lower-cased forms; comparing the spelling next
    // puts X-A first, an order std::sort alone would leave open.
    if (a.lowerName != b.lowerName) return a.lowerName < b.lowerName;
    return a.name < b.name;
  });

  char codeDigits[16];
  const std::string_view code(codeDigits, static_cast<std::size_t>(std::to_chars(codeDigits, codeDigits + sizeof codeDigits, status.code).ptr - codeDigits));
  // The whole answer in one allocation of its exact size.
  std::size_t size = 9 + code.size() + 1 + status.reason.size() + 2 + 2 + body.size();
  // Each line adds 2 bytes for the colon and space and 2 for CR LF. A 200 OK without headers or
  // body takes 19 bytes for status line and blank line plus 19 for each framing field, 57 in all.
  for (std::size_t index = 0; index < count; ++index) size += fields[index].name.size() + 2 + fields[index].value.size() + 2;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  append(bytes, "HTTP/1.1 ");
  append(bytes, code);
  append(bytes, " ");
  append(bytes, status.reason);
  append(bytes, "\r\n");
  for (std::size_t index = 0; index < count; ++index) {
    append(bytes, fields[index].name);
    append(bytes, ": ");
    append(bytes, fields[index].value);
    append(bytes, "\r\n");
  }
  append(bytes, "\r\n");
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

}  // namespace tessaran
