// fb_simulator_control.h: FBSimulatorControl on the stand-in: the control
// object, its simulator set and the simulators in it.
//
// A simulator's fields are read from its device record; its state is read
// afresh on every call (booted only while its device process runs). Fails
// with FBControlCoreError (fb_future.h). Every object may be used from any thread.
//
//   auto control = FBSimulatorControl::withConfiguration(
//       FBSimulatorControlConfiguration::configurationWithDeviceSetPath(std::nullopt, logger, nullptr));
//   for (const auto& simulator : control->set()->allSimulators()) simulator->state();
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator_bridge/device_set.h"
#include "simulator_bridge/fb_control_core.h"
#include "simulator_bridge/fb_future.h"

namespace tessaran::sim {

class FBFramebuffer;

struct FBOSVersion {
  std::string name;           // "iOS 18.2"
  std::string versionString;  // "18.2"
};

struct FBSimulatorScreenInfo {
  std::uint64_t widthPixels = 0;
  std::uint64_t heightPixels = 0;
  float scale = 1;
};

// The frameworks' state numbers; other values are other states.
enum class FBiOSTargetState : unsigned { creating = 0, shutdown = 1, booting = 2, booted = 3, shuttingDown = 4 };

class FBSimulator {
 public:
  FBSimulator(DeviceSet set, DeviceRecord record) : set_(std::move(set)), record_(std::move(record)) {}
  const std::string& udid() const { return record_.udid; }
  const std::string& name() const { return record_.name; }
  // Read afresh on each call: booted only while the device process runs.
  unsigned state() const;
  FBOSVersion osVersion() const;
  std::optional<FBSimulatorScreenInfo> screenInfo() const;
  // The device's framebuffer, once it is booted.
  FBFuture<std::shared_ptr<FBFramebuffer>> connectToFramebuffer() const;

  const DeviceSet& deviceSet() const { return set_; }
  std::filesystem::path file(const char* name) const { return set_.file(record_.udid, name); }

 private:
  DeviceSet set_;
  DeviceRecord record_;
};

class FBSimulatorSet {
 public:
  explicit FBSimulatorSet(DeviceSet set) : set_(std::move(set)) {}
  // Every simulator of the set, in the set's order (by name).
  std::vector<std::shared_ptr<FBSimulator>> allSimulators() const;
  std::shared_ptr<FBSimulator> simulatorWithUDID(const std::string& udid) const;

 private:
  DeviceSet set_;
};

struct FBSimulatorControlConfiguration {
  std::optional<std::string> deviceSetPath;  // absent: the user's default set
  std::shared_ptr<FBControlCoreLogger> logger;

  static FBSimulatorControlConfiguration configurationWithDeviceSetPath(std::optional<std::string> path,
                                                                         std::shared_ptr<FBControlCoreLogger> logger,
                                                                         std::nullptr_t reporter);
};

class FBSimulatorControl {
 public:
  // Fails with FBControlCoreError while the frameworks are not loaded.
  static std::shared_ptr<FBSimulatorControl> withConfiguration(const FBSimulatorControlConfiguration& configuration);
  std::shared_ptr<FBSimulatorSet> set() const { return set_; }

 private:
  explicit FBSimulatorControl(std::shared_ptr<FBSimulatorSet> set) : set_(std::move(set)) {}
  std::shared_ptr<FBSimulatorSet> set_;
};

}  // namespace tessaran::sim
