/*
 * Plays the client end of a WebSocket over a TestClient. The constructor uses up the answer's head
 * exactly, so the first receive() starts on a frame boundary. ack() and closePayload() take one
 * frame through receive() and judge its opcode; a frame of another kind is consumed, not put back.
 */
#include "host_services/support/socket_client.h"

namespace tessaran::testing {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

SocketClient::SocketClient(std::uint16_t port, const std::string& path, const std::string& token, bool tls)
    : client_(TestClient::connect("127.0.0.1", port,
                                  tls ? std::optional<TLSClientOptions>(TLSClientOptions{}) : std::nullopt)) {
  client_.send(upgradeRequest(path, token));
  std::string head;
  // One byte at a time, since the server may send a frame right behind the head and a larger read
  // would swallow its start.
  while (!head.ends_with("\r\n\r\n")) {
    auto byte = client_.read(1);
    if (byte.empty()) break;
    head += byte;
  }
  status = statusLineOf(head);
}

void SocketClient::send(WebSocketOpcode opcode, std::string_view payload) {
  auto frame = WebSocketFrameEncoder::encode(opcode, bytesOf(payload), WebSocketRole::client);
  client_.send(std::string(frame.begin(), frame.end()));
}

void SocketClient::sendRaw(std::string_view raw) { client_.send(raw); }

// Once a frame has begun, the rest of it is on its way, however short the
// wait for its start.
constexpr std::chrono::seconds kRestOfFrame{20};

std::optional<WebSocketFrame> SocketClient::receive(std::chrono::milliseconds limit) {
  auto head = client_.read(2, limit);
  if (head.size() < 2) return std::nullopt;
  std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
  // 126 and 127 announce a 2 or 8 byte length, most significant byte first: 126, 0x01, 0x00 gives
  // (1 << 8) | 0 = 256.
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extended) {
    auto more = client_.read(extended, kRestOfFrame);
    length = 0;
    for (char c : more) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  auto payload = length ? client_.read(length, kRestOfFrame) : std::string();
  WebSocketFrame frame;
  frame.opcode = static_cast<WebSocketOpcode>(static_cast<std::uint8_t>(head[0]) & 0x0F);
  frame.payload = bytesOf(payload);
  return frame;
}

std::string SocketClient::ack() {
  auto frame = receive();
  if (!frame || frame->opcode != WebSocketOpcode::text) return "<no ack>";
  return {frame->payload.begin(), frame->payload.end()};
}

std::optional<std::vector<std::uint8_t>> SocketClient::closePayload() {
  auto frame = receive();
  if (!frame || frame->opcode != WebSocketOpcode::close) return std::nullopt;
  return frame->payload;
}

// An empty result can also mean a time-out, so the flag, set by that read, must confirm a real
// end.
bool SocketClient::ended() { return client_.readToEnd(std::chrono::seconds(20)).empty() && client_.ended(); }

std::vector<std::uint8_t> closeCode(std::uint16_t code) {
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
}

}  // namespace tessaran::testing
