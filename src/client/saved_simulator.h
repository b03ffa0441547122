// saved_simulator.h: the client's remembered simulators of saved hosts:
// PinnedSimulator (pinned, with its position among the pins) and
// RecentSimulator (recently opened).
//
// Both name a simulator by its host's id and its UDID, keep the host's
// display name and the simulator's name and runtime as plain text, and keep
// the whole descriptor as JSON bytes (`simulatorData`). The plain copies and
// the JSON copy are independent: changing one never changes the other, nor
// the id. They live in the client's record store (entities "PinnedSimulator"
// and "RecentSimulator").
//
// Records are objects: share them by std::shared_ptr; a record equals only
// itself. Getters report reads to the observation registrar, setters announce
// changes. Not thread-safe: use a record on its store's thread.
//
//   auto pin = std::make_shared<PinnedSimulator>("H1", "Studio Mac", info, now, 0);
//   pin->id() == PinnedSimulator::makeID("H1", info.udid)   // "H1::<udid>"
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/observation.h"
#include "client/persistent_record.h"
#include "models/simulator_info.h"

namespace tessaran {

// What the two records share: the seven common attributes, in schema order.
class SavedSimulator {
 public:
  SavedSimulator(const SavedSimulator&) = delete;
  SavedSimulator& operator=(const SavedSimulator&) = delete;

  // hostID + "::" + udid, joined without escaping: a host id that itself holds
  // "::" makes an id that cannot be split again, and nothing here splits one.
  static std::string makeID(std::string_view hostID, std::string_view udid);

  const std::string& id() const { return registrar_.read(id_, "id"); }
  const std::string& hostID() const { return registrar_.read(hostID_, "hostID"); }
  const std::string& hostDisplayName() const { return registrar_.read(hostDisplayName_, "hostDisplayName"); }
  const std::string& simulatorUDID() const { return registrar_.read(simulatorUDID_, "simulatorUDID"); }
  const std::string& simulatorName() const { return registrar_.read(simulatorName_, "simulatorName"); }
  const std::string& simulatorRuntime() const { return registrar_.read(simulatorRuntime_, "simulatorRuntime"); }
  const std::optional<std::vector<std::uint8_t>>& simulatorData() const {
    return registrar_.read(simulatorData_, "simulatorData");
  }

  void setId(std::string value) { registrar_.write(id_, std::move(value), "id"); }
  void setHostID(std::string value) { registrar_.write(hostID_, std::move(value), "hostID"); }
  void setHostDisplayName(std::string value) { registrar_.write(hostDisplayName_, std::move(value), "hostDisplayName"); }
  void setSimulatorUDID(std::string value) { registrar_.write(simulatorUDID_, std::move(value), "simulatorUDID"); }
  void setSimulatorName(std::string value) { registrar_.write(simulatorName_, std::move(value), "simulatorName"); }
  void setSimulatorRuntime(std::string value) {
    registrar_.write(simulatorRuntime_, std::move(value), "simulatorRuntime");
  }
  void setSimulatorData(std::optional<std::vector<std::uint8_t>> value) {
    registrar_.write(simulatorData_, std::move(value), "simulatorData");
  }

  // The descriptor decoded from `simulatorData`; absent when there are no
  // bytes or they are not a descriptor.
  std::optional<SimulatorInfo> simulatorInfo() const;

  const ObservationRegistrar& observationRegistrar() const noexcept { return registrar_; }

  // Identity, not value: a record equals only itself.
  bool operator==(const SavedSimulator& other) const noexcept { return this == &other; }

 protected:
  // A new record for `simulator`; its descriptor is stored as JSON, or absent
  // when it cannot be encoded.
  SavedSimulator(std::string hostID, std::string hostDisplayName, const SimulatorInfo& simulator);
  // A record read back from the store: the first seven values, as stored.
  explicit SavedSimulator(std::vector<StoredValue>& values);
  ~SavedSimulator() = default;

  static std::vector<AttributeDescription> commonAttributes();
  std::vector<StoredValue> commonValues() const;

  ObservationRegistrar registrar_;

 private:
  std::string id_;
  std::string hostID_;
  std::string hostDisplayName_;
  std::string simulatorUDID_;
  std::string simulatorName_;
  std::string simulatorRuntime_;
  std::optional<std::vector<std::uint8_t>> simulatorData_;
};

class PinnedSimulator : public SavedSimulator {
 public:
  // `sortOrder` is kept as given: negative and repeated values included.
  PinnedSimulator(std::string hostID, std::string hostDisplayName, const SimulatorInfo& simulator, Date pinnedAt,
                  std::int64_t sortOrder);

  Date pinnedAt() const { return registrar_.read(pinnedAt_, "pinnedAt"); }
  std::int64_t sortOrder() const { return registrar_.read(sortOrder_, "sortOrder"); }
  void setPinnedAt(Date value) { registrar_.write(pinnedAt_, value, "pinnedAt"); }
  void setSortOrder(std::int64_t value) { registrar_.write(sortOrder_, value, "sortOrder"); }

  // Persistence (see persistent_record.h).
  static const EntityDescription& entity();
  std::vector<StoredValue> storedValues() const;
  static std::shared_ptr<PinnedSimulator> materialize(std::vector<StoredValue> values);

 private:
  struct Materializing {};
  PinnedSimulator(Materializing, std::vector<StoredValue>& values);

  Date pinnedAt_;
  std::int64_t sortOrder_;
};

class RecentSimulator : public SavedSimulator {
 public:
  RecentSimulator(std::string hostID, std::string hostDisplayName, const SimulatorInfo& simulator, Date lastOpened);

  Date lastOpened() const { return registrar_.read(lastOpened_, "lastOpened"); }
  void setLastOpened(Date value) { registrar_.write(lastOpened_, value, "lastOpened"); }

  // Persistence (see persistent_record.h).
  static const EntityDescription& entity();
  std::vector<StoredValue> storedValues() const;
  static std::shared_ptr<RecentSimulator> materialize(std::vector<StoredValue> values);

 private:
  struct Materializing {};
  RecentSimulator(Materializing, std::vector<StoredValue>& values);

  Date lastOpened_;
};

}  // namespace tessaran

template <>
struct std::hash<tessaran::PinnedSimulator> {
  std::size_t operator()(const tessaran::PinnedSimulator& record) const noexcept {
    return std::hash<const void*>{}(&record);
  }
};

template <>
struct std::hash<tessaran::RecentSimulator> {
  std::size_t operator()(const tessaran::RecentSimulator& record) const noexcept {
    return std::hash<const void*>{}(&record);
  }
};
