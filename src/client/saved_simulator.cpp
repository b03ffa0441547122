/*
 * Converts remembered simulators between live objects and the flat value lists of the record
 * store. The base class handles the seven common values, and each record type appends its own
 * after them. Values are matched by position alone, so the attribute descriptions, the value lists
 * and the materializing constructors must keep one order.
 */
#include "client/saved_simulator.h"

#include "models/stored_json.h"

namespace tessaran {

std::string SavedSimulator::makeID(std::string_view hostID, std::string_view udid) {
  return std::string(hostID) + "::" + std::string(udid);
}

// Members are initialised in the order the class declares them, so id_ is built from hostID before
// hostID_ moves it away. Declaring hostID_ ahead of id_ would build the id from a moved-from
// string.
SavedSimulator::SavedSimulator(std::string hostID, std::string hostDisplayName, const SimulatorInfo& simulator)
    : id_(makeID(hostID, simulator.udid)),
      hostID_(std::move(hostID)),
      hostDisplayName_(std::move(hostDisplayName)),
      simulatorUDID_(simulator.udid),
      simulatorName_(simulator.name),
      simulatorRuntime_(simulator.runtime),
      simulatorData_(encodeStoredJSON(simulator)) {}

// Indexes 0 to 6 follow commonAttributes() and are not checked, so the list must hold at least
// seven values. The id is taken as stored, not rebuilt from host and UDID.
SavedSimulator::SavedSimulator(std::vector<StoredValue>& values)
    : id_(stored::text(values[0])),
      hostID_(stored::text(values[1])),
      hostDisplayName_(stored::text(values[2])),
      simulatorUDID_(stored::text(values[3])),
      simulatorName_(stored::text(values[4])),
      simulatorRuntime_(stored::text(values[5])),
      simulatorData_(stored::optionalBytes(values[6])) {}

// Reading through the getter reports the access to the registrar, so an observer of the descriptor
// depends on simulatorData. Each call decodes afresh.
std::optional<SimulatorInfo> SavedSimulator::simulatorInfo() const {
  return decodeStoredJSON<SimulatorInfo>(simulatorData());
}

// Adding, removing or moving an entry here shifts the positions used by commonValues(), the
// reading constructor and both derived records.
std::vector<AttributeDescription> SavedSimulator::commonAttributes() {
  return {
      {.name = "id", .type = AttributeType::text, .unique = true},
      {.name = "hostID", .type = AttributeType::text},
      {.name = "hostDisplayName", .type = AttributeType::text},
      {.name = "simulatorUDID", .type = AttributeType::text},
      {.name = "simulatorName", .type = AttributeType::text},
      {.name = "simulatorRuntime", .type = AttributeType::text},
      {.name = "simulatorData", .type = AttributeType::bytes, .optional = true},
  };
}

// Takes the fields directly instead of through the getters, so collecting values for the store is
// not reported as observed reads.
std::vector<StoredValue> SavedSimulator::commonValues() const {
  return {id_, hostID_, hostDisplayName_, simulatorUDID_, simulatorName_, simulatorRuntime_,
          stored::from(simulatorData_)};
}

PinnedSimulator::PinnedSimulator(std::string hostID, std::string hostDisplayName, const SimulatorInfo& simulator,
                                 Date pinnedAt, std::int64_t sortOrder)
    : SavedSimulator(std::move(hostID), std::move(hostDisplayName), simulator),
      pinnedAt_(pinnedAt),
      sortOrder_(sortOrder) {}

// The base is constructed first from values 0 to 6; the pin's own values follow at 7 and 8.
PinnedSimulator::PinnedSimulator(Materializing, std::vector<StoredValue>& values)
    : SavedSimulator(values), pinnedAt_(stored::date(values[7])), sortOrder_(stored::integer(values[8])) {}

// Built once, on the first call; the returned reference stays valid because the description is a
// static local.
const EntityDescription& PinnedSimulator::entity() {
  static const EntityDescription description = [] {
    EntityDescription entity{.name = "PinnedSimulator", .attributes = commonAttributes()};
    entity.attributes.push_back({.name = "pinnedAt", .type = AttributeType::date});
    entity.attributes.push_back({.name = "sortOrder", .type = AttributeType::integer});
    return entity;
  }();
  return description;
}

// Appended in the order entity() lists them: pinnedAt at 7, sortOrder at 8.
std::vector<StoredValue> PinnedSimulator::storedValues() const {
  auto values = commonValues();
  values.emplace_back(pinnedAt_);
  values.emplace_back(sortOrder_);
  return values;
}

// Uses new because the materializing constructor is private, out of reach of std::make_shared.
std::shared_ptr<PinnedSimulator> PinnedSimulator::materialize(std::vector<StoredValue> values) {
  return std::shared_ptr<PinnedSimulator>(new PinnedSimulator(Materializing{}, values));
}

RecentSimulator::RecentSimulator(std::string hostID, std::string hostDisplayName, const SimulatorInfo& simulator,
                                 Date lastOpened)
    : SavedSimulator(std::move(hostID), std::move(hostDisplayName), simulator), lastOpened_(lastOpened) {}

// lastOpened sits at index 7, directly after the common values, so a stored record needs eight
// values.
RecentSimulator::RecentSimulator(Materializing, std::vector<StoredValue>& values)
    : SavedSimulator(values), lastOpened_(stored::date(values[7])) {}

const EntityDescription& RecentSimulator::entity() {
  static const EntityDescription description = [] {
    EntityDescription entity{.name = "RecentSimulator", .attributes = commonAttributes()};
    entity.attributes.push_back({.name = "lastOpened", .type = AttributeType::date});
    return entity;
  }();
  return description;
}

// Must stay in step with entity(): the seven common values, then lastOpened.
std::vector<StoredValue> RecentSimulator::storedValues() const {
  auto values = commonValues();
  values.emplace_back(lastOpened_);
  return values;
}

std::shared_ptr<RecentSimulator> RecentSimulator::materialize(std::vector<StoredValue> values) {
  return std::shared_ptr<RecentSimulator>(new RecentSimulator(Materializing{}, values));
}

}  // namespace tessaran
