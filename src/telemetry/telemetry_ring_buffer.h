// telemetry_ring_buffer.h: the bounded, age-limited history of samples.
//
// Keeps at most `capacity` samples, and none older than maxAge before the
// newest one appended (age is measured against the last appended sample, not
// the clock). Storage grows up to the capacity and is then reused: once full,
// an append moves the sample into a slot and allocates nothing.
//
// Actor: every operation runs on its own strand.
//   auto buffer = TelemetryRingBuffer::create(executor, 100000, 300.0);
//   co_await buffer->append(sample);
//   auto samples = co_await buffer->snapshot();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/strand_actor.h"
#include "telemetry/streaming_sample.h"

namespace tessaran {

// The storage, without synchronisation; TelemetryRingBuffer owns one.
class TelemetrySampleRing {
 public:
  // maxAgeSeconds must be finite with a nanosecond value that fits 64 bits.
  TelemetrySampleRing(std::int64_t capacity, std::optional<double> maxAgeSeconds);

  void append(StreamingSample sample);
  std::vector<StreamingSample> snapshot();
  void clear();
  void trimToCapacity();
  void trimByAge();
  std::size_t size() const noexcept { return size_; }
  std::optional<std::int64_t> maxAgeNs() const noexcept { return maxAgeNs_; }

 private:
  StreamingSample& at(std::size_t index) { return *slots_[(head_ + index) % slots_.size()]; }
  void popFront(std::size_t count);
  void grow();

  std::size_t capacity_;
  std::optional<std::int64_t> maxAgeNs_;
  std::vector<std::optional<StreamingSample>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class TelemetryRingBuffer : public std::enable_shared_from_this<TelemetryRingBuffer> {
 public:
  static std::shared_ptr<TelemetryRingBuffer> create(asio::any_io_executor executor, std::int64_t capacity,
                                                     std::optional<double> maxAgeSeconds);

  asio::awaitable<void> append(StreamingSample sample);
  asio::awaitable<std::vector<StreamingSample>> snapshot();
  asio::awaitable<void> clear();

 private:
  friend class TelemetryEngine;  // appends on the strand without a coroutine per sample
  TelemetryRingBuffer(asio::any_io_executor executor, std::int64_t capacity, std::optional<double> maxAgeSeconds);

  Strand strand_;
  TelemetrySampleRing ring_;  // strand_ only
};

}  // namespace tessaran
