// socket_client.h: a client's side of one server WebSocket over loopback TLS
// (or plain TCP) for the channel tests: the upgrade, masked client frames,
// and the server's frames read one at a time, each read with a time limit.
//
//   SocketClient socket(port, "/v1/simulators/" + udid + "/command", token);
//   ASSERT_EQ(socket.status, "HTTP/1.1 101 Switching Protocols");
//   socket.send(WebSocketOpcode::text, R"({"v":1,...})");
//   EXPECT_EQ(socket.closePayload(), closeCode(1008));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_services/support/test_client.h"
#include "net/websocket_frame.h"

namespace tessaran::testing {

class SocketClient {
 public:
  // Connects, sends the upgrade and reads the answer's head into `status`.
  SocketClient(std::uint16_t port, const std::string& path, const std::string& token, bool tls = true);

  void send(WebSocketOpcode opcode, std::string_view payload);
  void sendRaw(std::string_view raw);

  // The next server frame; nothing when the stream ended or time ran out.
  // The limit only guards against a hang: a 1 MiB frame under the
  // sanitizers on a loaded machine has taken over 5 s to be answered.
  std::optional<WebSocketFrame> receive(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next frame's text when it is a text frame, else "<no ack>".
  std::string ack();
  // The next frame's payload when it is a close frame, else nothing.
  std::optional<std::vector<std::uint8_t>> closePayload();
  // True when the server ends the stream with nothing more.
  bool ended();

  std::string status;

 private:
  TestClient client_;
};

// A close frame's payload: the code, most significant byte first.
std::vector<std::uint8_t> closeCode(std::uint16_t code);

}  // namespace tessaran::testing
