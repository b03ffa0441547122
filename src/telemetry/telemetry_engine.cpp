/*
 * Passes each sample through two strands in turn: the buffer's strand stores it, then the engine's
 * strand calls the subscribers. Because the second step starts only after the first has finished,
 * a sample is already stored when a handler sees it. The subscriber map is touched on the engine's
 * strand alone, so it needs no lock, and queued work holds a shared reference that keeps the
 * engine alive until it has run.
 */
#include "telemetry/telemetry_engine.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "base/crypto/crypto.h"

namespace tessaran {

std::shared_ptr<TelemetryEngine> TelemetryEngine::create(asio::any_io_executor executor, Role role,
                                                         std::int64_t capacity, std::optional<double> maxAgeSeconds) {
  // The constructor is private, so make_shared cannot reach it. The engine must be owned by a
  // shared_ptr from the start, as shared_from_this() throws without one.
  return std::shared_ptr<TelemetryEngine>(new TelemetryEngine(std::move(executor), role, capacity, maxAgeSeconds));
}

TelemetryEngine::TelemetryEngine(asio::any_io_executor executor, Role role, std::int64_t capacity,
                                 std::optional<double> maxAgeSeconds)
    : role_(role),
      strand_(asio::make_strand(executor)),
      buffer_(TelemetryRingBuffer::create(executor, capacity, maxAgeSeconds)) {}

std::shared_ptr<TelemetryEngine> TelemetryEngine::shared() {
  // Never destroyed: producers may still record while the process exits.
  static auto* pool = new asio::thread_pool(1);
  static const auto engine = create(pool->get_executor(), Role::host, 100000, 300.0);
  return engine;
}

asio::awaitable<void> TelemetryEngine::record(StreamingSample sample) {
  auto self = shared_from_this();
  // Passes a copy, because the sample is still needed for the subscribers afterwards.
  co_await self->buffer_->append(sample);
  // Built outside the co_await: g++ 12 mishandles a capturing lambda made inside one.
  auto deliver = [self, sample = std::move(sample)] {
    // Handlers run in the order of their ids, which are random, not in the order they subscribed.
    for (const auto& [id, handler] : self->subscribers_) handler(sample);
  };
  co_await runOnStrand(self->strand_, std::move(deliver));
}

void TelemetryEngine::recordDetached(StreamingSample sample) {
  asio::post(buffer_->strand_, [self = shared_from_this(), sample = std::move(sample)]() mutable {
    // Reaches into the ring directly, which is allowed only because this handler already runs on
    // the buffer's strand.
    self->buffer_->ring_.append(sample);
    asio::post(self->strand_, [self, sample = std::move(sample)] {
      for (const auto& [id, handler] : self->subscribers_) handler(sample);
    });
  });
}

asio::awaitable<std::vector<StreamingSample>> TelemetryEngine::snapshot() { return buffer_->snapshot(); }

asio::awaitable<std::string> TelemetryEngine::subscribe(Handler handler) {
  return runOnStrand(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    auto id = crypto::randomUUID();
    self->subscribers_.emplace(id, std::move(handler));
    return id;
  });
}

asio::awaitable<void> TelemetryEngine::unsubscribe(std::string id) {
  return runOnStrand(strand_, [self = shared_from_this(), id = std::move(id)] { self->subscribers_.erase(id); });
}

}  // namespace tessaran
