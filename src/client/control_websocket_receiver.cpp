/*
 * Pairs commands sent over a WebSocket with the acknowledgements that come back, using the
 * command's timestamp as the key. A send parks a waiter in pending_, starts its timeout, writes
 * the frame and sleeps; the receive loop decodes incoming messages and wakes the waiter whose
 * timestamp matches. Whichever of the acknowledgement, the timer, a failed write or the end of the
 * connection comes first removes the entry and settles the waiter. All of this shares pending_
 * without a lock, so it has to run on strand_.
 */
#include "client/control_websocket_receiver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "client/domain_error.h"
#include "client/http_json_coders.h"
#include "models/raw_touch_frame_codec.h"

namespace tessaran {
namespace {

std::string_view messageOf(ControlSocketErrorCase errorCase) {
  switch (errorCase) {
    case ControlSocketErrorCase::duplicateTimestamp:
      return "Another command with the same timestamp is still waiting for its acknowledgement.";
  }
  return "";
}

}  // namespace

ControlSocketError::ControlSocketError(Case errorCase) : TypedError(errorCase, std::string(messageOf(errorCase))) {}

// What a suspended send shares with whoever settles it. `resumed` serves as a signal: its expiry
// is the maximum time point, so in practice only cancel() completes a wait on it. A cancel with
// nobody waiting yet is lost, which is why `done` records the outcome separately.
struct ControlWebSocketReceiver::Waiter {
  explicit Waiter(const Strand& strand) : resumed(strand, asio::steady_timer::time_point::max()), timer(strand) {}
  asio::steady_timer resumed;
  std::optional<CommandAck> ack;
  std::exception_ptr error;
  bool done = false;
  TaskScope timer;  // the acknowledgement's timeout
};

std::shared_ptr<ControlWebSocketReceiver> ControlWebSocketReceiver::create(asio::any_io_executor executor,
                                                                           WebSocketRequest request,
                                                                           std::shared_ptr<WebSocketSession> session,
                                                                           std::chrono::nanoseconds timeout,
                                                                           WebSocketReceiverEnvironment environment) {
  return std::shared_ptr<ControlWebSocketReceiver>(new ControlWebSocketReceiver(
      std::move(executor), std::move(request), std::move(session), timeout, Backoff::control(),
      WebSocketTaskSettings{.maxMessageSize = kMaxMessageSize}, std::move(environment)));
}

asio::awaitable<void> ControlWebSocketReceiver::connect() { return call(&ControlWebSocketReceiver::connectAndReceive); }

asio::awaitable<CommandAck> ControlWebSocketReceiver::send(CommandEnvelope envelope) {
  return call(&ControlWebSocketReceiver::sendAndAwaitAck, std::move(envelope));
}

asio::awaitable<void> ControlWebSocketReceiver::sendBestEffort(CommandEnvelope envelope) {
  return call(&ControlWebSocketReceiver::writeBestEffort, std::move(envelope));
}

asio::awaitable<void> ControlWebSocketReceiver::close() {
  return runOnStrand(strand_, [self = self<ControlWebSocketReceiver>()] {
    self->endConnection(std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
  });
}

asio::awaitable<std::int64_t> ControlWebSocketReceiver::backoffAttempts() {
  return runOnStrand(strand_, [self = self<ControlWebSocketReceiver>()] { return self->backoff_.attempts; });
}

asio::awaitable<void> ControlWebSocketReceiver::connectAndReceive() {
  co_await connectIfNeeded();
  // close() may have run while the connect was suspended, so the flag is read again here before a
  // loop is started.
  if (!isClosing_) startReceiveLoop([self = self<ControlWebSocketReceiver>()] { return runReceiveLoop(self); });
}

// The shared_ptr parameter lives in the coroutine frame and keeps the receiver alive while the
// loop runs; that is what lets the handler below hold a plain pointer.
asio::awaitable<void> ControlWebSocketReceiver::runReceiveLoop(std::shared_ptr<ControlWebSocketReceiver> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::function<bool(WebSocketMessage&)> handle = [receiver = self.get()](WebSocketMessage& message) {
    std::optional<CommandAck> ack;
    try {
      ack = decodeJSONBody<CommandAck>(message.data);
    } catch (...) {
      return true;  // not an acknowledgement: skipped
    }
    // Reached only after a successful decode, so a stream of unreadable messages doesn't reset the
    // back-off, while an acknowledgement without a waiter does.
    receiver->backoff_.attempts = 0;
    receiver->deliver(std::move(*ack));
    return true;
  };
  co_await self->receiveMessages(std::move(handle), true);
}

asio::awaitable<CommandAck> ControlWebSocketReceiver::sendAndAwaitAck(CommandEnvelope envelope) {
  co_await connectIfNeeded();
  const std::int64_t ts = envelope.ts;
  if (pending_.contains(ts)) throw ControlSocketError(ControlSocketErrorCase::duplicateTimestamp);
  // Encoding and fetching the socket can throw, so both come before the waiter is parked; a
  // failure here leaves no entry behind in pending_.
  std::vector<std::uint8_t> json = encodeJSONBody(envelope);
  auto task = co_await requireSocket();
  // Parked before the write: an acknowledgement cannot overtake its waiter.
  auto waiter = std::make_shared<Waiter>(strand_);
  pending_[ts] = waiter;
  // The timeout starts before the write, so time spent writing counts against it.
  waiter->timer.spawn(runAckTimer(self<ControlWebSocketReceiver>(), ts, waiter));

  // The failure is carried out of the handler because C++ forbids co_await inside a catch block,
  // and the reconnect below must be awaited.
  std::exception_ptr writeFailure;
  try {
    // GCC12-COAWAIT: the message must not be a temporary of the co_await
    WebSocketMessage message{.kind = WebSocketMessage::Kind::text, .data = std::move(json)};
    co_await task->send(std::move(message));
  } catch (...) {
    writeFailure = std::current_exception();
  }
  if (writeFailure) {
    // Frees the timestamp and stops the timer before the reconnect pause. The cancelled error
    // stored here is not what the caller sees: the write's own error is rethrown.
    resume(ts, waiter, std::make_exception_ptr(urlError(URLErrorCode::cancelled)));
    co_await scheduleReconnect();
    std::rethrow_exception(writeFailure);
  }
  // Every waiter ends by its acknowledgement, its timer or close().
  co_await asio::this_coro::throw_if_cancelled(false);
  // If the acknowledgement arrived during the write, `done` is already true and the wait is
  // skipped. Otherwise as_tuple returns the timer's cancellation as a value instead of throwing,
  // and the loop checks `done` again.
  while (!waiter->done) {
    co_await waiter->resumed.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (waiter->error) std::rethrow_exception(waiter->error);
  co_return std::move(*waiter->ack);
}

asio::awaitable<void> ControlWebSocketReceiver::runAckTimer(std::weak_ptr<ControlWebSocketReceiver> weak,
                                                            std::int64_t ts, std::shared_ptr<Waiter> waiter) {
  SleepFunction sleep;
  std::chrono::nanoseconds timeout{};
  {
    // The strong reference ends with this block, so a sleeping timer doesn't keep the receiver
    // alive.
    auto self = weak.lock();
    if (!self) co_return;
    sleep = self->sleep_;
    timeout = self->timeout_;
  }
  co_await sleep(timeout);
  const bool cancelled = co_await taskCancelled();
  if (cancelled) co_return;
  if (auto self = weak.lock()) self->resume(ts, waiter, std::make_exception_ptr(urlError(URLErrorCode::timedOut)));
}

asio::awaitable<void> ControlWebSocketReceiver::writeBestEffort(CommandEnvelope envelope) {
  co_await connectIfNeeded();
  std::vector<std::uint8_t> bytes;
  if (auto frame = RawTouchFrameCodec::encode(envelope)) {
    bytes = std::move(*frame);
  } else {
    bytes = encodeJSONBody(envelope);
  }
  auto task = co_await requireSocket();
  // GCC12-COAWAIT: the message must not be a temporary of the co_await
  WebSocketMessage message{.kind = WebSocketMessage::Kind::binary, .data = std::move(bytes)};
  co_await writeOrReconnect(task, std::move(message));
}

void ControlWebSocketReceiver::deliver(CommandAck ack) {
  auto found = pending_.find(ack.ts);
  // A second acknowledgement with the same timestamp also ends here, since the first one erased
  // the entry.
  if (found == pending_.end()) return;
  auto waiter = found->second;
  pending_.erase(found);
  waiter->ack = std::move(ack);
  waiter->done = true;
  waiter->timer.cancel();
  waiter->resumed.cancel();
}

void ControlWebSocketReceiver::resume(std::int64_t ts, const std::shared_ptr<Waiter>& waiter,
                                      std::exception_ptr error) {
  // Only this waiter: a later command may reuse the timestamp.
  auto found = pending_.find(ts);
  // For example, command A with timestamp 7 is acknowledged while its write is still pending, and
  // B then parks under 7. If A's write fails afterwards, the entry found is B's and stays
  // untouched.
  if (found == pending_.end() || found->second != waiter) return;
  pending_.erase(found);
  waiter->error = std::move(error);
  waiter->done = true;
  waiter->timer.cancel();
  waiter->resumed.cancel();
}

void ControlWebSocketReceiver::ended(std::exception_ptr reason) {
  // Taking the whole map first leaves pending_ empty before any waiter is woken; the clear() is
  // needed because a moved-from map has no guaranteed content.
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [ts, waiter] : waiting) {
    waiter->error = reason;
    waiter->done = true;
    waiter->timer.cancel();
    waiter->resumed.cancel();
  }
}

}  // namespace tessaran
