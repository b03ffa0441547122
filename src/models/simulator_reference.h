// simulator_reference.h: the client's two small values that name one
// simulator of one host.
//
// SimulatorTransferable is what a drag or a copy of a simulator carries: its
// JSON under the content type "com.tessaran.simulator-reference".
// SimulatorStreamWindowActivity identifies a stream window and may carry the
// simulator's descriptor as JSON bytes, so the window can recover it.
// Immutable values; copy them freely between threads.
//
//   auto data = SimulatorTransferable::transferRepresentation().exportData(reference);
//   auto dropped = SimulatorTransferable::transferRepresentation().importData(data);  // throws on bad bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "models/simulator_info.h"

namespace tessaran {
class SimulatorStreamWindowActivity;
}
template <>
struct std::hash<tessaran::SimulatorStreamWindowActivity>;

namespace tessaran {

// A uniform type identifier declared by this application.
struct TransferContentType {
  std::string_view identifier;
  bool exported = false;
  std::optional<std::string_view> parent;
};

// "com.tessaran.simulator-reference", exported, with no parent type.
const TransferContentType& simulatorReference();

class SimulatorTransferable {
 public:
  // How drag-and-drop and copy-and-paste carry the value: its JSON bytes under
  // one content type. `importData` throws json::DecodingError for bytes that
  // are not such JSON, which fails the drop.
  struct TransferRepresentation {
    const TransferContentType& contentType;
    std::vector<std::uint8_t> (*exportData)(const SimulatorTransferable&);
    SimulatorTransferable (*importData)(std::span<const std::uint8_t>);
  };

  SimulatorTransferable(std::string hostID, std::string simulatorUDID, std::string hostDisplayName,
                        std::string simulatorName);

  const std::string& hostID() const noexcept { return hostID_; }
  const std::string& simulatorUDID() const noexcept { return simulatorUDID_; }
  const std::string& hostDisplayName() const noexcept { return hostDisplayName_; }
  const std::string& simulatorName() const noexcept { return simulatorName_; }

  static const TransferRepresentation& transferRepresentation();

  bool operator==(const SimulatorTransferable&) const = default;
  static SimulatorTransferable decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;

 private:
  std::string hostID_;
  std::string simulatorUDID_;
  std::string hostDisplayName_;
  std::string simulatorName_;
};

class SimulatorStreamWindowActivity {
 public:
  SimulatorStreamWindowActivity(std::string hostID, std::string simulatorUDID, std::string hostDisplayName,
                                std::string simulatorName, std::optional<std::vector<std::uint8_t>> simulatorData);

  const std::string& hostID() const noexcept { return reference_.hostID(); }
  const std::string& simulatorUDID() const noexcept { return reference_.simulatorUDID(); }
  const std::string& hostDisplayName() const noexcept { return reference_.hostDisplayName(); }
  const std::string& simulatorName() const noexcept { return reference_.simulatorName(); }
  // A SimulatorInfo as JSON. Absent and empty differ.
  const std::optional<std::vector<std::uint8_t>>& simulatorData() const noexcept { return simulatorData_; }

  // The carried descriptor, decoded on each call; absent when there are no
  // bytes or they are not a descriptor's JSON.
  std::optional<SimulatorInfo> simulatorInfo() const;

  bool operator==(const SimulatorStreamWindowActivity&) const = default;
  // `simulatorData` travels as base64 text.
  static SimulatorStreamWindowActivity decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;

 private:
  SimulatorStreamWindowActivity(SimulatorTransferable reference, std::optional<std::vector<std::uint8_t>> simulatorData)
      : reference_(std::move(reference)), simulatorData_(std::move(simulatorData)) {}

  friend struct std::hash<SimulatorStreamWindowActivity>;

  // The same four texts as a dragged reference, with the same JSON keys.
  SimulatorTransferable reference_;
  std::optional<std::vector<std::uint8_t>> simulatorData_;
};

}  // namespace tessaran

template <>
struct std::hash<tessaran::SimulatorTransferable> {
  std::size_t operator()(const tessaran::SimulatorTransferable& value) const noexcept;
};

template <>
struct std::hash<tessaran::SimulatorStreamWindowActivity> {
  std::size_t operator()(const tessaran::SimulatorStreamWindowActivity& value) const noexcept;
};
