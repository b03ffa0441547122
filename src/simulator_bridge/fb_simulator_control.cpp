/*
 * Turns device records into simulator objects, and hands out the control object only once the
 * frameworks are loaded. The control object wraps one device set, and each lookup in that set
 * builds new FBSimulator objects around the record it finds. Two lookups of one device therefore
 * give separate objects. Their record fields stay as they were at lookup, while the state is asked
 * of the set again.
 */
#include "simulator_bridge/fb_simulator_control.h"

#include <future>

#include "models/simctl_device_list.h"
#include "simulator_bridge/fb_framebuffer.h"

namespace tessaran::sim {

unsigned FBSimulator::state() const {
  return static_cast<unsigned>(set_.isBooted(record_.udid) ? FBiOSTargetState::booted : FBiOSTargetState::shutdown);
}

// An identifier that yields no version gives an empty versionString, not an error.
FBOSVersion FBSimulator::osVersion() const {
  return {SimctlRuntime::displayName(record_.runtimeIdentifier), SimctlRuntime::version(record_.runtimeIdentifier).value_or("")};
}

// A zero in either dimension counts as an unknown screen, so callers never receive an empty size.
std::optional<FBSimulatorScreenInfo> FBSimulator::screenInfo() const {
  if (record_.screen.widthPixels == 0 || record_.screen.heightPixels == 0) return std::nullopt;
  return FBSimulatorScreenInfo{record_.screen.widthPixels, record_.screen.heightPixels, static_cast<float>(record_.screen.scale)};
}

// The framebuffer is opened in the lambda's capture, so during this call and not in block(). That
// is why the catch here sees an FBControlCoreError and can return it as a failed future; the
// deferred lambda only hands over the finished pointer.
FBFuture<std::shared_ptr<FBFramebuffer>> FBSimulator::connectToFramebuffer() const {
  try {
    return FBFuture<std::shared_ptr<FBFramebuffer>>(
        std::async(std::launch::deferred, [framebuffer = FBFramebuffer::mainScreenSurfaceForSimulator(*this, nullptr)] {
          return framebuffer;
        }).share());
  } catch (const FBControlCoreError& error) {
    return FBFuture<std::shared_ptr<FBFramebuffer>>::failed(error.what());
  }
}

std::vector<std::shared_ptr<FBSimulator>> FBSimulatorSet::allSimulators() const {
  std::vector<std::shared_ptr<FBSimulator>> simulators;
  for (auto& record : set_.devices()) simulators.push_back(std::make_shared<FBSimulator>(set_, std::move(record)));
  return simulators;
}

std::shared_ptr<FBSimulator> FBSimulatorSet::simulatorWithUDID(const std::string& udid) const {
  auto record = set_.device(udid);
  if (!record) return nullptr;
  return std::make_shared<FBSimulator>(set_, std::move(*record));
}

FBSimulatorControlConfiguration FBSimulatorControlConfiguration::configurationWithDeviceSetPath(
    std::optional<std::string> path, std::shared_ptr<FBControlCoreLogger> logger, std::nullptr_t) {
  return {std::move(path), std::move(logger)};
}

std::shared_ptr<FBSimulatorControl> FBSimulatorControl::withConfiguration(const FBSimulatorControlConfiguration& configuration) {
  if (!FBSimulatorControlFrameworkLoader::xcodeFrameworks().hasLoadedFrameworks()) {
    throw FBControlCoreError("The simulator frameworks are not loaded");
  }
  DeviceSet set = configuration.deviceSetPath ? DeviceSet(*configuration.deviceSetPath) : DeviceSet::fromEnvironment();
  return std::shared_ptr<FBSimulatorControl>(new FBSimulatorControl(std::make_shared<FBSimulatorSet>(std::move(set))));
}

}  // namespace tessaran::sim
