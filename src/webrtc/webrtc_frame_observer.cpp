/*
 * Thins the stream of rendered frames by time and passes the survivors to a callback and to
 * telemetry, either of which may be absent.
 */
#include "webrtc/webrtc_frame_observer.h"

#include "telemetry/streaming_sample.h"
#include "telemetry/telemetry_engine.h"

namespace tessaran {

WebRTCFrameObserver::WebRTCFrameObserver(std::chrono::nanoseconds minInterval,
                                         std::shared_ptr<TelemetryEngine> telemetry, OnFrame onFrame,
                                         ContinuousNow clock)
    : clock_(std::move(clock)), minInterval_(minInterval), onFrame_(std::move(onFrame)), telemetry_(std::move(telemetry)) {}

void WebRTCFrameObserver::renderFrame(const RtcVideoFrame& /*frame*/) {
  const auto now = clock_();
  const auto uptimeNs = UptimeClock::now().time_since_epoch().count();
  {
    std::lock_guard lock(mutex_);
    // Measured from the last reported frame: with 100 ms, frames at 0, 60 and 120 ms report the
    // first and third.
    if (lastFrameAt_ && now - *lastFrameAt_ < minInterval_) return;
    lastFrameAt_ = now;
  }
  if (onFrame_) onFrame_(now);
  if (telemetry_) telemetry_->recordDetached(RenderSample{.timestamp = uptimeNs});
}

void WebRTCFrameObserver::setSize(int /*width*/, int /*height*/) {}

}  // namespace tessaran
