// shared_device_list.h: one simctl device list for every caller that asks
// while one is being made.
//
// The host's pollers (the thumbnail refresh's target and simulator fetches,
// the server's inventory, the start-time count) each list the devices
// through `xcrun simctl list devices --json`, often at the same moment. A
// SharedDeviceList stands in as their ProcessRunFunction: a device-list run
// that is identical to one in flight (same tool, arguments, environment and
// root) waits for that run and gets its result (or its error); every other
// run, and any run that starts after the one in flight has ended, goes to the
// wrapped function. Commands that change something (shutdown, boot, ...)
// never share a run.
//
// With a reuse time, a list that ended successfully less than that long
// ago also answers an identical request: the thumbnail refresh lists the
// devices twice (its targets and its simulators), one right after the
// other when they do not overlap, and is told apart from the next refresh
// by its interval, longer than the reuse time.
//
//   auto devices = std::make_shared<SharedDeviceList>();
//   SimctlRunner runner{.timeout = 6s, .developerDir = dir, .blockingExecutor = blocking,
//                       .runProcess = devices->function()};
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock/clock.h"
#include "host_core/process_run_function.h"

namespace tessaran {

class SharedDeviceList : public std::enable_shared_from_this<SharedDeviceList> {
 public:
  explicit SharedDeviceList(ProcessRunFunction run = runProcess) : run_(std::move(run)) {}
  // `reuseFor`: how long a successful list answers later identical requests,
  // on the clock `now`.
  SharedDeviceList(ProcessRunFunction run, std::chrono::nanoseconds reuseFor, ContinuousNow now)
      : run_(std::move(run)), reuseFor_(reuseFor), now_(std::move(now)) {}

  // Blocks the calling thread, as the wrapped function does.
  HostProcessResult run(const HostProcessRunner& runner);
  // run() as a ProcessRunFunction that keeps this object alive.
  ProcessRunFunction function();

  // How many runs were answered by a run in flight or a recent one.
  std::uint64_t sharedRuns() const;

  // Whether `runner` lists the devices (and so may share a run).
  static bool isDeviceList(const HostProcessRunner& runner);

 private:
  struct Flight {
    HostProcessRunner runner;
    std::shared_future<HostProcessResult> result;
  };

  struct Landed {
    HostProcessRunner runner;
    HostProcessResult result;
    ContinuousClock::time_point endedAt;
  };

  ProcessRunFunction run_;
  std::chrono::nanoseconds reuseFor_{0};
  ContinuousNow now_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Flight>> flights_;  // mutex_
  std::vector<Landed> landed_;                    // mutex_; successful lists still reusable
  std::uint64_t sharedRuns_ = 0;                  // mutex_
};

}  // namespace tessaran
