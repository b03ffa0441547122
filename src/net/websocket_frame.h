// websocket_frame.h: the WebSocket frame codec (RFC 6455), cut down to what
// the system speaks: single unfragmented frames, no extensions, so every
// reserved bit is zero and messages never span frames.
//
// The endpoint's role is a parameter. A server decodes masked client frames
// and encodes unmasked ones; a client decodes unmasked server frames and masks
// what it sends with a fresh random key per frame (from a keystream that each
// thread seeds once from the system's generator, see crypto::KeystreamRandom).
//
// Pure functions: the receive buffer belongs to the one task that reads a
// connection. decode() consumes exactly one frame from the front of the buffer
// and leaves it untouched when the frame is incomplete or refused, so a caller
// can append what it receives and call again.
//
//   std::vector<std::uint8_t> buffer;            // the channel's receive buffer
//   append(buffer, co_await connection.receive(1, 65536));
//   while (auto frame = WebSocketFrameDecoder::decode(buffer, 65536)) handle(*frame);
//   co_await connection.send(WebSocketFrameEncoder::encode(WebSocketOpcode::pong, frame->payload));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/typed_error.h"

namespace tessaran {

enum class WebSocketRole { server, client };

enum class WebSocketOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// The opcode of the low four bits of a frame's first byte; nothing for the
// reserved values 0x3...0x7 and 0xB...0xF.
std::optional<WebSocketOpcode> webSocketOpcode(std::uint8_t bits);
constexpr bool isControlOpcode(WebSocketOpcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

struct WebSocketFrame {
  WebSocketOpcode opcode = WebSocketOpcode::text;
  std::vector<std::uint8_t> payload;  // unmasked
  bool fin = true;                    // always set in a decoded frame

  bool operator==(const WebSocketFrame&) const = default;
};

// Status codes of a close frame that this system sends.
enum class WebSocketCloseCode : std::uint16_t {
  normalClosure = 1000,
  goingAway = 1001,        // the server ends a channel that went quiet for too long
  protocolError = 1002,    // a frame broke the framing rules
  invalidPayload = 1007,   // a text message that is not UTF-8
  policyViolation = 1008,  // the client lost the right the channel needs
  messageTooBig = 1009,    // a frame announced more than the channel accepts
};

enum class WebSocketErrorCase {
  invalidFrame = 1,
  payloadTooLarge = 2,
  // A client frame needs a random masking key and the random source failed.
  randomUnavailable = 3,
  // A text frame whose payload is not UTF-8.
  invalidText = 4,
};

// The codec's error carries no message text: what() is the case's name.
class WebSocketError : public TypedError<WebSocketErrorCase> {
 public:
  explicit WebSocketError(Case errorCase);
  // The code of the close frame that answers this error: 1009 for a payload
  // over the limit, 1007 for text that is not UTF-8, 1002 otherwise.
  WebSocketCloseCode closeCode() const noexcept;

  bool operator==(const WebSocketError& other) const noexcept { return errorCase() == other.errorCase(); }
};

// What a text frame's payload must be: UTF-8, as RFC 6455 has it, or any
// bytes for a channel that takes some text frames as bytes and checks them
// itself.
enum class WebSocketTextRule { utf8, anyBytes };

class WebSocketFrameDecoder {
 public:
  // Takes one whole frame, sent by the peer of `role`, from the front of
  // `buffer`. Gives nothing while the buffer holds only part of a frame.
  // Throws WebSocketError: payloadTooLarge when the announced length exceeds
  // maxPayloadLength (decided from the header alone, before any payload is
  // buffered), invalidText for a text frame that is not UTF-8 under the
  // utf8 rule (a text message is one frame here, so the frame is the whole
  // message), invalidFrame for any other broken rule. The buffer is changed
  // only when a frame is returned.
  static std::optional<WebSocketFrame> decode(std::vector<std::uint8_t>& buffer, std::uint64_t maxPayloadLength,
                                              WebSocketRole role = WebSocketRole::server,
                                              WebSocketTextRule text = WebSocketTextRule::utf8);
};

class WebSocketFrameEncoder {
 public:
  // One frame with FIN set and the shortest length form. A server frame is
  // unmasked; a client frame is masked with a fresh random key (throws
  // WebSocketError randomUnavailable when the random source fails). Control
  // frames are not limited here: the caller keeps them within 125 bytes.
  static std::vector<std::uint8_t> encode(WebSocketOpcode opcode, std::span<const std::uint8_t> payload,
                                          WebSocketRole role = WebSocketRole::server);
  // A client frame masked with the given key.
  static std::vector<std::uint8_t> encode(WebSocketOpcode opcode, std::span<const std::uint8_t> payload,
                                          std::array<std::uint8_t, 4> maskingKey);
};

// Whether the unmasked payload of a close frame is acceptable: empty, or a
// valid close code (1000...1003, 1007...1014, 3000...4999) optionally
// followed by a UTF-8 reason.
bool isValidClosePayload(std::span<const std::uint8_t> payload);

// The payload of a close frame: the code, most significant byte first, then the reason.
std::vector<std::uint8_t> webSocketClosePayload(WebSocketCloseCode code, std::string_view reason = {});

}  // namespace tessaran
