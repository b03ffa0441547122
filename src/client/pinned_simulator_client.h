// pinned_simulator_client.h: the simulators the user pins, by host id and
// simulator UDID.
//
// This build keeps no pins: the live value is a placeholder whose pin, unpin
// and reorder fail with CoreError::unimplemented naming the operation
// ("PinnedSimulatorClient.pin", ".unpin", ".reorder") and whose isPinned
// answers false; the preview value accepts everything and remembers nothing.
//
//   co_await dependencies.pinnedSimulators().pin(host.id, host.displayName, simulator);
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "models/simulator_info.h"

namespace tessaran {

struct PinnedSimulatorClient {
  // host id, host display name, simulator
  std::function<asio::awaitable<void>(std::string, std::string, SimulatorInfo)> pin;
  // host id, simulator UDID
  std::function<asio::awaitable<void>(std::string, std::string)> unpin;
  std::function<asio::awaitable<bool>(std::string, std::string)> isPinned;
  std::function<asio::awaitable<void>(std::vector<std::string>)> reorder;

  static PinnedSimulatorClient live();
  static PinnedSimulatorClient preview();
};

}  // namespace tessaran
