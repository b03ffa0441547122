#include "host_services/host_websocket_channel.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/strand_actor.h"

namespace tessaran {

asio::awaitable<bool> sendChannelFrame(const HostStreamConnection& connection, WebSocketOpcode opcode,
                                       std::span<const std::uint8_t> payload) {
  auto frame = WebSocketFrameEncoder::encode(opcode, payload);
  try {
    co_await connection.send(std::move(frame));
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> sendCloseFrame(const HostStreamConnection& connection, WebSocketCloseCode code) {
  // The peer is gone or the queue is full when this fails: the socket ends either way.
  const auto payload = webSocketClosePayload(code);
  co_await sendChannelFrame(connection, WebSocketOpcode::close, payload);
}

asio::awaitable<void> sendProtocolClose(std::exception_ptr error, const HostStreamConnection& connection,
                                        std::string_view /*label*/) {
  std::optional<WebSocketCloseCode> code;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const WebSocketError& framing) {
    code = framing.closeCode();
  } catch (...) {
  }
  if (code) co_await sendCloseFrame(connection, *code);
}

asio::awaitable<void> sendChannelEnding(const ChannelEnding& ending, const HostStreamConnection& connection,
                                        std::string_view label) {
  if (ending.fault) {
    co_await sendProtocolClose(ending.fault, connection, label);
  } else if (ending.closePayload) {
    co_await sendChannelFrame(connection, WebSocketOpcode::close, *ending.closePayload);
  }
}

// ---------------------------------------------------------------- ChannelFrameReader

namespace {
// The most one receive takes; frames larger than this arrive in several.
constexpr std::size_t kChannelReceiveChunk = 65536;
}  // namespace

ChannelFrameReader::ChannelFrameReader(HostStreamConnection connection, const WebSocketChannelSettings& settings,
                                       std::size_t maxPayload, WebSocketTextRule text)
    : connection_(std::move(connection)), settings_(settings), maxPayload_(maxPayload), text_(text) {
  if (!settings_.sleep) settings_.sleep = steadySleep();
  if (!settings_.clock) settings_.clock = ContinuousClock::now;
  wake_ = settings_.close.interrupting(settings_.sleep);
  lastFrame_ = settings_.clock();
}

asio::awaitable<std::optional<WebSocketFrame>> ChannelFrameReader::next() {
  for (;;) {
    if (auto code = settings_.close.requested()) {
      ending_.closePayload = webSocketClosePayload(*code);
      co_return std::nullopt;
    }
    std::optional<WebSocketFrame> frame;
    try {
      frame = WebSocketFrameDecoder::decode(buffer_, maxPayload_, WebSocketRole::server, text_);
    } catch (...) {
      ending_.fault = std::current_exception();
      co_return std::nullopt;
    }
    if (!frame) {
      const auto left = settings_.idleTimeout - (settings_.clock() - lastFrame_);
      if (left <= std::chrono::nanoseconds::zero()) {
        ending_.closePayload = webSocketClosePayload(WebSocketCloseCode::goingAway);
        co_return std::nullopt;
      }
      std::optional<std::optional<std::vector<std::uint8_t>>> received;
      std::exception_ptr failure;
      try {
        auto receive = connection_.receive(1, kChannelReceiveChunk);
        received = co_await withDeadline(std::move(receive), left, wake_);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        ending_.fault = failure;  // a failed receive: no close frame
        co_return std::nullopt;
      }
      if (!received) {
        if (settings_.close.requested()) continue;  // answered above
        ending_.closePayload = webSocketClosePayload(WebSocketCloseCode::goingAway);
        co_return std::nullopt;
      }
      if (!*received) co_return std::nullopt;  // the peer ended its stream
      buffer_.insert(buffer_.end(), (*received)->begin(), (*received)->end());
      continue;
    }
    lastFrame_ = settings_.clock();
    switch (frame->opcode) {
      case WebSocketOpcode::close:
        ending_.closePayload.emplace();
        co_return std::nullopt;
      case WebSocketOpcode::ping: {
        const bool sent = co_await sendChannelFrame(connection_, WebSocketOpcode::pong, frame->payload);
        if (!sent) co_return std::nullopt;
        continue;
      }
      case WebSocketOpcode::text:
      case WebSocketOpcode::binary:
      case WebSocketOpcode::pong:
      case WebSocketOpcode::continuation:
        break;
    }
    co_return frame;
  }
}

// ---------------------------------------------------------------- ChannelCloseRequest

struct ChannelCloseRequest::State {
  std::mutex mutex;
  std::optional<WebSocketCloseCode> code;            // mutex
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // mutex; cancelled by the request

  // Until a close is requested or this coroutine is cancelled. On the
  // waiter's own strand.
  asio::awaitable<void> untilRequested() {
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex);
      if (code) co_return;
      std::erase_if(waiters, [](const auto& weak) { return weak.expired(); });
      waiters.push_back(timer);
    }
    // Ends when the request moves the expiry, or when this coroutine is cancelled.
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
};

ChannelCloseRequest::ChannelCloseRequest() : state_(std::make_shared<State>()) {}

void ChannelCloseRequest::request(WebSocketCloseCode code) const {
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->code) return;
    state_->code = code;
    waiters = std::move(state_->waiters);
    state_->waiters.clear();
  }
  for (auto& weak : waiters) {
    auto timer = weak.lock();
    if (!timer) continue;
    // On the waiter's strand, where its wait runs. An expiry in the past also
    // ends a wait that has not begun yet.
    asio::post(timer->get_executor(), [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  }
}

std::optional<WebSocketCloseCode> ChannelCloseRequest::requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->code;
}

asio::awaitable<void> ChannelCloseRequest::wait() const { return waitFor(state_); }

asio::awaitable<void> ChannelCloseRequest::waitFor(std::shared_ptr<State> state) {
  // The timer lives on a strand of its own, so that the request's change of
  // its expiry never runs beside the wait. Cancelling this coroutine cancels
  // the one on the strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // GCC12-COAWAIT: the operation is made in a statement of its own.
  auto waiting = callOnStrand(strand, std::move(state), &State::untilRequested);
  co_await std::move(waiting);
}

namespace {

// Parameters by value: the coroutine owns what it uses.
asio::awaitable<void> sleepUnlessClosed(ChannelCloseRequest close, SleepFunction sleep,
                                        std::chrono::nanoseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  // Whichever ends first cancels the other, and both have ended on return.
  auto sleeping = asio::co_spawn(executor, sleep(duration), asio::experimental::deferred);
  auto waiting = asio::co_spawn(executor, close.wait(), asio::experimental::deferred);
  co_await asio::experimental::make_parallel_group(std::move(sleeping), std::move(waiting))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

SleepFunction ChannelCloseRequest::interrupting(SleepFunction sleep) const {
  if (!sleep) sleep = steadySleep();
  return [close = *this, sleep = std::move(sleep)](std::chrono::nanoseconds duration) {
    return sleepUnlessClosed(close, sleep, duration);
  };
}

}  // namespace tessaran
