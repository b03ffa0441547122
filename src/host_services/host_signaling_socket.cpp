#include "host_services/host_signaling_socket.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host_services/host_command_routes.h"
#include "host_services/host_signaling_hub.h"
#include "models/json/json_reader.h"
#include "net/websocket_frame.h"
#include "platform/unicode/unicode.h"

namespace tessaran {
namespace {

// The session's send operation: every host message goes to all the session's
// sockets. Parameters by value: the coroutine owns what it uses.
asio::awaitable<void> broadcastToSession(std::shared_ptr<HostSignalingHub> hub, SignalingMessage message,
                                         std::string sessionID) {
  if (hub) co_await hub->broadcast(std::move(message), std::move(sessionID));
}

// The message a text frame carries; nothing for text that is not UTF-8 or
// not a signaling message.
std::optional<SignalingMessage> decodeMessage(const std::vector<std::uint8_t>& payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  try {
    return json::decodeText<SignalingMessage>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How the socket ends, written only once it has left the hub.
struct Ending {
  std::exception_ptr framingFault;  // answered by sendProtocolClose
  std::optional<std::vector<std::uint8_t>> closePayload;
};

}  // namespace

asio::awaitable<void> runSignalingSocket(const HostRouteContext& context, HostStreamConnection connection,
                                         std::string sessionID, SignalingSocketSettings settings) {
  if (!settings.sleep) settings.sleep = steadySleep();
  const auto& services = context.services();
  const auto hub = services.signalingHub;
  const auto sessions = services.webRTCManager;

  std::optional<std::string> peerID;
  if (hub) {
    auto peer = std::make_shared<WebSocketPeer>(connection);
    peerID = co_await hub->registerPeer(std::move(peer), sessionID);
  }
  if (sessions) {
    // A session the manager does not know keeps nothing; the socket runs on.
    SignalingSend send = [hub, sessionID](SignalingMessage message) {
      return broadcastToSession(hub, std::move(message), sessionID);
    };
    try {
      co_await sessions->attachSignaling(sessionID, std::move(send));
    } catch (const std::exception&) {
    }
  }

  const SleepFunction wake = settings.close.interrupting(settings.sleep);
  std::vector<std::uint8_t> buffer;
  auto lastFrame = settings.clock();
  Ending ending;
  for (;;) {
    if (auto code = settings.close.requested()) {
      ending.closePayload = webSocketClosePayload(*code);
      break;
    }
    std::optional<WebSocketFrame> frame;
    try {
      frame = WebSocketFrameDecoder::decode(buffer, kSignalingSocketMaxPayload);
    } catch (...) {
      ending.framingFault = std::current_exception();
      break;
    }
    if (!frame) {
      // The idle limit runs from the last whole frame, so a peer that trickles
      // bytes without finishing a frame cannot hold the session either.
      const auto left = settings.idleTimeout - (settings.clock() - lastFrame);
      if (left <= std::chrono::nanoseconds::zero()) {
        ending.closePayload = webSocketClosePayload(WebSocketCloseCode::goingAway);
        break;
      }
      std::optional<std::optional<std::vector<std::uint8_t>>> received;
      std::exception_ptr failure;
      try {
        auto receive = connection.receive(1, 65536);
        received = co_await withDeadline(std::move(receive), left, wake);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        ending.framingFault = failure;  // a failed receive: no close frame
        break;
      }
      if (!received) {
        if (settings.close.requested()) continue;  // answered above
        ending.closePayload = webSocketClosePayload(WebSocketCloseCode::goingAway);
        break;
      }
      if (!*received) break;     // the peer ended its stream
      buffer.insert(buffer.end(), (*received)->begin(), (*received)->end());
      continue;
    }
    lastFrame = settings.clock();

    bool ended = false;
    switch (frame->opcode) {
      case WebSocketOpcode::text: {
        auto message = decodeMessage(frame->payload);
        if (!message) break;
        const bool bye = message->type() == SignalingMessage::Type::bye;
        if (sessions) {
          try {
            co_await sessions->handleSignaling(sessionID, std::move(*message));
          } catch (const std::exception&) {
          }
        }
        if (bye) {
          ending.closePayload.emplace();
          ended = true;
        }
        break;
      }
      case WebSocketOpcode::close:
        // The client's code and reason are not echoed.
        ending.closePayload.emplace();
        ended = true;
        break;
      case WebSocketOpcode::ping: {
        const bool sent = co_await sendChannelFrame(connection, WebSocketOpcode::pong, frame->payload);
        ended = !sent;
        break;
      }
      case WebSocketOpcode::binary:
      case WebSocketOpcode::pong:
      case WebSocketOpcode::continuation:
        break;
    }
    if (ended) break;
  }

  // Out of the hub first: no host message may follow the close frame.
  if (hub && peerID) co_await hub->unregister(*peerID);
  if (ending.framingFault) {
    co_await sendProtocolClose(ending.framingFault, connection, "signaling ws");
  } else if (ending.closePayload) {
    co_await sendChannelFrame(connection, WebSocketOpcode::close, *ending.closePayload);
  }
  try {
    co_await HostRoutes::endStream(context, sessionID);
  } catch (const std::exception&) {
    // A collaborator failed; the socket has ended regardless.
  }
}

}  // namespace tessaran
