/*
 * Carries a simulator reference as JSON bytes for drag and copy, and a stream window's identity as
 * the same JSON with an optional base64 field. The window activity holds a SimulatorTransferable
 * and delegates the four shared texts to it when decoding, encoding and hashing, so both values
 * keep the same keys. The hashes cover the same data as the defaulted equality, and a field added
 * to either class must be considered in all three places.
 */
#include "models/simulator_reference.h"

#include "base/base64/base64.h"
#include "models/hash_combine.h"
#include "models/stored_json.h"

namespace tessaran {

const TransferContentType& simulatorReference() {
  // Built on the first call and kept for the program's life, which lets TransferRepresentation
  // hold a plain reference to it.
  static const TransferContentType type{
      .identifier = "com.tessaran.simulator-reference", .exported = true, .parent = std::nullopt};
  return type;
}

SimulatorTransferable::SimulatorTransferable(std::string hostID, std::string simulatorUDID,
                                             std::string hostDisplayName, std::string simulatorName)
    : hostID_(std::move(hostID)),
      simulatorUDID_(std::move(simulatorUDID)),
      hostDisplayName_(std::move(hostDisplayName)),
      simulatorName_(std::move(simulatorName)) {}

const SimulatorTransferable::TransferRepresentation& SimulatorTransferable::transferRepresentation() {
  // The lambdas capture nothing, which is what lets them convert to the struct's plain function
  // pointers.
  static const TransferRepresentation representation{
      .contentType = simulatorReference(),
      .exportData =
          [](const SimulatorTransferable& value) {
            const std::string text = json::encodeText(value);
            return std::vector<std::uint8_t>(text.begin(), text.end());
          },
      .importData =
          [](std::span<const std::uint8_t> data) {
            // The bytes are viewed in place as characters; the explicit size means no terminator
            // is needed.
            return json::decodeText<SimulatorTransferable>(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
          },
  };
  return representation;
}

SimulatorTransferable SimulatorTransferable::decode(const json::JsonReader& r) {
  // One member at a time, in field order: arguments would be read in no fixed order.
  auto hostID = r.get<std::string>("hostID");
  auto simulatorUDID = r.get<std::string>("simulatorUDID");
  auto hostDisplayName = r.get<std::string>("hostDisplayName");
  auto simulatorName = r.get<std::string>("simulatorName");
  return SimulatorTransferable(std::move(hostID), std::move(simulatorUDID), std::move(hostDisplayName),
                               std::move(simulatorName));
}

void SimulatorTransferable::encode(json::JsonWriter& w) const {
  w.set("hostID", hostID_);
  w.set("simulatorUDID", simulatorUDID_);
  w.set("hostDisplayName", hostDisplayName_);
  w.set("simulatorName", simulatorName_);
}

SimulatorStreamWindowActivity::SimulatorStreamWindowActivity(std::string hostID, std::string simulatorUDID,
                                                             std::string hostDisplayName, std::string simulatorName,
                                                             std::optional<std::vector<std::uint8_t>> simulatorData)
    : reference_(std::move(hostID), std::move(simulatorUDID), std::move(hostDisplayName), std::move(simulatorName)),
      simulatorData_(std::move(simulatorData)) {}

std::optional<SimulatorInfo> SimulatorStreamWindowActivity::simulatorInfo() const {
  // decode() checks only the base64, not the JSON inside, so an activity can hold bytes and still
  // yield no descriptor here.
  return decodeStoredJSON<SimulatorInfo>(simulatorData_);
}

SimulatorStreamWindowActivity SimulatorStreamWindowActivity::decode(const json::JsonReader& r) {
  // The same reader is passed on because the four texts sit beside "simulatorData" in one object,
  // not in a nested one.
  auto reference = SimulatorTransferable::decode(r);
  std::optional<std::vector<std::uint8_t>> data;
  if (auto text = r.optional<std::string>("simulatorData")) {
    // A missing key leaves `data` absent, while a present text must decode: bad base64 is an
    // error, never treated as absent.
    data = base64Decode(*text);
    if (!data) {
      // The key is appended to the path by hand because the text itself was read successfully and
      // only its content is wrong.
      json::fail(json::DecodingError::Case::dataCorrupted, json::appended(r.codingPath(), "simulatorData"),
                 "Encountered Data is not valid Base64.");
    }
  }
  return SimulatorStreamWindowActivity(std::move(reference), std::move(data));
}

void SimulatorStreamWindowActivity::encode(json::JsonWriter& w) const {
  reference_.encode(w);
  // This tests presence, not length: an empty array still writes the key, which keeps it apart
  // from an absent one.
  if (simulatorData_) w.set("simulatorData", base64Encode(std::span<const std::uint8_t>(*simulatorData_)));
}

}  // namespace tessaran

namespace {

// Lets the bytes be hashed as text without a copy; the view must not outlive the vector.
std::string_view bytesView(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::size_t std::hash<tessaran::SimulatorTransferable>::operator()(
    const tessaran::SimulatorTransferable& value) const noexcept {
  std::size_t seed = 0;
  // Equality compares all four texts, and all four are hashed.
  tessaran::hashCombine(seed, value.hostID());
  tessaran::hashCombine(seed, value.simulatorUDID());
  tessaran::hashCombine(seed, value.hostDisplayName());
  tessaran::hashCombine(seed, value.simulatorName());
  return seed;
}

std::size_t std::hash<tessaran::SimulatorStreamWindowActivity>::operator()(
    const tessaran::SimulatorStreamWindowActivity& value) const noexcept {
  std::size_t seed = std::hash<tessaran::SimulatorTransferable>{}(value.reference_);
  // Presence is mixed in separately because an absent array and an empty one are unequal values.
  tessaran::hashCombine(seed, value.simulatorData().has_value());
  if (value.simulatorData()) tessaran::hashCombine(seed, bytesView(*value.simulatorData()));
  return seed;
}
