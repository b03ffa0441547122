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
  for (;;) {
    if (self->isClosing_ || co_await currentTaskCancelled()) {
      self->continuation_.finish();
      co_return;
    }
    std::exception_ptr failure;
    try {
      co_await self->connectIfNeeded();
      auto task = self->task_;
      if (!task) throw urlError(URLErrorCode::notConnectedToInternet);
      while (!self->isClosing_ && self->task_ == task && !(co_await currentTaskCancelled())) {
        WebSocketMessage frame = co_await task->receive();
        std::optional<SignalingMessage> message;
        try {
          message.emplace(decodeJSONBody<SignalingMessage>(frame.data));
        } catch (...) {
          continue;  // not a signaling message: skipped
        }
        self->backoff_.attempts = 0;
        if (!self->continuation_.yield(std::move(*message))) {
          // The consumer has stopped reading: end rather than lose messages.
          self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
          co_return;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (co_await currentTaskCancelled()) continue;
      co_await self->recover(failure);
    }
  }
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
