// vsync_frame_queue.h: decoded frames waiting for the display; once per
// refresh it hands out the newest frame that is ready, dropping frames that
// are too old or already overtaken, and never goes back in capture time.
//
// Actor: every operation runs on the queue's strand. The queue has no size
// limit of its own; it shrinks through dequeue() and reset().
//
//   auto queue = VsyncFrameQueue::create(executor, 50'000'000);
//   co_await queue->enqueue(frame);
//   if (auto frame = co_await queue->dequeue(vsyncNs)) present(*frame); else co_await queue->recordUnderrun();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/strand_actor.h"
#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

struct DecodedFrame {
  PixelBufferRef pixelBuffer;
  std::int64_t captureTimestamp = 0;  // orders frames
  std::int64_t decodeTimestamp = 0;   // nanoseconds, on the vsync clock

  // The same image object and the same timestamps.
  bool operator==(const DecodedFrame&) const = default;
};

class VsyncFrameQueue : public std::enable_shared_from_this<VsyncFrameQueue> {
 public:
  static std::shared_ptr<VsyncFrameQueue> create(asio::any_io_executor executor, std::int64_t maxAgeNs);

  asio::awaitable<void> enqueue(DecodedFrame frame);
  asio::awaitable<std::optional<DecodedFrame>> dequeue(std::int64_t vsyncAtNs);
  asio::awaitable<void> recordUnderrun();
  asio::awaitable<std::vector<DecodedFrame>> queuedFrames();
  asio::awaitable<std::int64_t> underrunCount();
  // Keeps the underrun count.
  asio::awaitable<void> reset();

 private:
  VsyncFrameQueue(asio::any_io_executor executor, std::int64_t maxAgeNs);
  std::optional<DecodedFrame> dequeueNow(std::int64_t t);

  Strand strand_;
  const std::int64_t maxAgeNs_;
  // strand_ only, below.
  std::int64_t underrunCount_ = 0;
  std::vector<DecodedFrame> queue_;
  std::int64_t lastDequeueAt_ = -1;
  std::int64_t lastDeliveredCaptureTimestamp_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace tessaran
