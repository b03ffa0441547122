// telemetry_engine.h: the streaming telemetry recorder, as far as the capture
// backends use it: one sample per delivered frame.
//
// record() never fails and never blocks for long; callers hand it their
// samples from a task of its own so a frame callback never waits for it.
//
//   engine->record(StreamingSample{CaptureSample{.timestamp = now, .captureLatencyNs = 1200}});
#pragma once

#include <cstdint>
#include <variant>

namespace tessaran {

struct CaptureSample {
  std::int64_t timestamp = 0;  // uptime nanoseconds
  std::uint64_t captureLatencyNs = 0;
  double dirtyRectArea = 0;
  std::int64_t frameSizeBytes = 0;
  std::int64_t sourceFps = 0;
};

// One sample of a streaming stage; the capture stage is the one recorded so far.
using StreamingSample = std::variant<CaptureSample>;

class TelemetryEngine {
 public:
  virtual ~TelemetryEngine() = default;
  virtual void record(StreamingSample sample);
};

}  // namespace tessaran
