/*
 * Passes the binary messages of a WebSocket on as a bounded stream of frames. Creation ties the
 * receiver to the stream, and starting runs the base class's receive loop on the strand. Closing
 * and the consumer's departure both go through endConnection().
 */
#include "client/video_websocket_receiver.h"

#include "client/domain_error.h"

namespace tessaran {

VideoWebSocketReceiver::Created VideoWebSocketReceiver::create(asio::any_io_executor executor, WebSocketRequest request,
                                                               std::shared_ptr<WebSocketSession> session,
                                                               WebSocketReceiverEnvironment environment) {
  // Read before session is moved below, since the order in which the arguments are evaluated is
  // not fixed.
  const auto timeout = session->timeout();
  auto receiver = std::shared_ptr<VideoWebSocketReceiver>(new VideoWebSocketReceiver(
      std::move(executor), std::move(request), std::move(session), timeout, Backoff::video(),
      WebSocketTaskSettings{.maxMessageSize = kMaxMessageSize, .idleTimeout = kSilenceLimit}, std::move(environment)));
  auto [frames, producer] = MessageStream<std::vector<std::uint8_t>>::make(
      receiver->strand_, {.capacity = kMaxUnreadFrames, .dropOldest = true});
  receiver->continuation_ = producer;
  // Weak, because the receiver holds the producer: a handler owning the receiver could keep both
  // alive in a circle.
  std::weak_ptr<VideoWebSocketReceiver> weak = receiver;
  producer.onTermination([weak] {
    if (auto self = weak.lock()) self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
  });
  return Created{receiver, std::move(frames)};
}

asio::awaitable<void> VideoWebSocketReceiver::start() {
  return runOnStrand(strand_, [self = std::static_pointer_cast<VideoWebSocketReceiver>(shared_from_this())] {
    // Closed (or the consumer gone) before the start: end, open nothing.
    if (self->isClosing_ || self->continuation_.isFinished()) {
      self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
      return;
    }
    self->startReceiveLoop([self] { return runReceiveLoop(self); });
  });
}

asio::awaitable<void> VideoWebSocketReceiver::close() {
  return runOnStrand(strand_, [self = std::static_pointer_cast<VideoWebSocketReceiver>(shared_from_this())] {
    self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
  });
}

asio::awaitable<void> VideoWebSocketReceiver::runReceiveLoop(std::shared_ptr<VideoWebSocketReceiver> self) {
  // Stops co_await from throwing merely because the task is cancelled, so that receiveMessages()
  // can test for cancellation itself and return.
  co_await asio::this_coro::throw_if_cancelled(false);
  // No ping proves the socket: the host's own pings keep a live one from
  // falling silent for the read time limit.
  std::function<bool(WebSocketMessage&)> handle = [receiver = self.get()](WebSocketMessage& frame) {
    if (frame.kind != WebSocketMessage::Kind::binary) return true;
    // Without a proving ping connectIfNeeded() does not run here, so a received frame is what
    // resets the back-off.
    receiver->backoff_.attempts = 0;
    receiver->continuation_.yield(std::move(frame.data));
    return true;
  };
  co_await self->receiveMessages(std::move(handle), false);
}

// The reason is not passed to the stream, which simply finishes.
void VideoWebSocketReceiver::ended(std::exception_ptr) { continuation_.finish(); }

}  // namespace tessaran
