// device_set.h: the stand-in simulator's device set, a folder of devices.
//
// The set lives at $TESSARAN_SIM_DEVICE_SET, by default
// $XDG_DATA_HOME/tessaran-sim/Devices (~/.local/share when XDG_DATA_HOME is
// unset). One folder per device, named by its UDID (DeviceFiles). A device is
// booted exactly while its device process runs: the pid file names a live
// tessaran-sim-device process of that device; a stale pid file or a stale
// "Booted" in the record never counts. Several processes (simctl, devices,
// the host) share the folder; writers take the device's FileLock.
//
//   DeviceSet set = DeviceSet::fromEnvironment();
//   for (const auto& device : set.devices()) if (set.isBooted(device.udid)) ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator_bridge/device_record.h"

namespace tessaran::sim {

class DeviceSet {
 public:
  static constexpr std::string_view kEnvironmentVariable = "TESSARAN_SIM_DEVICE_SET";
  static constexpr const char* kJournal = "simctl-invocations.jsonl";
  static constexpr const char* kDeviceProcessName = "tessaran-sim-device";

  explicit DeviceSet(std::filesystem::path root) : root_(std::move(root)) {}
  // From the process environment (see above).
  static DeviceSet fromEnvironment();

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path folder(std::string_view udid) const { return root_ / std::string(udid); }
  std::filesystem::path file(std::string_view udid, const char* name) const { return folder(udid) / name; }
  std::filesystem::path journal() const { return root_ / kJournal; }

  // A UDID is 36 characters of hexadecimal digits and hyphens (8-4-4-4-12);
  // nothing else is ever used as a folder name.
  static bool isWellFormedUdid(std::string_view udid);
  // A new random upper-case UDID.
  static std::string makeUdid();

  // Every readable device, ordered by name, then UDID.
  std::vector<DeviceRecord> devices() const;
  std::optional<DeviceRecord> device(std::string_view udid) const;
  // Creates the folder (0700) when needed and replaces the record.
  void save(const DeviceRecord& record) const;
  void remove(std::string_view udid) const;

  // The pid of the device's running process, else nothing.
  std::optional<pid_t> runningProcess(std::string_view udid) const;
  bool isBooted(std::string_view udid) const { return runningProcess(udid).has_value(); }
  // "Booted" or "Shutdown", from the process, never from the stored text.
  std::string state(std::string_view udid) const { return isBooted(udid) ? "Booted" : "Shutdown"; }

 private:
  std::filesystem::path root_;
};

// An exclusive advisory lock on a file (created when missing), held for the
// object's life.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether the process runs and is a device process of that UDID (its command
// line names both), not a zombie and not some process that reused the pid.
bool isDeviceProcess(pid_t pid, std::string_view udid);

}  // namespace tessaran::sim
