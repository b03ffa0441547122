// simulator_info.h: the host's description of its simulators, as
// `GET /v1/simulators` reports them and as the client keeps them.
//
// The inventory builds one SimulatorInfo per simulator; the HTTP server fills
// in the thumbnail path and the lock, stream and viewer fields before it
// encodes the SimulatorListResponse. In lists a SimulatorInfo is identified by
// its `udid` alone (`id()`), while equality compares every field.
// Values only; copy them freely between threads.
//
//   auto list = json::decodeText<SimulatorListResponse>(body);
//   for (const auto& simulator : list.simulators) if (simulator.isBooted()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"
#include "models/input_payloads.h"
#include "models/simulator_target_summary.h"

namespace tessaran {

struct SimulatorScreenInfo {
  double widthPoints = 0;
  double heightPoints = 0;
  // Pixels per point; the host never reports less than 1.
  double scale = 1;
  SimulatorOrientation orientation = SimulatorOrientation::portrait;

  bool operator==(const SimulatorScreenInfo&) const = default;
  static SimulatorScreenInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SimulatorCapabilitiesInfo {
  // The host reports true only for booted simulators.
  bool framebufferStream = false;
  bool touchInjection = false;
  // Free text, not a flag: readers show or compare it as text. The host
  // reports "best-effort".
  std::string multiTouch;
  bool hardwareButtons = false;
  bool textInput = false;

  bool operator==(const SimulatorCapabilitiesInfo&) const = default;
  static SimulatorCapabilitiesInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SimulatorInfo {
  std::string udid;
  std::string name;
  // Display text of the runtime, such as "iOS 18.2".
  std::string runtime;
  std::optional<std::string> osVersion;
  SimulatorState state = SimulatorState::unknown;
  bool isAvailable = false;
  std::optional<SimulatorScreenInfo> screen;
  // A path relative to the host's base address, kept as text.
  std::optional<std::string> thumbnailURL;
  SimulatorCapabilitiesInfo capabilities;
  std::optional<bool> isLocked;
  std::optional<bool> isStreaming;
  std::optional<std::int64_t> viewerCount;
  std::optional<std::string> lockOwner;

  // The identity in lists: two descriptors with one udid are one simulator.
  const std::string& id() const noexcept { return udid; }
  bool isBooted() const noexcept { return state == SimulatorState::booted; }
  // A present lock owner counts as a lock even when `isLocked` says otherwise:
  // the owner is the stronger evidence.
  bool isControlLocked() const noexcept { return isLocked.value_or(false) || lockOwner.has_value(); }

  bool operator==(const SimulatorInfo&) const = default;
  static SimulatorInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SimulatorListResponse {
  std::vector<SimulatorInfo> simulators;

  bool operator==(const SimulatorListResponse&) const = default;
  static SimulatorListResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

}  // namespace tessaran
