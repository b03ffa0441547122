// simulator_target_summary.h: the inventory's short description of one
// simulator, and the two enumerations it carries.
//
// The inventory builds one summary per simulator; the simctl device list turns
// booted devices into summaries and the window matcher pairs them with
// windows. SimulatorState is also the state of the simulator descriptor.
// Values only; copy them freely between threads.
//
//   SimulatorTargetSummary summary{.udid = "A", .name = "iPhone 16", .runtime = "iOS 18.2",
//                                  .state = SimulatorState::booted, .streamable = true};
//   summary.isBooted() == true
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "models/input_payloads.h"

namespace tessaran {

// A simulator that is neither booted nor shut down (booting, shutting down,
// creating) is `unknown`. No text other than these three is ever read as a state.
enum class SimulatorState { booted, shutdown, unknown };
template <>
struct RawEnumTable<SimulatorState> {
  static constexpr std::array entries{
      RawCase{SimulatorState::booted, "booted"},
      RawCase{SimulatorState::shutdown, "shutdown"},
      RawCase{SimulatorState::unknown, "unknown"},
  };
};

enum class StreamStatus { idle, starting, streaming, error };
template <>
struct RawEnumTable<StreamStatus> {
  static constexpr std::array entries{
      RawCase{StreamStatus::idle, "idle"},
      RawCase{StreamStatus::starting, "starting"},
      RawCase{StreamStatus::streaming, "streaming"},
      RawCase{StreamStatus::error, "error"},
  };
};

struct SimulatorTargetSummary {
  std::string udid;
  std::string name;
  // As shown to the user, such as "iOS 26.2".
  std::string runtime;
  SimulatorState state = SimulatorState::unknown;
  bool streamable = false;
  std::optional<SimulatorOrientation> orientation;
  // The window that shows the simulator on the host, when one was matched.
  std::optional<std::uint32_t> windowID;
  std::optional<std::string> thumbnailURL;
  std::optional<StreamStatus> streamStatus;

  bool isBooted() const noexcept { return state == SimulatorState::booted; }

  bool operator==(const SimulatorTargetSummary&) const = default;
  static SimulatorTargetSummary decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

}  // namespace tessaran
