#include "host_services/host_websocket_channel.h"

#include <optional>

namespace tessaran {

asio::awaitable<void> sendCloseFrame(const HostStreamConnection& connection, WebSocketCloseCode code) {
  auto frame = WebSocketFrameEncoder::encode(WebSocketOpcode::close, webSocketClosePayload(code));
  try {
    co_await connection.send(std::move(frame));
  } catch (const std::exception&) {
    // The peer is gone or the queue is full: the socket ends either way.
  }
}

asio::awaitable<void> sendProtocolClose(std::exception_ptr error, const HostStreamConnection& connection,
                                        std::string_view /*label*/) {
  std::optional<WebSocketCloseCode> code;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const WebSocketError& framing) {
    code = framing.closeCode();
  } catch (...) {
  }
  if (code) co_await sendCloseFrame(connection, *code);
}

}  // namespace tessaran
