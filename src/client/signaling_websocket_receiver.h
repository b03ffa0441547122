// signaling_websocket_receiver.h: the signaling socket of one streaming
// session: SignalingMessage values out as JSON text frames, every message
// the host sends delivered through `messages`. The first socket is proven
// by a timed ping before start() returns; pings every 15 s (pongs bounded
// by the time-out) keep it alive, and failures re-open it with the back-off
// (0.5 s doubling to 8 s, plus up to 0.25 s), reset by a decoded message, an
// answered ping or a proven socket. Frames that do not decode are skipped.
//
// `messages` holds at most 1,024 unread messages and 16 MiB of them (as the
// frames carried them; a frame may hold 1 MiB): one more ends the session
// as close() does (the consumer drains what is queued, then the stream
// ends), so nothing is dropped silently and a peer cannot make the client
// hold more. The stream also ends when the
// consumer goes away, on close(), and on a final upgrade refusal.
//
//   auto [receiver, messages] = SignalingWebSocketReceiver::create(executor, request, session, 10s);
//   co_await receiver->start();
//   co_await receiver->send(SignalingMessage::bye());
#pragma once

#include "client/message_stream.h"
#include "client/websocket_receiver.h"
#include "models/signaling_message.h"

namespace tessaran {

class SignalingWebSocketReceiver final : public WebSocketReceiver {
 public:
  static constexpr std::uint64_t kMaxMessageSize = 1024 * 1024;
  static constexpr std::size_t kMaxUnreadMessages = 1024;
  static constexpr std::size_t kMaxUnreadBytes = 16 * 1024 * 1024;

  struct Created {
    std::shared_ptr<SignalingWebSocketReceiver> receiver;
    MessageStream<SignalingMessage> messages;
  };
  static Created create(asio::any_io_executor executor, WebSocketRequest request,
                        std::shared_ptr<WebSocketSession> session, std::chrono::nanoseconds timeout,
                        WebSocketReceiverEnvironment environment = {});

  // Proves the first socket and starts receiving; on failure the stream is
  // finished and the error thrown.
  asio::awaitable<void> start();
  asio::awaitable<void> send(SignalingMessage message);
  asio::awaitable<void> close();

 private:
  using WebSocketReceiver::WebSocketReceiver;

  // On strand_.
  asio::awaitable<void> connectAndReceive();
  asio::awaitable<void> write(SignalingMessage message);
  static asio::awaitable<void> runReceiveLoop(std::shared_ptr<SignalingWebSocketReceiver> self);
  void ended(std::exception_ptr reason) override;
  void keptAlive() override { backoff_.attempts = 0; }

  MessageStream<SignalingMessage>::Producer continuation_;
};

}  // namespace tessaran
