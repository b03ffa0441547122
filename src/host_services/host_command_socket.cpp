/*
 * Answers each data frame of one WebSocket before reading the next, so commands on a connection
 * never overlap. runCommandSocket pulls the frames and rechecks the control right,
 * handleCommandFrame decodes a payload and has performCommand carry it out, and encodeCommandAck
 * makes the reply's bytes. The loop runs until the reader yields no frame, a check fails or a
 * reply cannot be sent.
 */
#include "host_services/host_command_socket.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "host_services/host_command_routes.h"
#include "host_services/host_websocket_channel.h"
#include "models/raw_touch_frame_codec.h"
#include "net/websocket_frame.h"

namespace tessaran {

std::vector<std::uint8_t> encodeCommandAck(const CommandAck& ack) {
  try {
    const auto text = json::encodeText(ack, {.keyOrder = json::KeyOrder::declaration});
    return {text.begin(), text.end()};
  } catch (const std::exception&) {
    // runCommandSocket sends this as an empty text frame, so the command still gets its one reply.
    return {};
  }
}

asio::awaitable<CommandAck> handleCommandFrame(const HostRouteContext& context, std::vector<std::uint8_t> payload,
                                               std::string udid, std::string token) {
  // The touch decoder goes first; an empty result only means the bytes must be tried as JSON.
  std::optional<CommandEnvelope> envelope = RawTouchFrameCodec::decode(payload, udid);
  if (!envelope) {
    try {
      envelope = json::decodeText<CommandEnvelope>(
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    } catch (const std::exception&) {
      // No envelope was decoded, so there is no ts to echo and 0 stands in.
      co_return CommandAck{.ts = 0, .ok = false, .error = "bad_request"};
    }
  }
  co_return co_await HostRoutes::performCommand(context, std::move(*envelope), std::move(udid), std::move(token));
}

asio::awaitable<void> runCommandSocket(const HostRouteContext& context, HostStreamConnection connection,
                                       std::string udid, std::string token, CommandSocketSettings settings) {
  // Clients send touch frames in text frames too: text is read as bytes here.
  ChannelFrameReader reader(connection, settings, kCommandSocketMaxPayload, WebSocketTextRule::anyBytes);
  for (;;) {
    std::optional<WebSocketFrame> frame = co_await reader.next();
    if (!frame) break;
    if (frame->opcode != WebSocketOpcode::text && frame->opcode != WebSocketOpcode::binary) continue;
    // Text that is neither a touch frame nor UTF-8 fails the socket (RFC 6455, 8.1).
    if (frame->opcode == WebSocketOpcode::text &&
        !unicode::isValidUtf8(std::string_view(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size())) &&
        !RawTouchFrameCodec::decode(frame->payload, udid)) {
      co_await sendCloseFrame(connection, WebSocketCloseCode::invalidPayload);
      co_return;
    }
    // The right may have gone since the upgrade (revoked, made a viewer,
    // control of this simulator switched off).
    const bool allowed = co_await context.authorizeControl(token, udid);
    if (!allowed) {
      co_await sendCloseFrame(connection, WebSocketCloseCode::policyViolation);
      co_return;
    }
    // The payload is moved, so the UTF-8 check has to come earlier; udid and token are copied
    // because later frames need them.
    CommandAck ack = co_await handleCommandFrame(context, std::move(frame->payload), udid, token);
    const auto bytes = encodeCommandAck(ack);
    const bool sent = co_await sendChannelFrame(connection, WebSocketOpcode::text, bytes);
    if (!sent) co_return;
  }
  // Reached only through the break: the returns above have already sent a close frame or failed to
  // send.
  co_await sendChannelEnding(reader.ending(), connection, "control ws");
}

}  // namespace tessaran
