/*
 * Keeps a WebSocket open for derived receivers, replacing it after a back-off pause when it fails.
 * The state is meant for one strand, and task_ is the current socket, so a coroutine compares its
 * own task with it after a suspension. Failed reads, writes and pings lead to scheduleReconnect(),
 * where callers share one pause; the receive loop then opens the next socket. endConnection() is
 * final, as nothing here clears isClosing_.
 */
#include "client/websocket_receiver.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/domain_error.h"
#include "client/host_http_status_error.h"

namespace tessaran {

bool isFinalUpgradeRefusal(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null is ruled out first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const HostHTTPStatusError& status) {
    const int code = status.statusCode();
    // Other codes, such as 503, give false, and the caller may try again.
    return code == 401 || code == 403 || code == 404 || code == 410;
  } catch (...) {
    return false;
  }
}

// environment_ must be declared before sleep_, which reads it, since members initialise in
// declaration order. pauseEnded_ is set to the farthest time point so that it works as a signal:
// waiters are woken by its cancel(), not by expiry.
WebSocketReceiver::WebSocketReceiver(asio::any_io_executor executor, WebSocketRequest request,
                                     std::shared_ptr<WebSocketSession> session, std::chrono::nanoseconds timeout,
                                     Backoff backoff, WebSocketTaskSettings taskSettings,
                                     WebSocketReceiverEnvironment environment)
    : Actor(asio::make_strand(std::move(executor))),
      request_(std::move(request)),
      session_(std::move(session)),
      timeout_(timeout),
      backoff_(std::move(backoff)),
      taskSettings_(std::move(taskSettings)),
      environment_(std::move(environment)),
      sleep_(environment_.sleep ? environment_.sleep : steadySleep()),
      receiveLoop_(strand_),
      keepAlive_(strand_),
      reconnectPause_(strand_),
      pauseEnded_(strand_, asio::steady_timer::time_point::max()) {
  backoff_.random = environment_.random;
  taskSettings_.sleep = sleep_;
}

void WebSocketReceiver::checkUsable() const {
  // Tested first, so that later callers get the host's refusal instead of the general error below.
  if (finalError_) std::rethrow_exception(finalError_);
  if (isClosing_) throw urlError(URLErrorCode::notConnectedToInternet);
}

// Does not cancel an earlier socket; both callers here make sure that task_ is empty.
std::shared_ptr<WebSocketTask> WebSocketReceiver::openSocket() {
  task_ = WebSocketTask::create(strand_, session_, request_, taskSettings_);
  task_->resume();
  return task_;
}

asio::awaitable<void> WebSocketReceiver::connectIfNeeded() {
  auto self = shared_from_this();
  checkUsable();
  // A socket that another caller is still proving counts too, so this can return before that ping
  // is answered.
  if (task_) co_return;
  auto task = openSocket();
  std::exception_ptr failure;
  try {
    co_await pingWithTimeout(task, timeout_, sleep_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Clears only its own socket: during the ping, task_ may have come to hold a newer one.
    if (task_ == task) task_.reset();
    task->cancel(WebSocketCloseCode::goingAway);
    if (isFinalUpgradeRefusal(failure)) endConnection(failure);
    std::rethrow_exception(failure);
  }
  // close() may have run meanwhile, or another socket replaced this one.
  if (isClosing_ || task_ != task) co_return;
  backoff_.attempts = 0;
  startPingLoop();
}

void WebSocketReceiver::startPingLoop() {
  if (keepingAlive_) return;
  // Weak, since the receiver owns the keep-alive task and a strong pointer in it would keep the
  // receiver alive.
  std::weak_ptr<WebSocketReceiver> weak = weak_from_this();
  std::function<asio::awaitable<void>()> ping = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self || !self->task_) co_return;
    auto task = self->task_;
    // Bounded: a half-open socket never answers, and must be replaced.
    co_await pingWithTimeout(task, self->timeout_, self->sleep_);
    self->keptAlive();
  };
  std::function<asio::awaitable<void>()> onFailure = [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->scheduleReconnect();
  };
  keepingAlive_ = true;
  keepAlive_.spawn(runKeepAliveLoop(environment_.keepAliveInterval, ping, onFailure, sleep_));
}

void WebSocketReceiver::dropSocket() {
  if (task_) task_->cancel(WebSocketCloseCode::goingAway);
  task_.reset();
}

asio::awaitable<void> WebSocketReceiver::scheduleReconnect() {
  auto self = shared_from_this();
  if (isClosing_) co_return;
  // Emptying task_ first tells the receive loop that its socket is gone.
  dropSocket();
  keepingAlive_ = false;
  keepAlive_.cancel();
  if (!pausing_) {
    // The pause runs in a task of the receiver's, not the caller's: a caller
    // that stops waiting (the keep-alive, cancelled by the drop above) does
    // not end it for the others.
    pausing_ = true;
    std::weak_ptr<WebSocketReceiver> weak = weak_from_this();
    // nextDelay() is taken once per pause, so several callers failing together advance the
    // back-off by one step.
    reconnectPause_.spawn([weak, sleep = sleep_, delay = backoff_.nextDelay()]() -> asio::awaitable<void> {
      try {
        co_await sleep(delay);
      } catch (...) {
        // An interrupted pause only shortens the wait.
      }
      if (auto self = weak.lock()) self->endPause();
    });
  }
  for (;;) {
    // Read without co_await on an operation, which throws in a cancelled task.
    auto state = co_await asio::this_coro::cancellation_state;
    if (!pausing_ || state.cancelled() != asio::cancellation_type::none) co_return;
    bool interrupted = false;
    try {
      // as_tuple turns the timer's cancel, which is how endPause() wakes waiters, into an error
      // code. After waking, the loop tests pausing_ again, as a new pause may have begun.
      co_await pauseEnded_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    } catch (...) {
      interrupted = true;  // the caller was cancelled
    }
    if (interrupted) co_return;
  }
}

void WebSocketReceiver::endPause() {
  // Cleared before the cancel, so that woken waiters find the pause over.
  pausing_ = false;
  pauseEnded_.cancel();
}

asio::awaitable<std::shared_ptr<WebSocketTask>> WebSocketReceiver::requireSocket() {
  auto self = shared_from_this();
  if (!task_) {
    // The caller waits out the pause and still gets an error; a later call may find a new socket.
    co_await scheduleReconnect();
    throw urlError(URLErrorCode::notConnectedToInternet);
  }
  co_return task_;
}

asio::awaitable<void> WebSocketReceiver::writeOrReconnect(std::shared_ptr<WebSocketTask> task, WebSocketMessage message) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await task->send(std::move(message));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // co_await is not allowed in a catch handler, so the failure is kept and handled here. The
    // caller gets the original error once the pause is over.
    co_await scheduleReconnect();
    std::rethrow_exception(failure);
  }
}

void WebSocketReceiver::endConnection(std::exception_ptr reason) {
  // The first refusal is kept; a later reason, such as the cancellation from close(), does not
  // replace it.
  if (isFinalUpgradeRefusal(reason) && !finalError_) finalError_ = reason;
  // Set before the cancels, so that a coroutine they wake sees the end and does not reconnect.
  isClosing_ = true;
  receiving_ = false;
  receiveLoop_.cancel();
  keepingAlive_ = false;
  keepAlive_.cancel();
  reconnectPause_.cancel();
  // The cancelled pause may never reach its own endPause(), so waiters are released here.
  endPause();
  dropSocket();
  ended(std::move(reason));
}

asio::awaitable<void> WebSocketReceiver::recover(std::exception_ptr failure) {
  auto self = shared_from_this();
  // Dropping the socket on close makes pending reads fail, and such failures need no recovery.
  if (isClosing_) co_return;
  if (isFinalUpgradeRefusal(failure)) {
    endConnection(failure);
    co_return;
  }
  co_await scheduleReconnect();
}

asio::awaitable<void> WebSocketReceiver::receiveMessages(std::function<bool(WebSocketMessage&)> handle, bool prove) {
  auto self = shared_from_this();
  for (;;) {
    // GCC12-COAWAIT: each look at the cancellation is a statement of its own.
    bool cancelled = co_await taskCancelled();
    if (isClosing_ || cancelled) co_return;
    std::exception_ptr failure;
    try {
      if (prove) {
        co_await connectIfNeeded();
      } else if (!task_) {
        openSocket();
      }
      auto task = task_;
      // connectIfNeeded() also returns normally when the receiver closed or its socket was
      // replaced during the ping, so task_ may be empty.
      if (!task) throw urlError(URLErrorCode::notConnectedToInternet);
      for (;;) {
        cancelled = co_await taskCancelled();
        // A replaced socket ends only the inner loop; the outer one goes on with the current
        // socket, without counting a failure.
        if (isClosing_ || task_ != task || cancelled) break;
        WebSocketMessage message = co_await task->receive();
        if (!handle(message)) co_return;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation can surface as an exception from receive(), so it is tested before recover()
      // and starts no reconnect pause.
      cancelled = co_await taskCancelled();
      if (cancelled) co_return;
      co_await recover(failure);
    }
  }
}

}  // namespace tessaran
