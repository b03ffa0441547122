// host_request_checks.h: the checks every route and channel makes of a
// request before it reaches a collaborator: path parameters, the bearer
// token, the JSON content type, and the JSON error answer. Pure functions of
// their arguments; safe from any thread.
//
//   auto udid = pathParameter(request.path, "/v1/simulators/", "/thumbnail");
//   if (!udid) co_return errorResponse(HTTPResponse::Status::badRequest, "bad_request");
//   auto token = bearerToken(request.header("Authorization"));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_response.h"

namespace tessaran {

// What the path of every route of one simulator starts with.
inline constexpr std::string_view kSimulatorsPrefix = "/v1/simulators/";

// The piece of `path` between `prefix` and `suffix` when the path is exactly
// prefix + parameter + suffix and the parameter is valid; else nothing.
// The query, if any, is part of the path.
std::optional<std::string> pathParameter(std::string_view path, std::string_view prefix, std::string_view suffix);
// 1 to 128 characters of isValidPathParameterCharacters, neither "." nor "..".
bool isValidPathParameter(std::string_view parameter);
// ASCII letters, digits, "-", "_" and "." only.
bool isValidPathParameterCharacters(std::string_view parameter);

// The token after "Bearer " (any letter case), trimmed and valid, or nothing.
std::optional<std::string> bearerToken(std::optional<std::string_view> authorization);

// A request body counts as JSON without a Content-Type, or with the media
// type "application/json" in any letter case, parameters (a charset) ignored.
bool isJSONContentType(std::optional<std::string_view> contentType);

// The JSON error object {"error": code} with `status`.
HTTPResponse errorResponse(HTTPResponse::Status status, std::string_view code);

}  // namespace tessaran
