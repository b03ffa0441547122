#include "host_services/host_command_socket.h"

#include "host_services/host_command_routes.h"
#include "host_services/host_websocket_channel.h"
#include "models/json/json_reader.h"
#include "models/json/json_writer.h"
#include "models/raw_touch_frame_codec.h"
#include "net/websocket_frame.h"

namespace tessaran {
namespace {

std::vector<std::uint8_t> ackBytes(const CommandAck& ack) {
  try {
    const auto text = json::encodeText(ack, {.keyOrder = json::KeyOrder::declaration});
    return {text.begin(), text.end()};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

asio::awaitable<CommandAck> handleCommandFrame(const HostRouteContext& context, std::vector<std::uint8_t> payload,
                                               std::string udid, std::string token) {
  std::optional<CommandEnvelope> envelope = RawTouchFrameCodec::decode(payload, udid);
  if (!envelope) {
    try {
      envelope = json::decodeText<CommandEnvelope>(
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    } catch (const std::exception&) {
      co_return CommandAck{.ts = 0, .ok = false, .error = "bad_request"};
    }
  }
  co_return co_await HostRoutes::performCommand(context, std::move(*envelope), std::move(udid), std::move(token));
}

asio::awaitable<void> runCommandSocket(const HostRouteContext& context, HostStreamConnection connection,
                                       std::string udid, std::string token, CommandSocketSettings settings) {
  if (!settings.sleep) settings.sleep = steadySleep();
  const SleepFunction wake = settings.close.interrupting(settings.sleep);
  std::vector<std::uint8_t> buffer;
  auto lastFrame = settings.clock();
  for (;;) {
    if (auto code = settings.close.requested()) {
      co_await sendCloseFrame(connection, *code);
      co_return;
    }
    std::optional<WebSocketFrame> frame;
    std::exception_ptr failure;
    try {
      frame = WebSocketFrameDecoder::decode(buffer, kCommandSocketMaxPayload);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await sendProtocolClose(failure, connection, "control ws");
      co_return;
    }
    if (!frame) {
      // The idle limit runs from the last whole frame, so a peer that trickles
      // bytes without finishing a frame cannot hold the socket either.
      const auto left = settings.idleTimeout - (settings.clock() - lastFrame);
      if (left <= std::chrono::nanoseconds::zero()) {
        co_await sendCloseFrame(connection, WebSocketCloseCode::goingAway);
        co_return;
      }
      std::optional<std::optional<std::vector<std::uint8_t>>> received;
      try {
        auto receive = connection.receive(1, kCommandSocketMaxPayload);
        received = co_await withDeadline(std::move(receive), left, wake);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        co_await sendProtocolClose(failure, connection, "control ws");
        co_return;
      }
      if (!received) {
        if (settings.close.requested()) continue;  // answered above
        co_await sendCloseFrame(connection, WebSocketCloseCode::goingAway);
        co_return;
      }
      if (!*received) co_return;  // the peer ended its stream
      buffer.insert(buffer.end(), (*received)->begin(), (*received)->end());
      continue;
    }
    lastFrame = settings.clock();

    switch (frame->opcode) {
      case WebSocketOpcode::text:
      case WebSocketOpcode::binary: {
        // The right may have gone since the upgrade (revoked, made a viewer,
        // control of this simulator switched off).
        const bool allowed = co_await context.authorizeControl(token, udid);
        if (!allowed) {
          co_await sendCloseFrame(connection, WebSocketCloseCode::policyViolation);
          co_return;
        }
        CommandAck ack = co_await handleCommandFrame(context, std::move(frame->payload), udid, token);
        const auto bytes = ackBytes(ack);
        const bool sent = co_await sendChannelFrame(connection, WebSocketOpcode::text, bytes);
        if (!sent) co_return;
        break;
      }
      case WebSocketOpcode::close: {
        const std::vector<std::uint8_t> empty;
        co_await sendChannelFrame(connection, WebSocketOpcode::close, empty);
        co_return;
      }
      case WebSocketOpcode::ping: {
        const bool sent = co_await sendChannelFrame(connection, WebSocketOpcode::pong, frame->payload);
        if (!sent) co_return;
        break;
      }
      case WebSocketOpcode::pong:
      case WebSocketOpcode::continuation:
        break;
    }
  }
}

}  // namespace tessaran
