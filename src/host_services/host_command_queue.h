// host_command_queue.h: the contract of a command backend.
//
// A backend carries one CommandEnvelope into the simulator it names and says
// whether it accepted the command: true when carried out (or dropped as a
// repeat, for backends that say so), false when it does not handle the
// command, so the caller may try another backend. Failures are thrown. The
// HID queue ignores the window bounds; the simctl queue maps normalised points
// into them. Implementations are actors: call perform from any executor.
//
//   bool accepted = co_await queue->perform(envelope, bounds);
#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "models/command_envelope.h"
#include "models/simulator_window_matcher.h"

namespace tessaran {

class HostCommandQueue {
 public:
  virtual ~HostCommandQueue() = default;
  virtual asio::awaitable<bool> perform(CommandEnvelope envelope, std::optional<WindowBounds> windowBounds) = 0;
};

}  // namespace tessaran
