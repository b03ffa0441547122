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
  auto [messages, producer] = MessageStream<SignalingMessage>::make(receiver->strand_, {.capacity = kMaxUnreadMessages});
  receiver->continuation_ = producer;
  std::weak_ptr<SignalingWebSocketReceiver> weak = receiver;
  producer.onTermination([weak] {
    if (auto self = weak.lock()) self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
  });
  return Created{receiver, std::move(messages)};
}

asio::awaitable<void> SignalingWebSocketReceiver::start() {
  auto self = std::static_pointer_cast<SignalingWebSocketReceiver>(shared_from_this());
  auto body = startOnStrand(self);
  co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> SignalingWebSocketReceiver::send(SignalingMessage message) {
  auto self = std::static_pointer_cast<SignalingWebSocketReceiver>(shared_from_this());
  auto body = sendOnStrand(self, std::move(message));
  co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> SignalingWebSocketReceiver::close() {
  return runOnStrand(strand_, [self = std::static_pointer_cast<SignalingWebSocketReceiver>(shared_from_this())] {
    self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
  });
}

asio::awaitable<void> SignalingWebSocketReceiver::startOnStrand(std::shared_ptr<SignalingWebSocketReceiver> self) {
  std::exception_ptr failure;
  try {
    co_await self->connectIfNeeded();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->continuation_.finish();
    std::rethrow_exception(failure);
  }
  if (!self->receiveTask_ && !self->isClosing_) {
    self->receiveTask_ = SocketTask::spawn(self->strand_, runReceiveLoop(self));
  }
}

asio::awaitable<void> SignalingWebSocketReceiver::runReceiveLoop(std::shared_ptr<SignalingWebSocketReceiver> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::function<bool(WebSocketMessage&)> handle = [receiver = self.get()](WebSocketMessage& frame) {
    std::optional<SignalingMessage> message;
    try {
      message.emplace(decodeJSONBody<SignalingMessage>(frame.data));
    } catch (...) {
      return true;  // not a signaling message: skipped
    }
    receiver->backoff_.attempts = 0;
    if (receiver->continuation_.yield(std::move(*message))) return true;
    // The consumer has stopped reading: end rather than lose messages.
    receiver->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
    return false;
  };
  co_await self->receiveMessages(std::move(handle), true);
  self->continuation_.finish();
}

asio::awaitable<void> SignalingWebSocketReceiver::sendOnStrand(std::shared_ptr<SignalingWebSocketReceiver> self,
                                                              SignalingMessage message) {
  co_await self->connectIfNeeded();
  std::vector<std::uint8_t> json = encodeJSONBody(message);
  auto task = co_await self->requireSocket();
  // GCC12-COAWAIT: the message must not be a temporary of the co_await
  WebSocketMessage frame{.kind = WebSocketMessage::Kind::text, .data = std::move(json)};
  co_await self->writeOrReconnect(task, std::move(frame));
}

void SignalingWebSocketReceiver::ended(std::exception_ptr) { continuation_.finish(); }

}  // namespace tessaran
