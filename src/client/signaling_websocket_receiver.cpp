/*
 * Carries signaling messages over a socket whose connecting, pinging and re-opening come from the
 * base class. Outgoing messages are encoded to JSON and written as text frames; incoming frames
 * are decoded by the receive loop and yielded to the consumer's stream. Both the receiver and its
 * stream work on one strand, and the ways a session ends finish the stream, so a waiting consumer
 * is released.
 */
#include "client/signaling_websocket_receiver.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "client/domain_error.h"
#include "client/http_json_coders.h"

namespace tessaran {

SignalingWebSocketReceiver::Created SignalingWebSocketReceiver::create(asio::any_io_executor executor,
                                                                       WebSocketRequest request,
                                                                       std::shared_ptr<WebSocketSession> session,
                                                                       std::chrono::nanoseconds timeout,
                                                                       WebSocketReceiverEnvironment environment) {
  auto receiver = std::shared_ptr<SignalingWebSocketReceiver>(new SignalingWebSocketReceiver(
      std::move(executor), std::move(request), std::move(session), timeout, Backoff::control(),
      WebSocketTaskSettings{.maxMessageSize = kMaxMessageSize}, std::move(environment)));
  auto [messages, producer] = MessageStream<SignalingMessage>::make(
      receiver->strand_, {.capacity = kMaxUnreadMessages, .byteCapacity = kMaxUnreadBytes});
  receiver->continuation_ = producer;
  // The receiver keeps the producer, so a strong pointer in its termination handler could keep the
  // receiver alive through itself.
  std::weak_ptr<SignalingWebSocketReceiver> weak = receiver;
  producer.onTermination([weak] {
    if (auto self = weak.lock()) self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
  });
  return Created{receiver, std::move(messages)};
}

asio::awaitable<void> SignalingWebSocketReceiver::start() {
  return call(&SignalingWebSocketReceiver::connectAndReceive);
}

asio::awaitable<void> SignalingWebSocketReceiver::send(SignalingMessage message) {
  return call(&SignalingWebSocketReceiver::write, std::move(message));
}

asio::awaitable<void> SignalingWebSocketReceiver::close() {
  return runOnStrand(strand_, [self = self<SignalingWebSocketReceiver>()] {
    self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
  });
}

asio::awaitable<void> SignalingWebSocketReceiver::connectAndReceive() {
  std::exception_ptr failure;
  try {
    co_await connectIfNeeded();
  } catch (...) {
    failure = std::current_exception();
  }
  // The stream is finished before the error reaches the caller, so a consumer already waiting does
  // not hang after a failed start.
  if (failure) {
    continuation_.finish();
    std::rethrow_exception(failure);
  }
  // Closing may have begun while the connection was awaited; no loop is started then.
  if (!isClosing_) startReceiveLoop([self = self<SignalingWebSocketReceiver>()] { return runReceiveLoop(self); });
}

asio::awaitable<void> SignalingWebSocketReceiver::runReceiveLoop(std::shared_ptr<SignalingWebSocketReceiver> self) {
  // Without this, a cancelled coroutine would throw at its next co_await and could miss the
  // finish() below.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Returning true goes on to the next frame, false stops. The raw pointer holds because the
  // coroutine's own self parameter outlives the handler's use.
  std::function<bool(WebSocketMessage&)> handle = [receiver = self.get()](WebSocketMessage& frame) {
    std::optional<SignalingMessage> message;
    try {
      message.emplace(decodeJSONBody<SignalingMessage>(frame.data));
    } catch (...) {
      return true;  // not a signaling message: skipped
    }
    // Only a decoded message gets here, so a host sending unreadable frames does not reset the
    // back-off this way.
    receiver->backoff_.attempts = 0;
    // The frame's size is charged against the byte limit: sixteen unread frames of 1 MiB fill the
    // 16 MiB long before the count of 1,024 matters.
    if (receiver->continuation_.yield(std::move(*message), frame.data.size())) return true;
    // The consumer has stopped reading: end rather than lose messages.
    receiver->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
    return false;
  };
  co_await self->receiveMessages(std::move(handle), true);
  self->continuation_.finish();
}

asio::awaitable<void> SignalingWebSocketReceiver::write(SignalingMessage message) {
  co_await connectIfNeeded();
  // If encoding throws, the error leaves before any frame is written.
  std::vector<std::uint8_t> json = encodeJSONBody(message);
  auto task = co_await requireSocket();
  // GCC12-COAWAIT: the message must not be a temporary of the co_await
  WebSocketMessage frame{.kind = WebSocketMessage::Kind::text, .data = std::move(json)};
  co_await writeOrReconnect(task, std::move(frame));
}

// The reason is dropped: the consumer sees only the end of the stream. The loop and a failed start
// finish it too, so finish() must bear repeated calls.
void SignalingWebSocketReceiver::ended(std::exception_ptr) { continuation_.finish(); }

}  // namespace tessaran
