// websocket_upgrade.h: the WebSocket opening handshake (RFC 6455, 4.2) on
// the server side, as pure functions of the request.
//
// Only protocol version 13 is spoken; no subprotocol and no extension is ever
// negotiated (the request's offers are ignored and the 101 names neither), so
// frames never carry compression. Malformed header values give false or
// nothing, never an error. The rejection reason is for diagnostics only: the
// client always gets a plain 400 "bad_request".
//
//   if (WebSocketUpgrade::isWebSocketUpgrade(request)) {
//     if (auto response = WebSocketUpgrade::webSocketUpgradeResponse(request)) { /* send the 101 */ }
//     else reason = WebSocketUpgrade::webSocketUpgradeRejectionReason(request);
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_request.h"
#include "net/http_response.h"

namespace tessaran::WebSocketUpgrade {

// The RFC 6455 handshake GUID, appended to the key before hashing.
inline constexpr std::string_view kHandshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::string_view kProtocolVersion = "13";
inline constexpr std::size_t kMaxKeyCharacters = 128;

// A GET whose Upgrade is "websocket" and whose Connection lists "upgrade" (any letter case).
bool isWebSocketUpgrade(const HTTPRequest& request);
// A comma-separated list of tokens, one of which is "upgrade" ignoring case;
// an empty piece or a piece with a non-token character gives false.
bool connectionHeaderRequestsUpgrade(std::optional<std::string_view> value);
bool containsNonTokenCharacter(std::string_view text);
// Control or format characters (Cc, Cf), whitespace or newlines.
bool containsControlOrWhitespace(std::string_view text);

// The trimmed key when it is the canonical padded base64 of 16 bytes.
std::optional<std::string> validatedWebSocketKey(std::optional<std::string_view> value);
// base64(SHA-1(key + GUID)): what the server answers for a key, and what a client expects back.
std::string acceptValue(std::string_view key);
// The Sec-WebSocket-Accept value for a version 13 request with a valid key.
std::optional<std::string> webSocketAcceptValue(const HTTPRequest& request);
// 101 "Switching Protocols" with Upgrade, Connection and Sec-WebSocket-Accept.
std::optional<HTTPResponse> webSocketUpgradeResponse(const HTTPRequest& request);
// "unsupported_ws_version", "invalid_ws_key" or "invalid_ws_upgrade_request".
std::string_view webSocketUpgradeRejectionReason(const HTTPRequest& request);

}  // namespace tessaran::WebSocketUpgrade
