#include "net/websocket_frame.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/keystream_random.h"
#include "base/unicode/unicode.h"

namespace tessaran {

std::optional<WebSocketOpcode> webSocketOpcode(std::uint8_t bits) {
  switch (bits) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return static_cast<WebSocketOpcode>(bits);
    default:
      return std::nullopt;
  }
}

namespace {

const char* caseName(WebSocketError::Case errorCase) {
  switch (errorCase) {
    case WebSocketError::Case::invalidFrame: return "invalidFrame";
    case WebSocketError::Case::payloadTooLarge: return "payloadTooLarge";
    case WebSocketError::Case::randomUnavailable: return "randomUnavailable";
    case WebSocketError::Case::invalidText: return "invalidText";
  }
  return "invalidFrame";
}

}  // namespace

WebSocketError::WebSocketError(Case errorCase) : TypedError(errorCase, caseName(errorCase)) {}

WebSocketCloseCode WebSocketError::closeCode() const noexcept {
  switch (errorCase()) {
    case Case::payloadTooLarge: return WebSocketCloseCode::messageTooBig;
    case Case::invalidText: return WebSocketCloseCode::invalidPayload;
    case Case::invalidFrame:
    case Case::randomUnavailable: break;
  }
  return WebSocketCloseCode::protocolError;
}

namespace {

constexpr std::size_t kMaskingKeyLength = 4;
constexpr std::uint64_t kMaxControlPayload = 125;

[[noreturn]] void fail(WebSocketError::Case errorCase) { throw WebSocketError(errorCase); }

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The key four bytes apart, twice: what an eight-byte word is XORed with.
std::uint64_t wideMaskingKey(const std::uint8_t* key) {
  std::uint8_t wideKey[8];
  for (std::size_t i = 0; i < 8; ++i) wideKey[i] = key[i % 4];
  std::uint64_t word;
  std::memcpy(&word, wideKey, 8);
  return word;
}

// XORs `from` with the key into `to`, 32 bytes at a time (two 16-byte
// blocks, which every x86-64 and arm64 target has registers for), then a
// word at a time. `to` is `from` (masking in place) or apart from it; each
// piece is read whole before it is written, so the two may be the same buffer.
void maskInto(std::uint8_t* to, const std::uint8_t* from, std::size_t length, const std::uint8_t* key) {
  const std::uint64_t word = wideMaskingKey(key);
  using Block = std::uint64_t __attribute__((vector_size(16)));
  const Block wide = {word, word};
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    Block low;
    Block high;
    std::memcpy(&low, from + i, 16);
    std::memcpy(&high, from + i + 16, 16);
    low ^= wide;
    high ^= wide;
    std::memcpy(to + i, &low, 16);
    std::memcpy(to + i + 16, &high, 16);
  }
  for (; i + 8 <= length; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, from + i, 8);
    chunk ^= word;
    std::memcpy(to + i, &chunk, 8);
  }
  for (; i < length; ++i) to[i] = from[i] ^ key[i % 4];
}

void applyMask(std::uint8_t* data, std::size_t length, const std::uint8_t* key) { maskInto(data, data, length, key); }

// The longest header: two bytes, an eight-byte length and the masking key.
constexpr std::size_t kMaxHeaderLength = 2 + 8 + kMaskingKeyLength;

// Writes FIN, the opcode and the shortest length form into `out` (room for
// kMaxHeaderLength); returns the bytes written.
std::size_t writeFrameHeader(std::uint8_t* out, WebSocketOpcode opcode, std::size_t length, bool masked) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length <= 125) {
    out[1] = static_cast<std::uint8_t>(maskBit | length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = maskBit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = maskBit | 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(std::uint64_t{length} >> (56 - 8 * i));
  return 10;
}

// One frame in one allocation of its exact size: the header (and key) from
// a small array, then the payload copied in one piece.
std::vector<std::uint8_t> frameWith(const std::uint8_t* header, std::size_t headerLength,
                                    std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(headerLength + payload.size());
  frame.insert(frame.end(), header, header + headerLength);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

std::optional<WebSocketFrame> WebSocketFrameDecoder::decode(std::vector<std::uint8_t>& buffer,
                                                            std::uint64_t maxPayloadLength, WebSocketRole role,
                                                            WebSocketTextRule text) {
  // Every rule that the header alone decides runs before the payload is
  // waited for, so a refused frame is refused as soon as its header is here.
  if (buffer.size() < 2) return std::nullopt;
  const std::uint8_t first = buffer[0];
  const std::uint8_t second = buffer[1];
  if ((first & 0x70) != 0) fail(WebSocketError::Case::invalidFrame);  // no extension gives RSV bits a meaning
  const auto opcode = webSocketOpcode(first & 0x0F);
  if (!opcode) fail(WebSocketError::Case::invalidFrame);
  const bool masked = (second & 0x80) != 0;
  // Clients must mask every frame and servers must not (RFC 6455, 5.1).
  if (masked != (role == WebSocketRole::server)) fail(WebSocketError::Case::invalidFrame);

  std::uint64_t length = second & 0x7F;
  std::size_t headerLength = 2;
  if (length == 127) {
    if (buffer.size() < 10) return std::nullopt;
    length = readBigEndian(&buffer[2], 8);
    if ((length >> 63) != 0 || length <= 0xFFFF) fail(WebSocketError::Case::invalidFrame);
    headerLength = 10;
  } else if (length == 126) {
    if (buffer.size() < 4) return std::nullopt;
    length = readBigEndian(&buffer[2], 2);
    if (length <= 125) fail(WebSocketError::Case::invalidFrame);  // not the shortest form
    headerLength = 4;
  }
  if (length > maxPayloadLength) fail(WebSocketError::Case::payloadTooLarge);
  if (*opcode == WebSocketOpcode::continuation) fail(WebSocketError::Case::invalidFrame);
  const bool fin = (first & 0x80) != 0;
  if (!fin) fail(WebSocketError::Case::invalidFrame);
  if (isControlOpcode(*opcode) && length > kMaxControlPayload) fail(WebSocketError::Case::invalidFrame);

  const std::size_t keyLength = masked ? kMaskingKeyLength : 0;
  const std::size_t available = buffer.size() - headerLength;
  if (available < keyLength || available - keyLength < length) return std::nullopt;

  const std::uint8_t* key = &buffer[headerLength];
  const std::size_t payloadStart = headerLength + keyLength;
  WebSocketFrame frame{.opcode = *opcode,
                       .payload = std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(payloadStart),
                                                            buffer.begin() + static_cast<std::ptrdiff_t>(payloadStart + length)),
                       .fin = true};
  if (masked) applyMask(frame.payload.data(), frame.payload.size(), key);
  if (frame.opcode == WebSocketOpcode::close && !isValidClosePayload(frame.payload)) {
    fail(WebSocketError::Case::invalidFrame);
  }
  // RFC 6455, 8.1: text that is not UTF-8 fails the connection (1007).
  if (frame.opcode == WebSocketOpcode::text && text == WebSocketTextRule::utf8 &&
      !unicode::isValidUtf8(std::string_view(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()))) {
    fail(WebSocketError::Case::invalidText);
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(payloadStart + length));
  return frame;
}

std::vector<std::uint8_t> WebSocketFrameEncoder::encode(WebSocketOpcode opcode, std::span<const std::uint8_t> payload,
                                                        WebSocketRole role) {
  if (role == WebSocketRole::server) {
    std::uint8_t header[kMaxHeaderLength];
    const std::size_t headerLength = writeFrameHeader(header, opcode, payload.size(), false);
    return frameWith(header, headerLength, payload);
  }
  // The key must be unpredictable to whatever sits between client and server
  // (RFC 6455, 10.3): a keystream seeded from the system's generator is, and
  // costs a few nanoseconds a key instead of a call into that generator.
  thread_local crypto::KeystreamRandom maskingKeys;
  std::array<std::uint8_t, kMaskingKeyLength> key{};
  if (!maskingKeys.fill(key)) throw WebSocketError(WebSocketError::Case::randomUnavailable);
  return encode(opcode, payload, key);
}

std::vector<std::uint8_t> WebSocketFrameEncoder::encode(WebSocketOpcode opcode, std::span<const std::uint8_t> payload,
                                                        std::array<std::uint8_t, 4> maskingKey) {
  std::uint8_t header[kMaxHeaderLength];
  std::size_t headerLength = writeFrameHeader(header, opcode, payload.size(), true);
  std::memcpy(header + headerLength, maskingKey.data(), kMaskingKeyLength);
  headerLength += kMaskingKeyLength;
  // Sized once; the payload is masked on its way in, in one pass.
  std::vector<std::uint8_t> frame(headerLength + payload.size());
  std::memcpy(frame.data(), header, headerLength);
  maskInto(frame.data() + headerLength, payload.data(), payload.size(), maskingKey.data());
  return frame;
}

bool isValidClosePayload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return true;
  if (payload.size() == 1) return false;
  const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  const bool known = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  if (!known) return false;
  const std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  return unicode::isValidUtf8(reason);
}

std::vector<std::uint8_t> webSocketClosePayload(WebSocketCloseCode code, std::string_view reason) {
  const auto value = static_cast<std::uint16_t>(code);
  // Sized once and filled: growing a two-byte vector by the reason also
  // trips GCC 12's bounds analysis in an optimised build.
  std::vector<std::uint8_t> payload(2 + reason.size());
  payload[0] = static_cast<std::uint8_t>(value >> 8);
  payload[1] = static_cast<std::uint8_t>(value);
  if (!reason.empty()) std::memcpy(payload.data() + 2, reason.data(), reason.size());
  return payload;
}

}  // namespace tessaran
