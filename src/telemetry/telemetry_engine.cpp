#include "telemetry/telemetry_engine.h"

namespace tessaran {

// Samples have no consumer yet: the ring buffer and its subscribers come with the media pipeline.
void TelemetryEngine::record(StreamingSample) {}

}  // namespace tessaran
