// websocket_receiver.h: what the three socket receivers (control,
// signaling, video) share: one logical connection across any number of
// WebSocketTasks on one pooled session, opened on demand, proven with a
// timed ping (control, signaling), kept alive by pings every 15 s whose
// pongs must come within the receiver's time-out (a half-open socket is
// replaced, not waited on for ever), and re-opened after failures with the
// receiver's back-off. A failure is often met by two at once (a failed
// write or keep-alive ping, and the receive loop reading the same dropped
// socket): the reconnect pause is the receiver's, one back-off step that
// every caller who meets the failure during it waits out together.
//
// An upgrade answered 401, 403, 404 or 410 (a revoked device, lost access,
// an unknown simulator or session) will not change by retrying: it ends the
// connection as close() does, and every waiting and later call fails with
// that HostHTTPStatusError. Other failures keep the back-off. A call after
// close() fails with URL error notConnectedToInternet and opens nothing.
//
// Actor: all state lives on the receiver's strand; the derived receivers'
// public operations hop onto it. Sockets keep the session they were given
// for every reconnect (the pool only retires sessions, see
// websocket_session_pool.h).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "base/async/strand_actor.h"
#include "base/async/task_scope.h"
#include "client/backoff.h"
#include "client/keep_alive_loop.h"
#include "client/websocket_session_pool.h"
#include "client/websocket_task.h"

namespace tessaran {

// What the receivers take from outside; tests replace the time and the
// random source.
struct WebSocketReceiverEnvironment {
  SleepFunction sleep;           // every sleep and time limit; empty: steadySleep()
  Backoff::RandomSource random;  // the back-off's jitter; empty: the system's
  std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(15);
};

// An upgrade refusal that retrying cannot change: 401, 403, 404, 410.
bool isFinalUpgradeRefusal(const std::exception_ptr& error);

class WebSocketReceiver : public Actor<WebSocketReceiver> {
 public:
  virtual ~WebSocketReceiver() = default;

  const Strand& strand() const noexcept { return strand_; }

 protected:
  WebSocketReceiver(asio::any_io_executor executor, WebSocketRequest request, std::shared_ptr<WebSocketSession> session,
                    std::chrono::nanoseconds timeout, Backoff backoff, WebSocketTaskSettings taskSettings,
                    WebSocketReceiverEnvironment environment);

  // Everything below runs on strand_.

  // Opens and proves a socket unless one exists; starts the keep-alive.
  asio::awaitable<void> connectIfNeeded();
  // Refuses calls once the connection has ended (close or a final refusal).
  void checkUsable() const;
  // A new socket, resumed, not proven.
  std::shared_ptr<WebSocketTask> openSocket();
  void startPingLoop();
  // Starts the receive loop (a callable that gives it) unless one was
  // started and not stopped since.
  template <class Loop>
  void startReceiveLoop(Loop loop) {
    if (receiving_) return;
    receiving_ = true;
    receiveLoop_.spawn(std::move(loop));
  }
  // The current socket; without one, one back-off pause and then URL error
  // notConnectedToInternet.
  asio::awaitable<std::shared_ptr<WebSocketTask>> requireSocket();
  // Writes one message; a failed write drops the socket, waits one back-off
  // pause and throws the write's error.
  asio::awaitable<void> writeOrReconnect(std::shared_ptr<WebSocketTask> task, WebSocketMessage message);
  // Drops the socket and the keep-alive and starts the reconnect pause (the
  // back-off's next delay) unless one is under way, then waits until the
  // pause is over or the calling task is cancelled (the keep-alive's own is,
  // by the drop: it does not wait).
  asio::awaitable<void> scheduleReconnect();
  // Cancels the socket with 1001 and forgets it.
  void dropSocket();
  // Ends a reconnect pause early and wakes its waiters.
  void endPause();
  // Stops everything; `reason` reaches the waiters through ended().
  void endConnection(std::exception_ptr reason);
  // After a failed opening or receive: a final refusal ends the connection,
  // anything else schedules a reconnect.
  asio::awaitable<void> recover(std::exception_ptr failure);
  // The receive loop of every receiver, until the connection ends or the
  // calling task is cancelled: opens a socket whenever there is none (proven
  // by a ping and kept alive with `prove`), hands each message to `handle`
  // (false: stop at once) and recovers from every failure.
  asio::awaitable<void> receiveMessages(std::function<bool(WebSocketMessage&)> handle, bool prove);

  // The derived receiver fails its waiters or finishes its stream.
  virtual void ended(std::exception_ptr reason) = 0;
  // A pong arrived on the keep-alive (signaling resets its back-off).
  virtual void keptAlive() {}

  WebSocketRequest request_;
  std::shared_ptr<WebSocketSession> session_;
  std::chrono::nanoseconds timeout_;
  Backoff backoff_;
  WebSocketTaskSettings taskSettings_;
  WebSocketReceiverEnvironment environment_;
  SleepFunction sleep_;

  TaskScope receiveLoop_;
  bool receiving_ = false;  // a receive loop was started and not stopped since
  TaskScope keepAlive_;
  bool keepingAlive_ = false;  // the same for the keep-alive
  TaskScope reconnectPause_;
  bool pausing_ = false;           // a reconnect pause is under way
  asio::steady_timer pauseEnded_;  // its waiters; cancelled when it ends
  std::shared_ptr<WebSocketTask> task_;
  bool isClosing_ = false;
  std::exception_ptr finalError_;
};

}  // namespace tessaran
