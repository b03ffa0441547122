/*
 * Turns simctl's JSON into devices grouped by runtime and narrows them to the booted ones, each
 * with a readable runtime name. Decoding keeps the state word as raw text and simulatorState()
 * interprets it on request, so encoding hands back the word that was received.
 * bootedTargetSummaries() builds on bootedDevices(), which carries each group's key along for
 * displayName(). Both runtime readings share one split: cut after the marker, then break at
 * hyphens into a name and version pieces.
 */
#include "models/simctl_device_list.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

namespace {

// ASCII lowercasing is exact here: no character outside ASCII lowercases to
// a letter of "booted" or "shutdown".
bool equalsIgnoringCase(std::string_view text, std::string_view lowercase) {
  // Equal lengths keep lowercase[i] in range below and stop a mere prefix from matching.
  if (text.size() != lowercase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only `text` is folded, so the second argument must already be lowercase.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowercase[i]) return false;
  }
  return true;
}

constexpr std::string_view kRuntimeMarker = "SimRuntime.";

// The text after the marker, or nothing when there is no marker.
std::optional<std::string_view> runtimeSuffix(std::string_view identifier) {
  auto position = identifier.find(kRuntimeMarker);
  if (position == std::string_view::npos) return std::nullopt;
  // The result is a view into `identifier` and lives no longer than its characters do.
  return identifier.substr(position + kRuntimeMarker.size());
}

// Splits at every "-", dropping empty pieces.
std::vector<std::string_view> runtimePieces(std::string_view suffix) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // With no hyphen left, `end` is the size and `start` becomes size + 1, which ends the loop.
  // "iOS-18-2" (size 8) yields "iOS", "18", "2" and stops at start 9.
  while (start <= suffix.size()) {
    auto end = suffix.find('-', start);
    if (end == std::string_view::npos) end = suffix.size();
    if (end > start) pieces.push_back(suffix.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Piece 0 is the name and is skipped: {"iOS", "18", "2"} gives "18.2". Fewer than two pieces give
// an empty string, so both callers check the count first.
std::string joinedVersion(const std::vector<std::string_view>& pieces) {
  std::string version;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (i > 1) version += '.';
    version += pieces[i];
  }
  return version;
}

}  // namespace

SimulatorState SimctlDevice::simulatorState() const {
  if (equalsIgnoringCase(state, "booted")) return SimulatorState::booted;
  if (equalsIgnoringCase(state, "shutdown")) return SimulatorState::shutdown;
  return SimulatorState::unknown;
}

SimctlDevice SimctlDevice::decode(const json::JsonReader& r) {
  SimctlDevice device;
  device.state = r.get<std::string>("state");
  device.name = r.get<std::string>("name");
  device.udid = r.get<std::string>("udid");
  device.isAvailable = r.optional<bool>("isAvailable");
  device.availabilityError = r.optional<std::string>("availabilityError");
  return device;
}

void SimctlDevice::encode(json::JsonWriter& w) const {
  w.set("state", state);
  w.set("name", name);
  w.set("udid", udid);
  w.set("isAvailable", isAvailable);
  w.set("availabilityError", availabilityError);
}

std::vector<SimctlBootedDevice> SimctlDevicesResponse::bootedDevices() const {
  std::vector<SimctlBootedDevice> booted;
  for (const auto& [runtimeIdentifier, list] : devices) {
    for (const auto& device : list) {
      if (device.simulatorState() == SimulatorState::booted) {
        // The strings are copied, so the result does not depend on the response staying alive.
        booted.push_back({device.udid, device.name, runtimeIdentifier});
      }
    }
  }
  return booted;
}

std::vector<SimulatorTargetSummary> SimctlDevicesResponse::bootedTargetSummaries() const {
  std::vector<SimulatorTargetSummary> summaries;
  // The loop owns this temporary list, so moving strings out of it leaves `devices` untouched.
  for (auto& device : bootedDevices()) {
    summaries.push_back({.udid = std::move(device.udid),
                         .name = std::move(device.name),
                         .runtime = SimctlRuntime::displayName(device.runtimeIdentifier),
                         .state = SimulatorState::booted,
                         .streamable = false});
  }
  return summaries;
}

SimctlDevicesResponse SimctlDevicesResponse::decode(const json::JsonReader& r) {
  return {r.get<std::map<std::string, std::vector<SimctlDevice>>>("devices")};
}

void SimctlDevicesResponse::encode(json::JsonWriter& w) const { w.set("devices", devices); }

namespace SimctlRuntime {

std::string displayName(std::string_view runtimeIdentifier) {
  auto suffix = runtimeSuffix(runtimeIdentifier);
  if (!suffix) return std::string(runtimeIdentifier);
  auto pieces = runtimePieces(*suffix);
  // Nothing but hyphens (or nothing at all) after the marker stays as written.
  if (pieces.empty()) return std::string(*suffix);
  std::string name(pieces.front());
  // The space is added only with a version: "iOS-18-2" reads "iOS 18.2", a lone "iOS" stays "iOS".
  if (pieces.size() > 1) name += " " + joinedVersion(pieces);
  return name;
}

std::optional<std::string> version(std::string_view runtimeIdentifier) {
  auto suffix = runtimeSuffix(runtimeIdentifier);
  if (!suffix) return std::nullopt;
  auto pieces = runtimePieces(*suffix);
  // A single piece is a name without a version, reported as nothing rather than as an empty
  // string.
  if (pieces.size() < 2) return std::nullopt;
  return joinedVersion(pieces);
}

}  // namespace SimctlRuntime

}  // namespace tessaran
