/*
 * Stores samples in a circular vector, where head_ is the oldest slot and the size_ slots from
 * there, wrapping at the end, are live. An append grows the vector or drops the oldest sample,
 * writes the new one behind the last, then trims by age. TelemetryRingBuffer puts each operation
 * on its strand, since the ring itself has no locking.
 */
#include "telemetry/telemetry_ring_buffer.h"

#include <algorithm>
#include <asio/strand.hpp>
#include <limits>

namespace tessaran {

TelemetrySampleRing::TelemetrySampleRing(std::int64_t capacity, std::optional<double> maxAgeSeconds)
    : capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0) {
  // The fraction of a nanosecond is cut off: 1.5 s becomes 1,500,000,000. Without a value the age
  // trim does nothing.
  if (maxAgeSeconds) maxAgeNs_ = static_cast<std::int64_t>(*maxAgeSeconds * 1'000'000'000.0);
}

void TelemetrySampleRing::grow() {
  // Doubles from 16 and stops at the capacity: a capacity of 100 gives 16, 32, 64, then 100 slots.
  std::size_t target = std::min(capacity_, std::max<std::size_t>(16, slots_.size() * 2));
  std::vector<std::optional<StreamingSample>> grown;
  grown.reserve(target);
  // Unwraps the samples oldest first using the old slot count, so head_ can restart at 0. Changing
  // slots_ before this loop would break the index.
  for (std::size_t i = 0; i < size_; ++i) grown.push_back(std::move(slots_[(head_ + i) % slots_.size()]));
  grown.resize(target);
  slots_ = std::move(grown);
  head_ = 0;
}

void TelemetrySampleRing::append(StreamingSample sample) {
  if (capacity_ == 0) return;  // appended and trimmed at once
  if (size_ == slots_.size()) {
    if (slots_.size() < capacity_) {
      grow();
    } else {
      popFront(1);  // full: the oldest makes room, as the capacity trim would
    }
  }
  slots_[(head_ + size_) % slots_.size()] = std::move(sample);
  ++size_;
  trimToCapacity();
  trimByAge();
}

void TelemetrySampleRing::popFront(std::size_t count) {
  count = std::min(count, size_);
  // Slots keep their sample until overwritten, so a full ring reuses storage.
  head_ = slots_.empty() ? 0 : (head_ + count) % slots_.size();
  size_ -= count;
}

void TelemetrySampleRing::trimToCapacity() {
  if (size_ > capacity_) popFront(size_ - capacity_);
}

void TelemetrySampleRing::trimByAge() {
  if (!maxAgeNs_ || size_ == 0) return;
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(at(size_ - 1).timestamp(), *maxAgeNs_, &cutoff)) {
    // The subtraction left the 64-bit range. With a positive age it fell below the minimum, so
    // nothing counts as too old; with a negative age it passed the maximum.
    cutoff = *maxAgeNs_ > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  std::size_t below = 0;
  while (below < size_ && at(below).timestamp() < cutoff) ++below;
  // The scan stops at the first sample young enough, so a late one behind it stays. With an age of
  // 300 and timestamps 500, 900, 600, 1000 the cutoff is 700, and only 500 goes. If all lie below
  // the cutoff, which takes a negative age, none is dropped.
  if (below < size_ && below > 0) popFront(below);
}

std::vector<StreamingSample> TelemetrySampleRing::snapshot() {
  trimByAge();
  std::vector<StreamingSample> copy;
  copy.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) copy.push_back(at(i));
  return copy;
}

// Only the indexes move: the slots and the samples in them stay allocated until overwritten.
void TelemetrySampleRing::clear() { popFront(size_); }

std::shared_ptr<TelemetryRingBuffer> TelemetryRingBuffer::create(asio::any_io_executor executor, std::int64_t capacity,
                                                                 std::optional<double> maxAgeSeconds) {
  return std::shared_ptr<TelemetryRingBuffer>(new TelemetryRingBuffer(std::move(executor), capacity, maxAgeSeconds));
}

TelemetryRingBuffer::TelemetryRingBuffer(asio::any_io_executor executor, std::int64_t capacity,
                                         std::optional<double> maxAgeSeconds)
    : strand_(asio::make_strand(std::move(executor))), ring_(capacity, maxAgeSeconds) {}

asio::awaitable<void> TelemetryRingBuffer::append(StreamingSample sample) {
  return runOnStrand(strand_, [self = shared_from_this(), sample = std::move(sample)]() mutable {
    self->ring_.append(std::move(sample));
  });
}

asio::awaitable<std::vector<StreamingSample>> TelemetryRingBuffer::snapshot() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->ring_.snapshot(); });
}

asio::awaitable<void> TelemetryRingBuffer::clear() {
  return runOnStrand(strand_, [self = shared_from_this()] { self->ring_.clear(); });
}

}  // namespace tessaran
