// create, delete, boot, shutdown and erase.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/process/child_process.h"
#include "simctl/simctl.h"

namespace tessaran::simctl {
namespace {

using namespace std::chrono_literals;

// How long boot waits for the set to report the new process as running.
constexpr auto kBootTimeout = 15s;
constexpr auto kShutdownGrace = 10s;

// Returns the last bytes of a file, or all of it when it is shorter: 2500 bytes with a limit of
// 2000 yields the final 2000. A file that cannot be opened gives an empty string.
std::string tail(const std::filesystem::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Polls every 5 ms and returns false if the process is still there at the limit. The pid is
// checked together with the udid, and at least once even for a zero limit.
bool waitUntilGone(pid_t pid, const std::string& udid, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (sim::isDeviceProcess(pid, udid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Clears files that belong to a running device. Failures land in error and are ignored, so it can
// be called when some of them do not exist.
void removeRuntimeFiles(const Context& context, const std::string& udid) {
  std::error_code error;
  for (const char* name : {sim::DeviceFiles::kPid, sim::DeviceFiles::kHidSocket, sim::DeviceFiles::kWindow}) {
    std::filesystem::remove(context.set.file(udid, name), error);
  }
}

// Asks with SIGTERM, waits up to 10 s, then forces with SIGKILL and waits up to 2 s more. The
// runtime files go after the waits, since a killed process cannot remove its own.
void shutdownOne(const Context& context, const sim::DeviceRecord& device) {
  auto pid = context.set.runningProcess(device.udid);
  if (!pid) simError("Unable to shutdown device in current state: Shutdown");
  ::kill(*pid, SIGTERM);
  if (!waitUntilGone(*pid, device.udid, kShutdownGrace)) {
    ::kill(*pid, SIGKILL);
    waitUntilGone(*pid, device.udid, 2s);
  }
  removeRuntimeFiles(context, device.udid);
  updateDevice(context, device.udid, [](sim::DeviceRecord& record) { record.state = "Shutdown"; });
}

// Resets a device in place: the record keeps its udid, name and type, while settings return to
// their defaults and the events, system log, framebuffer and data folder are removed. A booted
// device is refused before anything changes.
void eraseOne(const Context& context, const sim::DeviceRecord& device) {
  if (context.set.isBooted(device.udid)) simError("Unable to erase contents and settings in current state: Booted");
  updateDevice(context, device.udid, [](sim::DeviceRecord& record) { record.settings = sim::DeviceSettings{}; });
  std::error_code error;
  for (const char* name : {sim::DeviceFiles::kEvents, sim::DeviceFiles::kSystemLog, sim::DeviceFiles::kFramebuffer}) {
    std::filesystem::remove(context.set.file(device.udid, name), error);
  }
  std::filesystem::remove_all(context.set.folder(device.udid) / "data", error);
}

}  // namespace

int create(const Context& context, Arguments arguments) {
  const auto& name = requireArgument(arguments, 0, "name", "create");
  const auto& typeName = requireArgument(arguments, 1, "device type id", "create");
  const auto* type = sim::findDeviceType(typeName);
  if (type == nullptr) throw SimctlFailure(kInvalidDeviceStatus, "Invalid device type: " + typeName);
  // The first installed runtime is the default, so the list must not be empty.
  std::string runtime = sim::installedRuntimes().front();
  if (arguments.size() >= 3) {
    runtime = arguments[2];
    const auto& installed = sim::installedRuntimes();
    if (std::find(installed.begin(), installed.end(), runtime) == installed.end()) {
      throw SimctlFailure(kInvalidDeviceStatus, "Invalid runtime: " + runtime);
    }
  }
  if (arguments.size() > 3) usage("simctl create: too many arguments");
  if (name.empty()) usage("simctl create: the name must not be empty");
  sim::DeviceRecord record{.udid = sim::DeviceSet::makeUdid(),
                           .name = name,
                           .deviceTypeIdentifier = type->identifier,
                           .runtimeIdentifier = runtime,
                           .screen = type->screen};
  // Reached after all the argument checks, so a refused command stores no device.
  context.set.save(record);
  context.out << record.udid << "\n";
  return 0;
}

int deleteDevices(const Context& context, Arguments arguments) {
  requireArgument(arguments, 0, "device", "delete");
  // Targets are gathered before the first removal, so an unknown device throws while nothing is
  // deleted yet.
  std::vector<sim::DeviceRecord> targets;
  for (const auto& argument : arguments) {
    if (argument == "all" || argument == "unavailable") {
      for (auto& device : context.set.devices()) {
        if (argument == "all" || !device.isAvailable) targets.push_back(device);
      }
    } else {
      targets.push_back(resolveDevice(context, argument));
    }
  }
  for (const auto& device : targets) {
    if (context.set.isBooted(device.udid)) simError("Unable to delete a device in the current state: Booted");
    context.set.remove(device.udid);
  }
  return 0;
}

int boot(const Context& context, Arguments arguments) {
  auto device = resolveDevice(context, requireArgument(arguments, 0, "device", "boot"));
  if (context.set.isBooted(device.udid)) simError("Unable to boot device in current state: Booted");
  if (!device.isAvailable) {
    simError("Unable to boot device because it is unavailable: " + device.availabilityError.value_or("unavailable"), 403);
  }
  // Files left by an earlier run go before the spawn, so the wait below does not start from an old
  // pid file.
  removeRuntimeFiles(context, device.udid);
  auto folder = context.set.folder(device.udid);
  ChildProcess child = ChildProcess::spawn({
      .executablePath = context.toolFolder + "/../libexec/" + sim::DeviceSet::kDeviceProcessName,
      .arguments = {"--device-folder", folder.string()},
      .outputFile = (folder / sim::DeviceFiles::kProcessLog).string(),
      .newSession = true,
  });
  // The device writes its pid file once its socket and framebuffer are ready.
  auto deadline = std::chrono::steady_clock::now() + kBootTimeout;
  // Ready means that the set reports this very child as the running process; no process, or
  // another pid, keeps the loop going. An exited child or the 15 s deadline ends it, and the error
  // then carries the last 2000 bytes of the process log.
  while (context.set.runningProcess(device.udid) != child.pid()) {
    if (child.tryReap() || std::chrono::steady_clock::now() >= deadline) {
      child.signal(SIGKILL);
      child.waitForExit();
      simError("Unable to boot device: the device process ended.\n" + tail(folder / sim::DeviceFiles::kProcessLog, 2000), 60);
    }
    std::this_thread::sleep_for(5ms);
  }
  // The device outlives this simctl; init adopts it.
  child.release();
  // Recorded only once the process is up, so a failed boot does not mark the device as Booted.
  updateDevice(context, device.udid, [](sim::DeviceRecord& record) { record.state = "Booted"; });
  return 0;
}

int shutdown(const Context& context, Arguments arguments) {
  const auto& target = requireArgument(arguments, 0, "device", "shutdown");
  if (target == "all") {
    // Devices already down are passed over, so "all" succeeds with nothing running, while naming a
    // single stopped device makes shutdownOne throw.
    for (const auto& device : context.set.devices()) {
      if (context.set.isBooted(device.udid)) shutdownOne(context, device);
    }
    return 0;
  }
  shutdownOne(context, resolveDevice(context, target));
  return 0;
}

int erase(const Context& context, Arguments arguments) {
  const auto& target = requireArgument(arguments, 0, "device", "erase");
  if (target == "all") {
    // Booted devices are not passed over here: eraseOne throws at the first one and the loop ends
    // there.
    for (const auto& device : context.set.devices()) eraseOne(context, device);
    return 0;
  }
  eraseOne(context, resolveDevice(context, target));
  return 0;
}

}  // namespace tessaran::simctl
