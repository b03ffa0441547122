// host_http_json.h: the JSON bodies every route answers with.
//
// Bodies are compact, keys sorted, dates ISO 8601 (UTC, whole seconds, "Z"),
// and each "/" inside a string written as "\/", as the API has always
// written them. The only header a JSON response sets is Content-Type; the
// writer adds Content-Length and Connection. A record that cannot be encoded
// gives an empty body with the status the handler chose.
//
//   co_return jsonResponse(ControlLockResponse{grant.token, grant.expiresInMs});
//   co_return errorResponse(HTTPResponse::Status::conflict, "locked");   // host_request_checks.h
#pragma once

#include <string>

#include "base/json/json_writer.h"
#include "net/http_response.h"

namespace tessaran {

// The body of every API error: {"error": code}.
struct ErrorPayload {
  std::string error;
  void encode(json::JsonWriter& writer) const { writer.set("error", error); }
};

template <class Record>
HTTPResponse jsonResponse(const Record& record, HTTPResponse::Status status = HTTPResponse::Status::ok) {
  HTTPResponse response{.status = std::move(status), .headers = {{"Content-Type", "application/json"}}};
  try {
    const auto text = json::encodeText(record, {.escapeSlashes = true});
    response.body.assign(text.begin(), text.end());
  } catch (const std::exception&) {
    // Keep the status; an empty body says as much as a broken one would.
  }
  return response;
}

}  // namespace tessaran
