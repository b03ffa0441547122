#include "host_app/shared_device_list.h"

#include <algorithm>

namespace tessaran {

bool SharedDeviceList::isDeviceList(const HostProcessRunner& runner) {
  static const std::vector<std::string> kListDevices{"simctl", "list", "devices", "--json"};
  return runner.arguments == kListDevices;
}

ProcessRunFunction SharedDeviceList::function() {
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
    std::lock_guard lock(mutex_);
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

  auto land = [this, &runner] {
    std::lock_guard lock(mutex_);
    std::erase_if(flights_, [&runner](const auto& candidate) { return candidate->runner == runner; });
  };
  try {
    HostProcessResult result = run_(runner);
    land();
    promise.set_value(result);
    return result;
  } catch (...) {
    land();
    promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace tessaran
