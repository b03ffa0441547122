#include "host_services/host_request_checks.h"

#include "base/unicode/unicode.h"
#include "host_services/host_http_json.h"
#include "models/bearer_token.h"

namespace tessaran {

std::optional<std::string> pathParameter(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  // Prefix and suffix may overlap ("/a/" and "/b" in "/a/b"): no parameter then.
  if (prefix.size() + suffix.size() >= path.size()) return std::nullopt;
  auto parameter = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (!isValidPathParameter(parameter)) return std::nullopt;
  return std::string(parameter);
}

bool isValidPathParameter(std::string_view parameter) {
  constexpr std::size_t kMaxLength = 128;
  if (parameter.empty() || parameter.size() > kMaxLength) return false;
  if (parameter == "." || parameter == "..") return false;
  return isValidPathParameterCharacters(parameter);
}

bool isValidPathParameterCharacters(std::string_view parameter) {
  // ASCII letters, digits, "-", "_" and ".": any other byte, a UTF-8 lead or
  // continuation byte included, fails.
  for (const char c : parameter) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> bearerToken(std::optional<std::string_view> authorization) {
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

bool isJSONContentType(std::optional<std::string_view> contentType) {
  if (!contentType) return true;
  std::string_view value = unicode::trimmed(*contentType);
  if (value.empty()) return false;
  // The media type is what comes before the first ";" (parameters such as a
  // character set do not matter); an empty first piece yields to the next.
  std::string_view mediaType;
  for (std::string_view rest = value; !rest.empty();) {
    auto separator = rest.find(';');
    std::string_view piece = rest.substr(0, separator);
    if (!piece.empty()) {
      mediaType = piece;
      break;
    }
    if (separator == std::string_view::npos) break;
    rest = rest.substr(separator + 1);
  }
  return unicode::lowercased(unicode::trimmed(mediaType)) == "application/json";
}

HTTPResponse errorResponse(HTTPResponse::Status status, std::string_view code) {
  return jsonResponse(ErrorPayload{std::string(code)}, std::move(status));
}

}  // namespace tessaran
