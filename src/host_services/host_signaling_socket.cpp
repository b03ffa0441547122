#include "host_services/host_signaling_socket.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/unicode/unicode.h"
#include "host_services/host_command_routes.h"
#include "host_services/host_signaling_hub.h"
#include "net/websocket_frame.h"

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


}  // namespace

asio::awaitable<void> runSignalingSocket(const HostRouteContext& context, HostStreamConnection connection,
                                         std::string sessionID, SignalingSocketSettings settings) {
  const auto& services = context.services();
  const auto hub = services.signalingHub;
  const auto sessions = services.webRTCManager;

  std::optional<std::string> peerID;
  if (hub) {
    auto peer = std::make_shared<WebSocketPeer>(connection, settings.close);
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

  ChannelFrameReader reader(connection, settings, kSignalingSocketMaxPayload);
  ChannelEnding bye;  // a bye that ended the session: an empty close frame
  for (;;) {
    std::optional<WebSocketFrame> frame = co_await reader.next();
    if (!frame) break;
    if (frame->opcode != WebSocketOpcode::text) continue;
    auto message = decodeMessage(frame->payload);
    if (!message) continue;
    // The client's bye ends the socket; so does an offer that ended the
    // session (the host's bye with its reason was the socket's last message).
    bool ended = message->type() == SignalingMessage::Type::bye;
    if (sessions) {
      try {
        const SignalingOutcome outcome = co_await sessions->handleSignaling(sessionID, std::move(*message));
        ended = ended || outcome == SignalingOutcome::sessionEnded;
      } catch (const std::exception&) {
      }
    }
    if (ended) {
      bye.closePayload.emplace();
      break;
    }
  }

  // Out of the hub first: no host message may follow the close frame.
  if (hub && peerID) co_await hub->unregister(*peerID);
  const ChannelEnding& ending = bye.closePayload ? bye : reader.ending();
  co_await sendChannelEnding(ending, connection, "signaling ws");
  try {
    co_await HostRoutes::endStream(context, sessionID);
  } catch (const std::exception&) {
    // A collaborator failed; the socket has ended regardless.
  }
}

}  // namespace tessaran
