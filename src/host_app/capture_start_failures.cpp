/*
 * Keeps one failure per simulator under a lock, numbered as it is noted, so that latest() can pick
 * the highest number.
 */
#include "host_app/capture_start_failures.h"

namespace tessaran {

void CaptureStartFailures::note(const std::string& udid, const std::optional<std::string>& failure) {
  std::lock_guard lock(mutex_);
  if (!failure) {
    failures_.erase(udid);
    return;
  }
  // A repeated failure replaces the old entry with a higher number: after A, B, A the newest is A.
  failures_[udid] = {.order = ++noted_, .reason = *failure};
}

std::optional<HostRuntimeHealth::CaptureFailure> CaptureStartFailures::latest() const {
  std::lock_guard lock(mutex_);
  const std::pair<const std::string, Failure>* newest = nullptr;
  for (const auto& entry : failures_) {
    if (!newest || entry.second.order > newest->second.order) newest = &entry;
  }
  if (!newest) return std::nullopt;
  return HostRuntimeHealth::CaptureFailure{.udid = newest->first, .reason = newest->second.reason};
}

}  // namespace tessaran
