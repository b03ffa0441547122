// viewer_session_frames.h: a viewer's end of its simulator's frames.
//
// ViewerFrameSink is the sink a viewer adds to its simulator's capture
// (simulator_capture.h). On the capture's thread it counts each frame into
// the viewer's FrameTally and pushes it into the viewer's stream session,
// whose send path is the one place that drops a frame (and counts it). The
// viewer's strand reads the tally when it answers for its statistics; no
// frame waits for the strand.
//
//   auto sink = std::make_shared<ViewerFrameSink>(streamSession);
//   capture->addSink(sink);                                       // the capture's thread: sink->pushFrame(...)
//   auto samples = sink->tally().samples(std::chrono::seconds(2));  // the strand
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host_services/simulator_capture.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran {

// The frames of one viewer's stream: the size of the last one and the
// arrival and bytes of the recent ones. One writer at a time (the capture's
// thread) and any number of readers, without a lock: each value is an atomic
// of its own, so a read racing a write may pair a frame's instant with its
// neighbour's bytes, never read torn memory.
class FrameTally {
 public:
  using Instant = ContinuousClock::time_point;

  struct Sample {
    Instant arrival;
    std::int64_t bytes = 0;
  };

  // More than a window's frames at any rate a capture runs at.
  static constexpr std::size_t kCapacity = 1024;

  void note(std::int64_t width, std::int64_t height, std::int64_t bytes, Instant arrival);
  // The frames at most `window` older than the newest one, oldest first.
  std::vector<Sample> samples(std::chrono::nanoseconds window) const;
  std::optional<std::int64_t> lastWidth() const;
  std::optional<std::int64_t> lastHeight() const;

 private:
  struct Entry {
    std::atomic<std::int64_t> arrivalNs{0};
    std::atomic<std::int64_t> bytes{0};
  };
  std::array<Entry, kCapacity> entries_;
  std::atomic<std::uint64_t> written_{0};  // entries_[(written_ - 1) % kCapacity] is the newest
  std::atomic<std::int64_t> width_{-1};    // -1: no frame yet
  std::atomic<std::int64_t> height_{-1};
};

class ViewerFrameSink final : public SimulatorCapture::Sink {
 public:
  using Instant = SimulatorCapture::Instant;

  explicit ViewerFrameSink(std::shared_ptr<WebRTCStreamSession> stream) : stream_(std::move(stream)) {}

  void pushFrame(const PixelBufferRef& frame, std::int64_t timestampNs, Instant arrival) override;
  std::uint64_t droppedFrameCount() const override;

  const FrameTally& tally() const { return tally_; }

 private:
  const std::shared_ptr<WebRTCStreamSession> stream_;
  FrameTally tally_;
};

}  // namespace tessaran
