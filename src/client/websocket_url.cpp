/*
 * Builds a socket URL confined to the endpoint's origin, or throws through badURL. webSocketURL
 * checks the raw text before parsing it, then either resolves a relative reference against
 * webSocketBaseURL or compares an absolute one with that base.
 */
#include "client/websocket_url.h"

#include "client/domain_error.h"
#include "client/http_service_client.h"
#include "client/request_url_checks.h"
#include "models/url_host_security.h"

namespace tessaran {
namespace {

[[noreturn]] void badURL() { throw urlError(URLErrorCode::badURL); }

}  // namespace

URL webSocketBaseURL(const HostEndpoint& endpoint) {
  const auto host = URLHostSecurity::normalizedHost(endpoint.host);
  if (!host) badURL();
  if (endpoint.port < 1 || endpoint.port > 65535) badURL();
  return URL{.scheme = std::string(endpoint.scheme == HostEndpoint::Scheme::https ? "wss" : "ws"),
             .host = *host,
             .port = static_cast<std::int64_t>(endpoint.port)};
}

bool isSameWebSocketOrigin(const URL& candidate, const URL& base) {
  // The same rules as an HTTP origin; URL::effectivePort knows ws and wss.
  return HTTPServiceClient::isSameOrigin(candidate, base);
}

URL webSocketURL(const HostEndpoint& endpoint, std::string_view path) {
  const auto sanitized = sanitizedRequestPath(path);
  if (!sanitized) badURL();
  URL base = webSocketBaseURL(endpoint);
  if (sanitized->empty()) return base;
  // Parsing decides the branch: a reference without a scheme is resolved against the base, one
  // with a scheme has to match it.
  const auto reference = URL::parse(*sanitized);
  if (!reference) badURL();
  if (reference->fragment) badURL();
  if (!reference->scheme) {
    // "//other/..." would leave the endpoint's origin.
    if (reference->host) badURL();
    URL url = reference->resolved(base);
    // validateRequestURL yields something truthy for a URL it refuses, and runs on the resolved
    // text because that is what gets returned.
    if (url.fragment || validateRequestURL(url.text())) badURL();
    return url;
  }
  if (*reference->scheme != "ws" && *reference->scheme != "wss") badURL();
  // An absolute reference is returned as written, not rebuilt from the base, so the origin
  // comparison is what ties it to the endpoint.
  if (!isSameWebSocketOrigin(*reference, base) || validateRequestURL(reference->text())) badURL();
  return *reference;
}

}  // namespace tessaran
