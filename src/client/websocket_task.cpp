/*
 * Runs one client WebSocket connection from the HTTP upgrade to its end. resume() starts a single
 * reader coroutine that connects, checks the upgrade's answer and then decodes frames, queueing
 * messages, answering pings and noting pongs. receive(), send() and sendPing() meet it only
 * through shared state (open_, failure_, messages_, pings_) and sleep on changed_ until notify()
 * wakes them to look again. That state has no lock, so calls must run on the strand the task was
 * created with. The first failure is kept and ends the task for good; a new connection takes a new
 * task.
 */
#include "client/websocket_task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/unicode/unicode.h"
#include "client/diagnostics_redaction.h"
#include "client/domain_error.h"
#include "client/host_http_status_error.h"
#include "client/http_transport_error.h"
#include "models/bearer_token.h"
#include "net/websocket_upgrade.h"

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxUpgradeHead = 65536;
constexpr std::size_t kMaxUpgradeBodyPreview = 65536;

// A line break inside a value would end its header line early and turn the remainder into a line
// of its own, so such text is refused, as is a NUL.
bool breaksHead(std::string_view text) { return text.find_first_of("\r\n", 0) != std::string_view::npos || text.find('\0') != std::string_view::npos; }

// The port appears only when it is not the scheme's default: wss on 443 gives "host", wss on 8443
// gives "host:8443".
std::string hostField(const URL& url) {
  std::string host = url.host.value_or("");
  const std::int64_t defaultPort = url.scheme == "wss" ? 443 : 80;
  if (url.port && *url.port != defaultPort) host += ":" + std::to_string(*url.port);
  return host;
}

// Builds the head by plain concatenation, so the caller's headers and the target are checked here.
// openAndRead() calls this before it connects: a bad header or target fails with badURL without
// opening a socket.
Bytes upgradeRequest(const WebSocketRequest& request, const std::string& key) {
  std::string head = "GET " + request.url.requestTarget() + " HTTP/1.1\r\n";
  head += "Host: " + hostField(request.url) + "\r\n";
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  head += "Sec-WebSocket-Key: " + key + "\r\n";
  head += "Sec-WebSocket-Version: " + std::string(WebSocketUpgrade::kProtocolVersion) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || WebSocketUpgrade::containsNonTokenCharacter(name) || breaksHead(value)) {
      throw urlError(URLErrorCode::badURL);
    }
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  // A space or line break in the target would break up the request line. The check comes after the
  // assembly but before anything is returned for sending.
  if (request.url.requestTarget().find_first_of(" \r\n") != std::string::npos) throw urlError(URLErrorCode::badURL);
  return Bytes(head.begin(), head.end());
}

struct UpgradeAnswer {
  HTTPResponseHead head;
  Bytes rest;  // what followed the head: frames after a 101, body bytes otherwise
};

// Reads the answer's head and, for anything but a 101, as much of the body
// as Content-Length announces (at most the preview's worth).
asio::awaitable<std::unique_ptr<UpgradeAnswer>> readUpgradeAnswer(HostStreamConnection connection) {
  Bytes buffer;
  std::size_t end = std::string::npos;
  // The blank line may be split between two reads, so the whole buffer is searched after each one.
  // The size limit applies only while the end of the head has not been found.
  while (end == std::string::npos) {
    auto bytes = co_await connection.receive(1, 65536);
    if (!bytes) throw urlError(URLErrorCode::networkConnectionLost);
    buffer.insert(buffer.end(), bytes->begin(), bytes->end());
    // Made anew on each pass, because the insert above may have moved the buffer's storage.
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    end = text.find("\r\n\r\n");
    if (end == std::string::npos && buffer.size() > kMaxUpgradeHead) throw urlError(URLErrorCode::badServerResponse);
  }
  auto head = parseResponseHead(std::string_view(reinterpret_cast<const char*>(buffer.data()), end));
  if (!head) throw urlError(URLErrorCode::badServerResponse);
  auto answer = std::make_unique<UpgradeAnswer>();
  answer->head = std::move(*head);
  // Skips the four bytes of the blank line: with the head ending at offset 120, the rest starts at
  // 124. After a 101 the rest may already hold the server's first frames, which must not be lost.
  answer->rest.assign(buffer.begin() + static_cast<std::ptrdiff_t>(end + 4), buffer.end());
  if (answer->head.status == 101) co_return answer;
  std::size_t wanted = 0;
  if (auto length = answer->head.header("Content-Length")) {
    try {
      // stoull throws on text without a leading number and on overflow; the preview is then
      // whatever arrived along with the head, as it is without a Content-Length.
      wanted = std::min<std::size_t>(std::stoull(*length), kMaxUpgradeBodyPreview);
    } catch (...) {
      wanted = 0;
    }
  }
  while (answer->rest.size() < wanted) {
    auto bytes = co_await connection.receive(1, 65536);
    // A body cut short is accepted, since it only serves as the preview in the error.
    if (!bytes) break;
    answer->rest.insert(answer->rest.end(), bytes->begin(), bytes->end());
  }
  if (answer->rest.size() > kMaxUpgradeBodyPreview) answer->rest.resize(kMaxUpgradeBodyPreview);
  co_return answer;
}

// Keeps two kinds of nothing apart for the caller that reads under a deadline: no box means the
// time ran out, a box with an empty optional means the stream ended.
asio::awaitable<std::unique_ptr<std::optional<Bytes>>> receiveBoxed(HostStreamConnection connection) {
  auto bytes = co_await connection.receive(1, 65536);
  co_return std::make_unique<std::optional<Bytes>>(std::move(bytes));
}

// Works on its own copy of the connection and needs nothing from the task, because cancel() starts
// it detached and does not wait for it.
asio::awaitable<void> sendAndClose(HostStreamConnection connection, Bytes closeFrame) {
  try {
    co_await connection.send(std::move(closeFrame));
  } catch (...) {
    // The peer is gone already; closing below is all that is left.
  }
  co_await connection.close();
}

// The id goes out in the machine's own byte order. That is enough, because the peer only echoes
// the bytes and handle() copies them back the same way.
Bytes pingPayload(std::uint64_t id) {
  Bytes payload(sizeof id);
  std::memcpy(payload.data(), &id, sizeof id);
  return payload;
}

}  // namespace

// Names match without regard to case and the first match wins. The sizes are compared first
// because std::equal is given no end for the second range.
std::optional<std::string> WebSocketRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() &&
        std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

// A token that is not valid after trimming adds no header and raises no error; the request then
// goes out without this authorization.
void addBearerAuthorization(std::string_view token, WebSocketRequest& request) {
  const std::string trimmed(unicode::trimmed(token));
  if (BearerToken::isValid(trimmed)) request.headers.emplace_back("Authorization", "Bearer " + trimmed);
}

std::shared_ptr<WebSocketTask> WebSocketTask::create(asio::any_io_executor strand,
                                                     std::shared_ptr<WebSocketSession> session,
                                                     WebSocketRequest request, WebSocketTaskSettings settings) {
  // Needs a shared owner from the start, as resume() and the coroutines below call
  // shared_from_this().
  return std::shared_ptr<WebSocketTask>(
      new WebSocketTask(std::move(strand), std::move(session), std::move(request), std::move(settings)));
}

// changed_ serves as a condition variable: its expiry is the far end of time, so a wait on it ends
// through cancel() and not through the clock.
WebSocketTask::WebSocketTask(asio::any_io_executor strand, std::shared_ptr<WebSocketSession> session,
                             WebSocketRequest request, WebSocketTaskSettings settings)
    : strand_(std::move(strand)),
      session_(std::move(session)),
      request_(std::move(request)),
      settings_(std::move(settings)),
      sleep_(settings_.sleep ? settings_.sleep : steadySleep()),
      changed_(strand_, asio::steady_timer::time_point::max()),
      reader_(strand_) {}

WebSocketTask::~WebSocketTask() {
  if (connection_) connection_->abort();
}

// Works once: a second call does nothing, nor does one after cancel(). The spawned coroutine holds
// a reference to the task, so dropping the last outside pointer does not stop a running reader;
// cancel() does.
void WebSocketTask::resume() {
  if (resumed_ || cancelled_) return;
  resumed_ = true;
  reader_.spawn(run(shared_from_this()));
}

asio::awaitable<void> WebSocketTask::run(std::shared_ptr<WebSocketTask> self) {
  std::exception_ptr failure;
  try {
    co_await self->openAndRead();
  } catch (...) {
    failure = std::current_exception();
  }
  // After cancel() the reader's error is merely the echo of the cancellation, and cancel() has set
  // failure_ itself.
  if (failure && !self->cancelled_) self->fail(failure);
}

// Returns normally only when the task was cancelled or failure_ is already set; every other end is
// thrown, and run() hands it to fail().
asio::awaitable<void> WebSocketTask::openAndRead() {
  const bool useTLS = request_.url.scheme == "wss";
  const auto host = request_.url.host.value_or("");
  const auto port = static_cast<std::uint16_t>(request_.url.effectivePort());
  auto keyBytes = crypto::randomBytes(16);
  if (!keyBytes) throw urlError(URLErrorCode::secureConnectionFailed);
  const std::string key = base64Encode(std::span<const std::uint8_t>(*keyBytes));
  Bytes upgrade = upgradeRequest(request_, key);

  auto opening = session_->openConnection(useTLS, host, port);
  HTTPSessionConnection opened = co_await std::move(opening);
  connection_ = opened.connection;
  // A cancel() during the connect found no connection_ to abort, so that is made up for here.
  if (cancelled_) {
    connection_->abort();
    co_return;
  }

  std::exception_ptr failure;
  std::optional<std::unique_ptr<UpgradeAnswer>> answer;
  try {
    auto sending = connection_->send(std::move(upgrade));
    // Sending and reading the answer each get the full time-out: with 10 s the two together may
    // take up to 20 s.
    const bool sent = co_await withDeadline(std::move(sending), session_->timeout(), sleep_);
    if (sent) {
      auto reading = readUpgradeAnswer(*connection_);
      answer = co_await withDeadline(std::move(reading), session_->timeout(), sleep_);
    }
  } catch (const DomainError&) {
    // Domain errors, such as those thrown while reading the answer, pass through unchanged; others
    // are translated into transport errors.
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(transportError(std::current_exception(), TransportStep::exchange, true));
  }
  if (failure) std::rethrow_exception(failure);
  // Empty when either step ran out of time; a failed step has been rethrown above.
  if (!answer) throw transportTimeout(true);
  UpgradeAnswer& reply = **answer;
  if (reply.head.status != 101) {
    // Carries the status to whoever waits on the task, which lets a receiver tell a final refusal
    // such as 403 from a failure worth retrying.
    throw HostHTTPStatusError(reply.head.status, request_.url, responseBodyPreview(reply.rest));
  }
  // The answer must be derived from the key sent with this very request; a missing header fails
  // like a wrong one.
  if (reply.head.header("Sec-WebSocket-Accept") != WebSocketUpgrade::acceptValue(key)) {
    throw urlError(URLErrorCode::badServerResponse);
  }
  // A cancel() during the exchange has cleared open_, which must not be set again.
  if (cancelled_) co_return;
  open_ = true;
  notify();

  // Starts with the bytes that came behind the 101, so frames among them are decoded before the
  // first read instead of waiting for more traffic.
  Bytes buffer = std::move(reply.rest);
  for (;;) {
    for (;;) {
      std::optional<WebSocketFrame> frame;
      // Carried out of the handler because co_await is not allowed inside a catch block. The code
      // goes to the peer in the close frame; the task's own callers see a lost connection.
      std::optional<WebSocketCloseCode> refusal;
      try {
        frame = WebSocketFrameDecoder::decode(buffer, settings_.maxMessageSize, WebSocketRole::client);
      } catch (const WebSocketError& error) {
        refusal = error.closeCode();
      }
      if (refusal) {
        auto payload = webSocketClosePayload(*refusal);
        co_await sendClose(std::move(payload));
        throw urlError(URLErrorCode::networkConnectionLost);
      }
      if (!frame) break;
      co_await handle(std::move(*frame));
      // handle() may suspend while it writes a pong, and the task can be cancelled or fail
      // meanwhile.
      if (cancelled_ || failure_) co_return;
    }
    while (messages_.size() >= settings_.maxQueuedMessages && !cancelled_ && !failure_) co_await waitForChange();
    // The wait above holds the reader back while the queue is full, so nothing is read from the
    // socket until receive() takes a message; pings and pongs wait as well. The limit is looked at
    // only after the buffer is decoded, so the frames of one read may take the queue past it.
    if (cancelled_ || failure_) co_return;
    std::optional<std::unique_ptr<std::optional<Bytes>>> received;
    try {
      auto receiving = receiveBoxed(*connection_);
      // Without an idle time-out the read waits as long as the connection stays silent; noticing a
      // half-open socket is then up to the caller's pings.
      if (settings_.idleTimeout) {
        received = co_await withDeadline(std::move(receiving), *settings_.idleTimeout, sleep_);
      } else {
        received = co_await std::move(receiving);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Comes before the error checks, since cancelling the task is itself what makes a pending read
    // fail.
    if (cancelled_) co_return;
    if (failure) throw transportError(failure, TransportStep::exchange, true);
    if (!received) throw transportTimeout(true);
    const auto& bytes = **received;
    if (!bytes) throw urlError(URLErrorCode::networkConnectionLost);
    buffer.insert(buffer.end(), bytes->begin(), bytes->end());
  }
}

// Deals with one frame on the reader's coroutine. An exception from here ends the connection,
// because it leaves openAndRead() and reaches fail() through run().
asio::awaitable<void> WebSocketTask::handle(WebSocketFrame frame) {
  switch (frame.opcode) {
    case WebSocketOpcode::text:
    case WebSocketOpcode::binary:
      messages_.push_back(WebSocketMessage{
          .kind = frame.opcode == WebSocketOpcode::text ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
          .data = std::move(frame.payload)});
      notify();
      break;
    case WebSocketOpcode::ping: {
      // Sent by the reader itself, so no further frame is handled until the pong is written or the
      // write fails.
      auto pong = WebSocketFrameEncoder::encode(WebSocketOpcode::pong, frame.payload, WebSocketRole::client);
      co_await write(std::move(pong));
      break;
    }
    case WebSocketOpcode::pong:
      // Only an eight-byte payload can be one of this task's ids. Other pongs, and those for pings
      // already given up, are ignored.
      if (frame.payload.size() == sizeof(std::uint64_t)) {
        std::uint64_t id = 0;
        std::memcpy(&id, frame.payload.data(), sizeof id);
        if (auto found = pings_.find(id); found != pings_.end()) {
          found->second = true;
          notify();
        }
      }
      break;
    case WebSocketOpcode::close: {
      // The answer echoes the peer's code.
      Bytes payload(frame.payload.begin(), frame.payload.begin() + std::min<std::ptrdiff_t>(2, std::ssize(frame.payload)));
      // Two bytes are the code alone, so a reason behind it is not echoed; an empty close gets an
      // empty answer. Messages queued before it can still be received.
      co_await sendClose(std::move(payload));
      throw urlError(URLErrorCode::networkConnectionLost);
    }
    case WebSocketOpcode::continuation:
      break;
  }
}

// Being woken by notify() shows up as an aborted wait, which as_tuple turns into a value instead
// of an exception. The cancellation state then tells that ordinary wake from the calling coroutine
// being cancelled. A wake says only that something changed, so callers loop and check their own
// condition.
asio::awaitable<void> WebSocketTask::waitForChange() {
  auto self = shared_from_this();
  co_await changed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw urlError(URLErrorCode::cancelled);
}

// Wakes those waiting now and is not remembered for later. Callers must therefore check their
// condition right before waiting, with no suspension in between. The expiry stays as it was, so
// the timer can be waited on again.
void WebSocketTask::notify() { changed_.cancel(); }

// Bounded by the session's time-out and silent about failure, so that the error the caller throws
// next is the one the task keeps.
asio::awaitable<void> WebSocketTask::sendClose(Bytes payload) {
  auto self = shared_from_this();
  try {
    auto frame = WebSocketFrameEncoder::encode(WebSocketOpcode::close, payload, WebSocketRole::client);
    auto sending = connection_->send(std::move(frame));
    co_await withDeadline(std::move(sending), session_->timeout(), sleep_);
  } catch (...) {
    // The socket is being dropped either way.
  }
}

asio::awaitable<void> WebSocketTask::waitUntilOpen() {
  auto self = shared_from_this();
  // Before resume() this simply waits. After a failure or cancel() open_ stays false and the
  // stored error is thrown at once.
  while (!open_) {
    if (failure_) std::rethrow_exception(failure_);
    co_await waitForChange();
  }
  if (failure_) std::rethrow_exception(failure_);
}

// A write that fails or runs out of time fails the whole task, not just this call: the frame may
// be partly sent, and nothing could follow it on the stream.
asio::awaitable<void> WebSocketTask::write(Bytes frame) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  bool written = false;
  try {
    auto sending = connection_->send(std::move(frame));
    written = co_await withDeadline(std::move(sending), session_->timeout(), sleep_);
  } catch (...) {
    failure = std::make_exception_ptr(transportError(std::current_exception(), TransportStep::exchange, true));
  }
  if (!failure && !written) failure = std::make_exception_ptr(transportTimeout(true));
  if (failure) {
    fail(failure);
    // fail() keeps an earlier error, so a write broken off by cancel() reports the cancellation
    // and not the transport error it caused.
    std::rethrow_exception(failure_ ? failure_ : failure);
  }
}

asio::awaitable<WebSocketMessage> WebSocketTask::receive() {
  auto self = shared_from_this();
  for (;;) {
    // The queue is looked at before failure_, so messages that arrived ahead of a drop are still
    // delivered, one per call, before the error appears.
    if (!messages_.empty()) {
      WebSocketMessage message = std::move(messages_.front());
      messages_.pop_front();
      // Lets the reader go on if it stopped at a full queue.
      notify();
      co_return message;
    }
    if (failure_) std::rethrow_exception(failure_);
    co_await waitForChange();
  }
}

asio::awaitable<void> WebSocketTask::send(WebSocketMessage message) {
  auto self = shared_from_this();
  co_await waitUntilOpen();
  const auto opcode = message.kind == WebSocketMessage::Kind::text ? WebSocketOpcode::text : WebSocketOpcode::binary;
  auto frame = WebSocketFrameEncoder::encode(opcode, message.data, WebSocketRole::client);
  co_await write(std::move(frame));
}

asio::awaitable<void> WebSocketTask::sendPing() {
  auto self = shared_from_this();
  co_await waitUntilOpen();
  const std::uint64_t id = nextPing_++;
  // Entered before the write, because the pong may be handled while the write is still suspended.
  pings_[id] = false;
  std::exception_ptr failure;
  try {
    auto frame = WebSocketFrameEncoder::encode(WebSocketOpcode::ping, pingPayload(id), WebSocketRole::client);
    co_await write(std::move(frame));
    for (;;) {
      // Each ping watches its own entry: with 5 and 6 outstanding, a pong for 6 wakes both, and 5
      // finds false and waits on. An answer counts even if the connection has failed since.
      if (pings_[id]) break;
      if (failure_) std::rethrow_exception(failure_);
      co_await waitForChange();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Answered, failed or abandoned: a late pong finds nothing.
  pings_.erase(id);
  if (failure) std::rethrow_exception(failure);
}

// Only the first error is kept, as later ones mostly follow from it. failure_ and open_ are set
// before the waiters are woken to read them.
void WebSocketTask::fail(std::exception_ptr error) {
  if (failure_) return;
  failure_ = std::move(error);
  open_ = false;
  if (connection_) connection_->abort();
  notify();
}

void WebSocketTask::cancel(WebSocketCloseCode code) {
  if (cancelled_) return;
  cancelled_ = true;
  closeCode_ = code;
  // A close frame makes sense only after the upgrade, so a connection still in its handshake, or
  // one that has failed, is aborted instead. open_ must be read here, before it is cleared below.
  if (connection_ && open_ && !failure_) {
    asio::co_spawn(strand_,
                   sendAndClose(*connection_, WebSocketFrameEncoder::encode(WebSocketOpcode::close,
                                                                            webSocketClosePayload(code),
                                                                            WebSocketRole::client)),
                   asio::detached);
  } else if (connection_) {
    connection_->abort();
  }
  // An earlier failure stays the one that callers see; otherwise later calls fail with URL error
  // cancelled.
  if (!failure_) failure_ = std::make_exception_ptr(urlError(URLErrorCode::cancelled));
  open_ = false;
  reader_.cancel();
  notify();
}

// The limit covers the wait for the upgrade too, since sendPing() first waits until the task is
// open.
asio::awaitable<void> pingWithTimeout(std::shared_ptr<WebSocketTask> task, std::chrono::nanoseconds timeout,
                                      SleepFunction sleep) {
  auto pinging = task->sendPing();
  const bool answered = co_await withDeadline(std::move(pinging), timeout, std::move(sleep));
  if (answered) co_return;
  // GCC12-COAWAIT: the look at the cancellation is a statement of its own.
  const bool cancelled = co_await taskCancelled();
  // No answer can also mean that the caller was cancelled, which must not be reported as a
  // time-out, the sign of a dead socket.
  if (cancelled) throw urlError(URLErrorCode::cancelled);
  throw urlError(URLErrorCode::timedOut);
}

}  // namespace tessaran
