// host_inventory_adapter.h: the host's simulator inventory (HostInventoryService)
// as the server's SimulatorInventory collaborator.
//
// Forwards every operation; the service is a value with no state of its
// own, so any number of calls may run at once from any executor.
//
//   collaborators.inventory = std::make_shared<HostInventoryAdapter>(HostInventoryService(runner, windows, runtime));
#pragma once

#include "host_core/host_inventory_service.h"
#include "host_services/host_server_collaborators.h"

namespace tessaran {

class HostInventoryAdapter final : public SimulatorInventory {
 public:
  explicit HostInventoryAdapter(HostInventoryService service) : service_(std::move(service)) {}

  asio::awaitable<std::vector<SimulatorInfo>> fetchSimulators() override { return service_.fetchSimulators(); }
  asio::awaitable<std::vector<SimulatorTargetSummary>> fetchTargets(bool includeWindows) override {
    return service_.fetchTargets(includeWindows);
  }
  asio::awaitable<std::vector<WindowInfo>> fetchWindows() override { return service_.fetchWindows(); }
  asio::awaitable<void> shutdown(std::string udid) override { return service_.shutdown(std::move(udid)); }

 private:
  HostInventoryService service_;
};

}  // namespace tessaran
