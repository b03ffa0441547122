// simctl_device_list.h: the JSON device list of `simctl list devices --json`,
// the booted devices in it, and the two readings of a runtime identifier.
//
// The inventory decodes simctl's output into SimctlDevicesResponse and takes
// bootedTargetSummaries() as its list of targets. One device that lacks
// "state", "name" or "udid" fails the whole list: there is no per-device
// tolerance. Values and pure functions only; no I/O.
//
//   auto list = json::decodeText<SimctlDevicesResponse>(simctlOutput);
//   for (const auto& summary : list.bootedTargetSummaries()) ...
//   SimctlRuntime::displayName("com.apple.CoreSimulator.SimRuntime.iOS-18-2") == "iOS 18.2"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "models/simulator_target_summary.h"

namespace tessaran {

struct SimctlDevice {
  // simctl's state word, such as "Booted" or "Shutdown".
  std::string state;
  std::string name;
  std::string udid;
  std::optional<bool> isAvailable;
  std::optional<std::string> availabilityError;

  // "booted" and "shutdown" in any letter case; every other word is `unknown`.
  SimulatorState simulatorState() const;

  bool operator==(const SimctlDevice&) const = default;
  static SimctlDevice decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SimctlBootedDevice {
  std::string udid;
  std::string name;
  // The key of `devices` under which the device was listed.
  std::string runtimeIdentifier;

  bool operator==(const SimctlBootedDevice&) const = default;
};

struct SimctlDevicesResponse {
  // Devices grouped by runtime identifier. The groups' order carries no meaning.
  std::map<std::string, std::vector<SimctlDevice>> devices;

  // Booted devices, group by group, each group in list order. Availability is
  // not consulted: a booted device that simctl marks unavailable is kept.
  std::vector<SimctlBootedDevice> bootedDevices() const;
  // One summary per booted device, in the same order: state booted, not yet
  // streamable, runtime shown by its display name.
  std::vector<SimulatorTargetSummary> bootedTargetSummaries() const;

  bool operator==(const SimctlDevicesResponse&) const = default;
  static SimctlDevicesResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// Readings of a runtime identifier such as
// "com.apple.CoreSimulator.SimRuntime.iOS-18-2". An identifier without the
// marker "SimRuntime." (case-sensitive) is taken as already readable.
namespace SimctlRuntime {
// "iOS 18.2"; the identifier itself when it has no marker.
std::string displayName(std::string_view runtimeIdentifier);
// "18.2"; nothing without the marker or without a version piece.
std::optional<std::string> version(std::string_view runtimeIdentifier);
}  // namespace SimctlRuntime

}  // namespace tessaran
