/*
 * Keeps lock-free figures on a viewer's frames and hands the frames on to its stream session. A
 * non-null frame is first noted in a ring of recent arrivals and sizes, then pushed. The ring's
 * write count, stored last, tells readers which cells are filled, and they walk back from the
 * newest.
 */
#include "host_services/viewer_session_frames.h"

#include <algorithm>

namespace tessaran {

// ---- FrameTally

void FrameTally::note(std::int64_t width, std::int64_t height, std::int64_t bytes, Instant arrival) {
  const std::uint64_t index = written_.load(std::memory_order_relaxed);
  Entry& entry = entries_[index % kCapacity];
  entry.arrivalNs.store(arrival.time_since_epoch().count(), std::memory_order_relaxed);
  entry.bytes.store(bytes, std::memory_order_relaxed);
  width_.store(width, std::memory_order_relaxed);
  height_.store(height, std::memory_order_relaxed);
  // Stored last with release: a reader whose acquire load in samples() sees this count also sees
  // the entry written above.
  written_.store(index + 1, std::memory_order_release);
}

std::vector<FrameTally::Sample> FrameTally::samples(std::chrono::nanoseconds window) const {
  std::vector<Sample> samples;
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  if (written == 0) return samples;
  // Older entries are overwritten once the ring wraps: after 1030 frames the walk covers indices
  // 1029 down to 6, and index 1029 sits in cell 5.
  const std::uint64_t oldest = written > kCapacity ? written - kCapacity : 0;
  const std::int64_t newestNs = entries_[(written - 1) % kCapacity].arrivalNs.load(std::memory_order_relaxed);
  for (std::uint64_t index = written; index > oldest; --index) {
    const Entry& entry = entries_[(index - 1) % kCapacity];
    const std::int64_t arrivalNs = entry.arrivalNs.load(std::memory_order_relaxed);
    if (newestNs - arrivalNs > window.count()) continue;  // older than the window: one out of order may follow
    samples.push_back({Instant(ContinuousClock::duration(arrivalNs)), entry.bytes.load(std::memory_order_relaxed)});
  }
  std::reverse(samples.begin(), samples.end());
  return samples;
}

std::optional<std::int64_t> FrameTally::lastWidth() const {
  const std::int64_t width = width_.load(std::memory_order_relaxed);
  return width < 0 ? std::nullopt : std::optional<std::int64_t>(width);
}

std::optional<std::int64_t> FrameTally::lastHeight() const {
  const std::int64_t height = height_.load(std::memory_order_relaxed);
  return height < 0 ? std::nullopt : std::optional<std::int64_t>(height);
}

// ---- ViewerFrameSink

void ViewerFrameSink::pushFrame(const PixelBufferRef& frame, std::int64_t timestampNs, Instant arrival) {
  if (!frame) return;
  // Noted before the push, so the tally also counts frames the stream goes on to drop.
  tally_.note(frame->width(), frame->height(), static_cast<std::int64_t>(frame->byteCount()), arrival);
  stream_->push(frame, RtcVideoRotation::r0, timestampNs);
}

std::uint64_t ViewerFrameSink::droppedFrameCount() const {
  // Clamped before the cast, since -1 would turn into 18446744073709551615 as an unsigned count.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, stream_->framesDropped()));
}

}  // namespace tessaran
