#include "webrtc/frame_pacer.h"

#include <algorithm>

namespace tessaran {

namespace {
// Capture timestamps jitter by a millisecond or two: a frame that comes this
// share of an interval early still counts as on time (the remainder carries
// the difference, so the long-run rate stays the target).
constexpr double kEarlyShare = 0.1;
}  // namespace

bool FramePacer::admit(std::int64_t timestampNs, double fps) {
  const double intervalNs = 1e9 / std::max(fps, 1e-3);
  if (!lastNs_ || timestampNs < *lastNs_) {
    lastNs_ = timestampNs;
    creditNs_ = 0;
    return true;
  }
  creditNs_ += static_cast<double>(timestampNs - *lastNs_);
  lastNs_ = timestampNs;
  if (creditNs_ < intervalNs * (1 - kEarlyShare)) return false;
  // What is left over is owed to the next frames, at most one interval of it.
  creditNs_ = std::min(creditNs_ - intervalNs, intervalNs);
  return true;
}

void FramePacer::reset() {
  lastNs_.reset();
  creditNs_ = 0;
}

}  // namespace tessaran
