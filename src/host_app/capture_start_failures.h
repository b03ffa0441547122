// capture_start_failures.h: which simulator's capture last could not start
// for a session, and why, for the "capture" health check.
//
// The streaming session manager tells it of every capture a creation
// started or could not start (HostWebRTCSessionManager::Dependencies::
// captureStarts); the runtime reads the latest failure once a second. A
// capture of that simulator that starts again clears it. Thread-safe: note()
// and latest() take a short lock.
//
//   auto failures = std::make_shared<CaptureStartFailures>();
//   failures->note(udid, "pure capture failed: ...");   // the manager's strand
//   auto latest = failures->latest();                   // the runtime's strand
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host_app/host_runtime_health.h"

namespace tessaran {

class CaptureStartFailures {
 public:
  // A capture of `udid` started (no failure) or could not start (why).
  void note(const std::string& udid, const std::optional<std::string>& failure);
  // The simulator whose capture failed last among those that have not
  // started one since; nothing when there is none.
  std::optional<HostRuntimeHealth::CaptureFailure> latest() const;

 private:
  struct Failure {
    std::uint64_t order = 0;
    std::string reason;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Failure> failures_;  // mutex_ only
  std::uint64_t noted_ = 0;                  // mutex_ only
};

}  // namespace tessaran
