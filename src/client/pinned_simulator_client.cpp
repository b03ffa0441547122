/*
 * Supplies two ready-made sets of pin operations that keep no state: the live set fails on
 * changes, the preview set lets them succeed, and both report nothing as pinned.
 */
#include "client/pinned_simulator_client.h"

#include "base/async/ready.h"
#include "system_clients/core_error.h"

namespace tessaran {
namespace {

// The unreachable co_return makes this a coroutine, so the error is thrown when the result is
// awaited, not when pin() is called. The frame keeps only the pointer, so operation must outlive
// it; string literals do.
asio::awaitable<void> unimplemented(const char* operation) {
  throw CoreError::unimplemented(operation);
  co_return;
}

asio::awaitable<bool> notPinned() { co_return false; }

}  // namespace

PinnedSimulatorClient PinnedSimulatorClient::live() {
  return {
      .pin = [](std::string, std::string, SimulatorInfo) { return unimplemented("PinnedSimulatorClient.pin"); },
      .unpin = [](std::string, std::string) { return unimplemented("PinnedSimulatorClient.unpin"); },
      .isPinned = [](std::string, std::string) { return notPinned(); },
      .reorder = [](std::vector<std::string>) { return unimplemented("PinnedSimulatorClient.reorder"); },
  };
}

PinnedSimulatorClient PinnedSimulatorClient::preview() {
  return {
      .pin = [](std::string, std::string, SimulatorInfo) { return done(); },
      .unpin = [](std::string, std::string) { return done(); },
      .isPinned = [](std::string, std::string) { return notPinned(); },
      .reorder = [](std::vector<std::string>) { return done(); },
  };
}

}  // namespace tessaran
