/*
 * Keeps the last good summary, a cache deadline and a back-off deadline behind one mutex: callers
 * ask for the cached summary, then whether to hold back, and report how their command ended.
 */
#include "host_core/tailscale_status_throttle.h"

#include <algorithm>

namespace tessaran {

const std::shared_ptr<TailscaleStatusThrottle>& TailscaleStatusThrottle::shared() {
  static const auto throttle = std::make_shared<TailscaleStatusThrottle>();
  return throttle;
}

std::optional<TailscaleStatusSummary> TailscaleStatusThrottle::cachedSummary(TimePoint now) const {
  std::lock_guard guard(lock_);
  if (now < cacheValidUntil_ && cachedSummary_) return cachedSummary_;
  return std::nullopt;
}

bool TailscaleStatusThrottle::isBackingOff(TimePoint now) const {
  std::lock_guard guard(lock_);
  return now < backoffUntil_;
}

void TailscaleStatusThrottle::recordSuccess(const TailscaleStatusSummary& summary, TimePoint now) {
  std::lock_guard guard(lock_);
  cachedSummary_ = summary;
  cacheValidUntil_ = now + kCacheLifetime;
  // No instant lies before the minimum, so a success ends a running back-off at once.
  backoffUntil_ = TimePoint::min();
  failureCount_ = 0;
}

void TailscaleStatusThrottle::recordFailure(TimePoint now, bool cliMissing) {
  std::lock_guard guard(lock_);
  if (cliMissing) {
    backoffUntil_ = now + kMissingToolBackoff;
    // An ordinary failure after this one starts again at 5 s.
    failureCount_ = 0;
    return;
  }
  const int failures = failureCount_ + 1;
  failureCount_ = std::min(failures, kFailureCountCap);
  backoffUntil_ = now + backoffAfter(failures);
}

std::chrono::seconds TailscaleStatusThrottle::backoffAfter(int failures) {
  const int exponent = std::clamp(failures, 1, kFailureCountCap) - 1;
  // The clamp keeps the shift between 0 and 5: three failures give 5 << 2 = 20 s, six give 160,
  // cut to 120.
  return std::min(std::chrono::seconds(5 << exponent), std::chrono::seconds(120));
}

int TailscaleStatusThrottle::failureCount() const {
  std::lock_guard guard(lock_);
  return failureCount_;
}

}  // namespace tessaran
