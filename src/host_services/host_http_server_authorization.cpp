// Bearer tokens and the four authorisation checks. Tokens are looked up by
// the pairing store (by the token's hash, compared in constant time); a
// session's owner is compared by client id, in constant time too. Refusals
// are answered, never logged.

#include "host_core/pairing_records.h"
#include "host_services/host_http_server.h"
#include "models/bearer_token.h"
#include "platform/crypto/crypto.h"
#include "platform/unicode/unicode.h"

namespace tessaran {

namespace {

std::optional<std::string> validToken(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return BearerToken::normalized(std::string_view(*token));
}

}  // namespace

std::optional<std::string> HostHTTPServer::bearerToken(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const auto trimmed = unicode::trimmed(*authorization);
  constexpr std::string_view kScheme = "bearer ";
  if (trimmed.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  return BearerToken::normalized(trimmed.substr(kScheme.size()));
}

asio::awaitable<bool> HostHTTPServer::authorize(const HTTPRequest& request) {
  auto token = bearerToken(request.header("Authorization"));
  if (!token) co_return false;
  co_return co_await collaborators_.pairing->isAuthorized(std::move(token));
}

asio::awaitable<bool> HostHTTPServer::authorizeStream(std::optional<std::string> token, std::string udid) {
  auto valid = validToken(token);
  if (!valid) co_return false;
  co_return co_await collaborators_.pairing->canStream(std::move(valid), std::move(udid));
}

asio::awaitable<bool> HostHTTPServer::authorizeControl(std::optional<std::string> token, std::string udid) {
  auto valid = validToken(token);
  if (!valid) co_return false;
  co_return co_await collaborators_.pairing->canControl(std::move(valid), std::move(udid));
}

asio::awaitable<std::optional<HTTPResponse>> HostHTTPServer::authorizeSession(std::optional<std::string> token,
                                                                              std::string sessionID) {
  auto valid = validToken(token);
  if (!valid) co_return errorResponse(HTTPResponse::Status::unauthorized, "unauthorized");
  std::optional<HostStreamRegistry::Stream> stream;
  if (collaborators_.streamRegistry) stream = co_await collaborators_.streamRegistry->stream(std::move(sessionID));
  if (!stream) co_return errorResponse(HTTPResponse::Status::notFound, "not_found");
  if (co_await collaborators_.pairing->isAdmin(*valid)) co_return std::nullopt;
  // The registry names a session's owner by its client id, never its token.
  const auto owner = unicode::trimmed(stream->deviceToken);
  if (BearerToken::isValid(owner) && crypto::constantTimeEquals(owner, clientID(*valid))) co_return std::nullopt;
  co_return errorResponse(HTTPResponse::Status::forbidden, "forbidden");
}

}  // namespace tessaran
