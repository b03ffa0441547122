/*
 * Recognises a request to switch to WebSocket and builds the 101 answer to it. isWebSocketUpgrade
 * judges the method, Upgrade and Connection alone, while webSocketUpgradeResponse judges the
 * version and key alone, so neither result implies the other. When no response comes back,
 * webSocketUpgradeRejectionReason runs the same version and key checks again to name the one that
 * failed. No state is kept between calls.
 */
#include "net/websocket_upgrade.h"

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/unicode/unicode.h"
#include "models/url_path_security.h"
#include "net/http_token.h"

namespace tessaran::WebSocketUpgrade {

namespace {

// 16 bytes are 128 bits: 22 base64 digits carry 132, which leaves four spare bits in the last one,
// and "==" pads the key to 24 characters.
constexpr std::size_t kKeyBytes = 16;

std::optional<std::string> keyOf(const HTTPRequest& request) {
  const auto header = request.header("Sec-WebSocket-Key");
  return validatedWebSocketKey(header ? std::optional<std::string_view>(*header) : std::nullopt);
}

bool hasVersion13(const HTTPRequest& request) {
  const auto version = request.header("Sec-WebSocket-Version");
  return version && unicode::trimmed(*version) == kProtocolVersion;
}

}  // namespace

bool isWebSocketUpgrade(const HTTPRequest& request) {
  if (request.method != HTTPMethod::get) return false;
  const auto upgrade = request.header("Upgrade");
  // The whole value must be this one word, in any case; a list such as "websocket, h2c" is
  // refused, whereas Connection is read as a list.
  if (!upgrade || unicode::lowercased(unicode::trimmed(*upgrade)) != "websocket") return false;
  const auto connection = request.header("Connection");
  return connectionHeaderRequestsUpgrade(connection ? std::optional<std::string_view>(*connection) : std::nullopt);
}

bool connectionHeaderRequestsUpgrade(std::optional<std::string_view> value) {
  if (!value) return false;
  bool found = false;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = unicode::trimmed(rest.substr(0, comma));
    // One bad element refuses the whole header: "Upgrade," fails, because the piece after its
    // comma is empty.
    if (piece.empty() || containsNonTokenCharacter(piece)) return false;
    // No early return here, so the elements after a match are still checked.
    if (unicode::lowercased(piece) == "upgrade") found = true;
    if (comma == rest.npos) break;
    rest.remove_prefix(comma + 1);
  }
  return found;
}

bool containsNonTokenCharacter(std::string_view text) {
  return unicode::anyScalar(text, [](char32_t scalar) { return !isTokenCharacter(scalar); });
}

// The same character classes as a request path's check.
bool containsControlOrWhitespace(std::string_view text) { return URLPathSecurity::containsControlOrWhitespace(text); }

std::optional<std::string> validatedWebSocketKey(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view key = unicode::trimmed(*value);
  // Bounds the length before anything is decoded.
  if (key.empty() || !unicode::hasAtMostCharacters(key, kMaxKeyCharacters)) return std::nullopt;
  if (containsControlOrWhitespace(key)) return std::nullopt;
  const auto decoded = base64Decode(key);
  if (!decoded || decoded->size() != kKeyBytes) return std::nullopt;
  // Only the canonical form: spare bits in the last digit must be zero.
  if (base64Encode(*decoded) != key) return std::nullopt;
  return std::string(key);
}

// Hashes the key's text, not its decoded bytes, so the key must come already trimmed, as keyOf
// gives it.
std::string acceptValue(std::string_view key) {
  std::string input(key);
  input.append(kHandshakeGUID);
  return base64Encode(crypto::sha1(input));
}

std::optional<std::string> webSocketAcceptValue(const HTTPRequest& request) {
  if (!hasVersion13(request)) return std::nullopt;
  const auto key = keyOf(request);
  if (!key) return std::nullopt;
  return acceptValue(*key);
}

std::optional<HTTPResponse> webSocketUpgradeResponse(const HTTPRequest& request) {
  auto accept = webSocketAcceptValue(request);
  if (!accept) return std::nullopt;
  return HTTPResponse{.status = HTTPResponse::Status::switchingProtocols,
                      .headers = {{"Upgrade", "websocket"},
                                  {"Connection", "Upgrade"},
                                  {"Sec-WebSocket-Accept", std::move(*accept)}}};
}

std::string_view webSocketUpgradeRejectionReason(const HTTPRequest& request) {
  if (!hasVersion13(request)) return "unsupported_ws_version";
  if (!keyOf(request)) return "invalid_ws_key";
  // Reached when version and key both pass, so the fault lies outside these two checks.
  return "invalid_ws_upgrade_request";
}

}  // namespace tessaran::WebSocketUpgrade
