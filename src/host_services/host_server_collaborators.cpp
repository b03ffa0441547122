/*
 * Default behaviour for the service interfaces, so that an implementation overrides only what it
 * supports. Defaults that have a harmless empty answer give it, while shutting a simulator down
 * and creating a session throw, because the caller must not take them as done.
 */
#include "host_services/host_server_collaborators.h"

#include <stdexcept>

namespace tessaran {

asio::awaitable<std::vector<SimulatorTargetSummary>> SimulatorInventory::fetchTargets(bool) {
  auto simulators = co_await fetchSimulators();
  std::vector<SimulatorTargetSummary> targets;
  for (const auto& simulator : simulators) {
    if (!simulator.isBooted()) continue;
    // The window id is not filled in, so sessionCaptureTarget finds no window through this
    // default.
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
  // Makes this function a coroutine, so the exception reaches the caller at co_await; without it
  // the throw would happen at the call itself.
  co_return;
}

asio::awaitable<std::vector<std::string>> StreamingSessionManager::createSession(std::string, std::string,
                                                                                 std::string,
                                                                                 std::optional<std::uint32_t>,
                                                                                 std::optional<SimulatorScreenInfo>,
                                                                                 StreamConfiguration) {
  throw std::runtime_error("this session manager cannot create sessions");
  co_return std::vector<std::string>{};
}

asio::awaitable<std::optional<StreamConfiguration>> StreamingSessionManager::updateSession(std::string,
                                                                                          StreamConfiguration) {
  // Nothing reads as an unknown session, which handleSessionConfig answers with 404.
  co_return std::nullopt;
}

asio::awaitable<void> HostCommandQueue::invalidate(std::string) { co_return; }

}  // namespace tessaran
