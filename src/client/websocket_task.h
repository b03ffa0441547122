// websocket_task.h: one client WebSocket on a pooled WebSocketSession: the
// connection (TLS for "wss", the session's pinning delegate deciding inside
// the handshake), the RFC 6455 upgrade (version 13, a fresh random 16-byte
// key, the request's own fields such as the bearer header), then frames.
//
// resume() starts opening in the background. The connection steps and the
// upgrade answer are each bounded by the session's time-out; a 101 must
// carry Sec-WebSocket-Accept for our key (else URL error -1011), any other
// status is a HostHTTPStatusError with the body's redacted preview. Once
// open, a reader takes frames off the connection: server pings get pongs,
// pongs complete the ping with the same payload, a close frame or the end of
// the stream drops the socket (-1005), a frame the codec refuses (masked,
// over maxMessageSize, text that is not UTF-8) is answered with close
// 1002/1009/1007 and drops it; with
// an idleTimeout, a socket silent that long is dropped as timed out (-1001).
// Text and binary messages queue (at most maxQueuedMessages; reading pauses
// beyond) for receive(). A failure is final: every waiting and later call
// fails with it. cancel() sends a close frame with the code, then ends the
// connection; calls then fail with URL error cancelled (-999).
//
// Not thread-safe: create it with the strand every call comes from.
//
//   auto task = WebSocketTask::create(strand, session, request, {.maxMessageSize = 65536});
//   task->resume();
//   co_await pingWithTimeout(task, 8s, sleep);
//   co_await task->send({WebSocketMessage::Kind::text, bytes});
//   WebSocketMessage message = co_await task->receive();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/deadline.h"
#include "base/async/task_scope.h"
#include "client/url.h"
#include "client/websocket_session_pool.h"
#include "net/websocket_frame.h"

namespace tessaran {

struct WebSocketRequest {
  URL url;  // "ws" or "wss", as webSocketURL built it
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field with this name, ignoring letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Adds "Authorization: Bearer <token>" when the token, trimmed of white
// space and newlines, is a valid bearer token; otherwise leaves the request.
void addBearerAuthorization(std::string_view token, WebSocketRequest& request);

struct WebSocketMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::binary;
  std::vector<std::uint8_t> data;

  bool operator==(const WebSocketMessage&) const = default;
};

struct WebSocketTaskSettings {
  std::uint64_t maxMessageSize = 65536;
  std::optional<std::chrono::nanoseconds> idleTimeout;
  std::size_t maxQueuedMessages = 64;
  SleepFunction sleep;  // the time limits; empty: steadySleep()
};

class WebSocketTask : public std::enable_shared_from_this<WebSocketTask> {
 public:
  static std::shared_ptr<WebSocketTask> create(asio::any_io_executor strand, std::shared_ptr<WebSocketSession> session,
                                               WebSocketRequest request, WebSocketTaskSettings settings);
  ~WebSocketTask();

  void resume();
  asio::awaitable<WebSocketMessage> receive();
  // Waits until the socket is open, then writes one frame.
  asio::awaitable<void> send(WebSocketMessage message);
  // One ping; completes when its pong arrives.
  asio::awaitable<void> sendPing();
  void cancel(WebSocketCloseCode code);

  bool isOpen() const noexcept { return open_; }
  // The code this side closed with, once cancel() ran.
  std::optional<WebSocketCloseCode> closeCode() const noexcept { return closeCode_; }

 private:
  WebSocketTask(asio::any_io_executor strand, std::shared_ptr<WebSocketSession> session, WebSocketRequest request,
                WebSocketTaskSettings settings);

  static asio::awaitable<void> run(std::shared_ptr<WebSocketTask> self);
  asio::awaitable<void> openAndRead();
  asio::awaitable<void> handle(WebSocketFrame frame);
  asio::awaitable<void> waitForChange();
  asio::awaitable<void> waitUntilOpen();
  asio::awaitable<void> write(std::vector<std::uint8_t> frame);
  asio::awaitable<void> sendClose(std::vector<std::uint8_t> payload);
  void fail(std::exception_ptr error);
  void notify();

  asio::any_io_executor strand_;
  std::shared_ptr<WebSocketSession> session_;
  WebSocketRequest request_;
  WebSocketTaskSettings settings_;
  SleepFunction sleep_;
  asio::steady_timer changed_;
  std::optional<HostStreamConnection> connection_;
  TaskScope reader_;     // the opening and the reads
  bool resumed_ = false;
  bool open_ = false;
  bool cancelled_ = false;
  std::optional<WebSocketCloseCode> closeCode_;
  std::exception_ptr failure_;
  std::deque<WebSocketMessage> messages_;
  std::uint64_t nextPing_ = 1;
  std::map<std::uint64_t, bool> pings_;  // ping payload -> answered
};

// One ping raced against `timeout` on `sleep`: URL error timedOut when the
// time runs out first (the pending ping is abandoned), the ping's error when
// it fails first, URL error cancelled when the caller is cancelled.
asio::awaitable<void> pingWithTimeout(std::shared_ptr<WebSocketTask> task, std::chrono::nanoseconds timeout,
                                      SleepFunction sleep);

}  // namespace tessaran
