// control_websocket_receiver.h: the control socket of one simulator
// ("/v1/simulators/<udid>/command"): commands out as JSON text frames, each
// answered by the CommandAck carrying its `ts`; best-effort commands out as
// binary frames (the multi-touch frame when the codec takes the command,
// else its JSON) without waiting for anything.
//
// send() parks its waiter under the command's ts before the frame is
// written, in the same serialised step, so an acknowledgement however fast
// finds it; a second send with a ts that is still waiting fails at once with
// ControlSocketError.duplicateTimestamp and writes nothing. A waiter ends by
// its acknowledgement (ok false is returned, not thrown), by the time-out
// (URL error timedOut, `timeout` after it was parked), by its own failed
// write (the write's error, after one back-off pause), or by close() (URL
// error cancelled). A disconnect neither cancels nor re-sends waiters.
// Acknowledgements nobody waits for are dropped; frames that do not decode
// are skipped. A decoded acknowledgement or a proven socket resets the
// back-off (0.5 s doubling to 8 s, plus up to 0.25 s).
//
//   auto receiver = ControlWebSocketReceiver::create(executor, request, session, 8s);
//   co_await receiver->connect();          // proves the first socket, then receives
//   CommandAck ack = co_await receiver->send(envelope);
//   co_await receiver->close();
#pragma once

#include <map>

#include "base/typed_error.h"
#include "client/websocket_receiver.h"
#include "models/command_envelope.h"

namespace tessaran {

enum class ControlSocketErrorCase { duplicateTimestamp = 1 };

class ControlSocketError : public TypedError<ControlSocketErrorCase> {
 public:
  explicit ControlSocketError(Case errorCase);
};

class ControlWebSocketReceiver final : public WebSocketReceiver {
 public:
  static constexpr std::uint64_t kMaxMessageSize = 64 * 1024;

  static std::shared_ptr<ControlWebSocketReceiver> create(asio::any_io_executor executor, WebSocketRequest request,
                                                          std::shared_ptr<WebSocketSession> session,
                                                          std::chrono::nanoseconds timeout,
                                                          WebSocketReceiverEnvironment environment = {});

  // Opens and proves the first socket, then starts receiving. Throws the
  // opening's error, with nothing left running.
  asio::awaitable<void> connect();
  asio::awaitable<CommandAck> send(CommandEnvelope envelope);
  asio::awaitable<void> sendBestEffort(CommandEnvelope envelope);
  asio::awaitable<void> close();

  // The back-off's attempt count (tests).
  asio::awaitable<std::int64_t> backoffAttempts();

 private:
  struct Waiter;
  using WebSocketReceiver::WebSocketReceiver;

  // On strand_.
  asio::awaitable<void> connectAndReceive();
  asio::awaitable<CommandAck> sendAndAwaitAck(CommandEnvelope envelope);
  asio::awaitable<void> writeBestEffort(CommandEnvelope envelope);
  static asio::awaitable<void> runReceiveLoop(std::shared_ptr<ControlWebSocketReceiver> self);
  static asio::awaitable<void> runAckTimer(std::weak_ptr<ControlWebSocketReceiver> weak, std::int64_t ts,
                                           std::shared_ptr<Waiter> waiter);
  void deliver(CommandAck ack);
  void resume(std::int64_t ts, const std::shared_ptr<Waiter>& waiter, std::exception_ptr error);
  void ended(std::exception_ptr reason) override;

  std::map<std::int64_t, std::shared_ptr<Waiter>> pending_;
};

}  // namespace tessaran
