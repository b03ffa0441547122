// tailscale_status_throttle.h: how often the host asks the Tailscale tool for its status.
//
// A good answer is served from the cache for 30 s; after the n-th failure
// in a row no command starts for min(5 × 2^(n−1), 120) s (n counted up to 6);
// a missing tool holds commands back for 300 s and resets the count. One
// instance serves the whole process (shared()); tests make their own. All
// members take one "now" from the caller and a short lock; the lock is
// never held while a command runs or a line is logged.
//
//   auto& throttle = *TailscaleStatusThrottle::shared();
//   if (auto cached = throttle.cachedSummary(now)) return cached;
//   if (throttle.isBackingOff(now)) return std::nullopt;
//   ... run the command ...; throttle.recordSuccess(summary, now);
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"

namespace tessaran {

struct TailscaleStatusSummary {
  std::optional<std::string> dnsName;  // lower case, no trailing dot, ends in ".ts.net"
  std::vector<std::string> addresses;  // tailnet addresses, lower case, no repeats, in the tool's order

  bool operator==(const TailscaleStatusSummary&) const = default;
};

class TailscaleStatusThrottle {
 public:
  using TimePoint = ContinuousClock::time_point;

  static constexpr std::chrono::seconds kCacheLifetime{30};
  static constexpr std::chrono::seconds kMissingToolBackoff{300};
  static constexpr int kFailureCountCap = 6;

  // The process's throttle, made on first use.
  static const std::shared_ptr<TailscaleStatusThrottle>& shared();

  // The cached summary while it is valid at `now`.
  std::optional<TailscaleStatusSummary> cachedSummary(TimePoint now) const;
  bool isBackingOff(TimePoint now) const;

  void recordSuccess(const TailscaleStatusSummary& summary, TimePoint now);
  void recordFailure(TimePoint now, bool cliMissing);

  // The back-off after the n-th consecutive failure: 5, 10, 20, 40, 80, then 120 s.
  static std::chrono::seconds backoffAfter(int failures);

  int failureCount() const;

 private:
  mutable std::mutex lock_;
  std::optional<TailscaleStatusSummary> cachedSummary_;
  TimePoint cacheValidUntil_ = TimePoint::min();
  TimePoint backoffUntil_ = TimePoint::min();
  int failureCount_ = 0;
};

}  // namespace tessaran
