/*
 * Keeps decoded frames sorted by capture time and picks at most one for each display refresh. Each
 * public operation runs a lambda on the strand that owns a shared pointer to the queue, so the
 * queue outlives a pending call and its fields need no lock. dequeue() hands over to dequeueNow(),
 * which expires old frames, chooses the newest decoded one and then discards what that frame
 * overtook.
 */
#include "webrtc/vsync_frame_queue.h"

#include <algorithm>
#include <asio/strand.hpp>

namespace tessaran {

std::shared_ptr<VsyncFrameQueue> VsyncFrameQueue::create(asio::any_io_executor executor, std::int64_t maxAgeNs) {
  return std::shared_ptr<VsyncFrameQueue>(new VsyncFrameQueue(std::move(executor), maxAgeNs));
}

VsyncFrameQueue::VsyncFrameQueue(asio::any_io_executor executor, std::int64_t maxAgeNs)
    : strand_(asio::make_strand(std::move(executor))), maxAgeNs_(maxAgeNs) {}

asio::awaitable<void> VsyncFrameQueue::enqueue(DecodedFrame frame) {
  return runOnStrand(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    // upper_bound keeps the queue sorted and puts a frame after those with an equal capture time;
    // dequeueNow() relies on this order.
    auto at = std::upper_bound(self->queue_.begin(), self->queue_.end(), frame.captureTimestamp,
                               [](std::int64_t capture, const DecodedFrame& waiting) { return capture < waiting.captureTimestamp; });
    self->queue_.insert(at, std::move(frame));
  });
}

std::optional<DecodedFrame> VsyncFrameQueue::dequeueNow(std::int64_t t) {
  if (t == lastDequeueAt_) return std::nullopt;
  lastDequeueAt_ = t;
  // t - maxAge without wrapping: a frame is too old when t - decode > maxAge.
  std::erase_if(queue_, [&](const DecodedFrame& frame) {
    // Must come before the unsigned subtraction, which would wrap for a later decode time. With t
    // = 100 and a limit of 50, a decode at 50 stays and one at 49 goes.
    if (frame.decodeTimestamp >= t) return false;
    auto age = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(frame.decodeTimestamp);
    return maxAgeNs_ < 0 || age > static_cast<std::uint64_t>(maxAgeNs_);
  });
  auto chosen = std::find_if(queue_.rbegin(), queue_.rend(), [&](const DecodedFrame& frame) { return frame.decodeTimestamp <= t; });
  if (chosen == queue_.rend()) return std::nullopt;
  // A late arrival older than the last delivered frame is refused here but stays queued until it
  // expires or is overtaken.
  if (chosen->captureTimestamp <= lastDeliveredCaptureTimestamp_) return std::nullopt;
  DecodedFrame result = *chosen;
  lastDeliveredCaptureTimestamp_ = result.captureTimestamp;
  // Also drops earlier captures whose decode time is still ahead of t.
  std::erase_if(queue_, [&](const DecodedFrame& frame) { return frame.captureTimestamp <= result.captureTimestamp; });
  return result;
}

asio::awaitable<std::optional<DecodedFrame>> VsyncFrameQueue::dequeue(std::int64_t vsyncAtNs) {
  return runOnStrand(strand_, [self = shared_from_this(), vsyncAtNs] { return self->dequeueNow(vsyncAtNs); });
}

asio::awaitable<void> VsyncFrameQueue::recordUnderrun() {
  return runOnStrand(strand_, [self = shared_from_this()] { ++self->underrunCount_; });
}

asio::awaitable<std::vector<DecodedFrame>> VsyncFrameQueue::queuedFrames() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->queue_; });
}

asio::awaitable<std::int64_t> VsyncFrameQueue::underrunCount() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->underrunCount_; });
}

asio::awaitable<void> VsyncFrameQueue::reset() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    self->queue_.clear();
    self->lastDequeueAt_ = -1;
    self->lastDeliveredCaptureTimestamp_ = std::numeric_limits<std::int64_t>::min();
  });
}

}  // namespace tessaran
