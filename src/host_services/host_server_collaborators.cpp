#include "host_services/host_server_collaborators.h"

#include <stdexcept>

namespace tessaran {

asio::awaitable<std::vector<SimulatorTargetSummary>> SimulatorInventory::fetchTargets(bool) {
  auto simulators = co_await fetchSimulators();
  std::vector<SimulatorTargetSummary> targets;
  for (const auto& simulator : simulators) {
    if (!simulator.isBooted()) continue;
    SimulatorTargetSummary target;
    target.udid = simulator.udid;
    target.name = simulator.name;
    target.runtime = simulator.runtime;
    target.state = simulator.state;
    targets.push_back(std::move(target));
  }
  co_return targets;
}

asio::awaitable<std::vector<WindowInfo>> SimulatorInventory::fetchWindows() { co_return std::vector<WindowInfo>{}; }

asio::awaitable<void> SimulatorInventory::shutdown(std::string) {
  throw std::runtime_error("this simulator inventory cannot shut simulators down");
  co_return;
}

}  // namespace tessaran
