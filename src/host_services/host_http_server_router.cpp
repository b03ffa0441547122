// The route table and its dispatch, path parameters and the JSON error writer.

#include "host_services/host_http_json.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"

namespace tessaran {

std::vector<HostHTTPServer::Route> HostHTTPServer::standardRoutes() {
  // One row per route, in table order (a method's first match wins).
  // A request that matches no row is answered 404 "not_found"; 405 is never used.
  return {
      {HTTPMethod::get, RoutePath::whole("/v1/protocol"), RouteCheck::none, HostRoutes::handleProtocol},
      {HTTPMethod::get, RoutePath::whole("/v1/host"), RouteCheck::authorize, HostRoutes::handleHostInfo},
      {HTTPMethod::get, RoutePath::whole("/v1/simulators"), RouteCheck::authorize, HostRoutes::handleSimulatorList},
      {HTTPMethod::get, RoutePath::around("/v1/simulators/", "/thumbnail"), RouteCheck::authorize,
       HostRoutes::handleThumbnail},
      {HTTPMethod::post, RoutePath::whole("/v1/pair"), RouteCheck::none, HostRoutes::handlePair},
  };
}

bool HostHTTPServer::RoutePath::matches(std::string_view path) const {
  if (exact) return path == prefix;
  return path.starts_with(prefix) && path.ends_with(suffix);
}

asio::awaitable<HTTPResponse> HostHTTPServer::route(HTTPRequest request) {
  for (const auto& row : settings_.routes) {
    if (row.method != request.method || !row.path.matches(request.path)) continue;
    if (row.check == RouteCheck::authorize) {
      const bool authorized = co_await authorize(request);
      if (!authorized) co_return errorResponse(HTTPResponse::Status::unauthorized, "unauthorized");
    }
    co_return co_await row.handler(*this, std::move(request));
  }
  co_return errorResponse(HTTPResponse::Status::notFound, "not_found");
}

std::optional<std::string> HostHTTPServer::pathParameter(std::string_view path, std::string_view prefix,
                                                         std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  // Prefix and suffix may overlap ("/a/" and "/b" in "/a/b"): no parameter then.
  if (prefix.size() + suffix.size() >= path.size()) return std::nullopt;
  auto parameter = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (!isValidPathParameter(parameter)) return std::nullopt;
  return std::string(parameter);
}

bool HostHTTPServer::isValidPathParameter(std::string_view parameter) {
  constexpr std::size_t kMaxLength = 128;
  if (parameter.empty() || parameter.size() > kMaxLength) return false;
  if (parameter == "." || parameter == "..") return false;
  return isValidPathParameterCharacters(parameter);
}

bool HostHTTPServer::isValidPathParameterCharacters(std::string_view parameter) {
  // ASCII letters, digits, "-", "_" and ".": any other byte, a UTF-8 lead or
  // continuation byte included, fails.
  for (const char c : parameter) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

HTTPResponse HostHTTPServer::errorResponse(HTTPResponse::Status status, std::string_view code) {
  return jsonResponse(ErrorPayload{std::string(code)}, std::move(status));
}

}  // namespace tessaran
