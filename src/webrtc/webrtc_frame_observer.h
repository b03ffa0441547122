// webrtc_frame_observer.h: a renderer for the viewing side that reports the
// arrival of decoded frames, at most once per minimum interval, and records a
// render sample for each reported frame. It draws nothing.
//
// renderFrame() runs on the decoder's thread. Concurrent calls are serialised
// by a lock that is not held while onFrame runs; onFrame runs on the calling
// thread, so a slow callback slows decoding.
//
//   auto observer = std::make_shared<WebRTCFrameObserver>(100ms, telemetry, [](auto at) { ... });
//   client->addRenderer(observer);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock/clock.h"
#include "webrtc/rtc_peer.h"

namespace tessaran {

class TelemetryEngine;

class WebRTCFrameObserver : public RtcVideoRenderer {
 public:
  using OnFrame = std::function<void(ContinuousClock::time_point)>;

  WebRTCFrameObserver(std::chrono::nanoseconds minInterval, std::shared_ptr<TelemetryEngine> telemetry,
                      OnFrame onFrame, ContinuousNow clock = ContinuousClock::now);

  void renderFrame(const RtcVideoFrame& frame) override;
  void setSize(int width, int height) override;

 private:
  const ContinuousNow clock_;
  const std::chrono::nanoseconds minInterval_;
  const OnFrame onFrame_;
  const std::shared_ptr<TelemetryEngine> telemetry_;
  std::mutex mutex_;
  std::optional<ContinuousClock::time_point> lastFrameAt_;  // guarded by mutex_
};

}  // namespace tessaran
