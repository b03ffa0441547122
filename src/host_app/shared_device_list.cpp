/*
 * Lets identical device-list requests share one run of the wrapped function. The first caller
 * registers a flight, runs the command on its own thread and publishes the outcome through a
 * promise; callers that find the flight wait on its future. With a reuse time, successful results
 * are also kept for a while and checked before the flights. The mutex guards only the bookkeeping
 * and is never held during a run or a wait.
 */
#include "host_app/shared_device_list.h"

#include <algorithm>

namespace tessaran {

bool SharedDeviceList::isDeviceList(const HostProcessRunner& runner) {
  static const std::vector<std::string> kListDevices{"simctl", "list", "devices", "--json"};
  // The match is exact, so an added or reordered argument makes the run an ordinary one that is
  // not shared.
  return runner.arguments == kListDevices;
}

ProcessRunFunction SharedDeviceList::function() {
  // shared_from_this() throws std::bad_weak_ptr unless a std::shared_ptr already owns this object.
  return [self = shared_from_this()](const HostProcessRunner& runner) { return self->run(runner); };
}

std::uint64_t SharedDeviceList::sharedRuns() const {
  std::lock_guard lock(mutex_);
  return sharedRuns_;
}

HostProcessResult SharedDeviceList::run(const HostProcessRunner& runner) {
  if (!isDeviceList(runner)) return run_(runner);
  std::promise<HostProcessResult> promise;
  std::shared_ptr<Flight> flight;
  {
    // Searching and registering happen under one lock; otherwise two identical requests could both
    // find no flight and both run the command.
    std::lock_guard lock(mutex_);
    // The one-argument constructor leaves now_ empty, so the clock may be called only when a reuse
    // time is set.
    if (reuseFor_ > std::chrono::nanoseconds::zero()) {
      const auto now = now_();
      // With a reuse time of 2 s, a list that ended at 10 s still answers at 11.9 s but is dropped
      // at 12 s.
      std::erase_if(landed_, [&](const Landed& landed) { return now - landed.endedAt >= reuseFor_; });
      auto recent = std::find_if(landed_.begin(), landed_.end(),
                                 [&runner](const Landed& landed) { return landed.runner == runner; });
      if (recent != landed_.end()) {
        ++sharedRuns_;
        return recent->result;
      }
    }
    auto found = std::find_if(flights_.begin(), flights_.end(),
                              [&runner](const auto& candidate) { return candidate->runner == runner; });
    if (found != flights_.end()) {
      ++sharedRuns_;
      flight = *found;
    } else {
      flights_.push_back(std::make_shared<Flight>(Flight{runner, promise.get_future().share()}));
    }
  }
  // Another thread makes the list: its result (or its error) is this one's too.
  if (flight) return flight->result.get();

  // Must run before the promise is fulfilled: a waiter that wakes and asks again then no longer
  // finds the finished flight. Waiters hold the flight by shared_ptr, so erasing it here does not
  // take their future away.
  auto land = [this, &runner](const HostProcessResult* result) {
    std::lock_guard lock(mutex_);
    std::erase_if(flights_, [&runner](const auto& candidate) { return candidate->runner == runner; });
    // The newest outcome counts: only a list that worked is given again, and
    // after a failure the next request tries anew.
    std::erase_if(landed_, [&runner](const Landed& landed) { return landed.runner == runner; });
    if (result == nullptr || reuseFor_ <= std::chrono::nanoseconds::zero()) return;
    if (result->status != 0 || result->timedOut) return;
    landed_.push_back({runner, *result, now_()});
  };
  try {
    HostProcessResult result = run_(runner);
    land(&result);
    promise.set_value(result);
    return result;
  } catch (...) {
    // Clearing the flight after an error as well keeps later requests from receiving this old
    // exception; the current waiters and this caller both get it.
    land(nullptr);
    promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace tessaran
