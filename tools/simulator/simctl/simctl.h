// simctl.h: the stand-in simctl's commands, shared by its source files.
//
// Each command takes the arguments after its verb and writes to out/err the
// texts the real tool writes. A failure throws SimctlFailure with the exit
// status and the message for standard error; main() prints it. No argument
// ever reaches a shell.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"
#include "simulator_bridge/device_set.h"

namespace tessaran::simctl {

struct SimctlFailure : std::runtime_error {
  SimctlFailure(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// Exit statuses, as the real tool uses them.
inline constexpr int kUsageStatus = 64;            // unknown verb, missing or malformed argument
inline constexpr int kInvalidDeviceStatus = 148;   // "Invalid device: ..."
inline constexpr int kSimErrorStatus = 149;        // CoreSimulator refused in the current state

using Arguments = std::span<const std::string>;

struct Context {
  sim::DeviceSet set;
  std::ostream& out;
  std::ostream& err;
  // The folder of the running simctl binary (Developer/usr/bin).
  std::string toolFolder;
};

[[noreturn]] void usage(const std::string& message);
// The CoreSimulator form of a refusal, e.g. "Unable to shutdown device in current state: Shutdown".
[[noreturn]] void simError(const std::string& message, int code = 405);

// The device an argument names: a UDID of the set, or "booted" (the first booted device).
sim::DeviceRecord resolveDevice(const Context& context, const std::string& argument);
// The same, and refuses unless it is booted.
sim::DeviceRecord resolveBootedDevice(const Context& context, const std::string& argument, const std::string& action);

const std::string& requireArgument(Arguments arguments, std::size_t index, const char* name, const char* verb);
std::int64_t parseInteger(const std::string& text, const char* name);
double parseNumber(const std::string& text, const char* name);

// Changes a device's record under its lock.
template <class Change>
void updateDevice(const Context& context, const std::string& udid, Change&& change) {
  sim::FileLock lock(context.set.file(udid, sim::DeviceFiles::kLock));
  auto record = context.set.device(udid);
  if (!record) throw SimctlFailure(kInvalidDeviceStatus, "Invalid device: " + udid);
  change(*record);
  context.set.save(*record);
}

int list(const Context& context, Arguments arguments);
int create(const Context& context, Arguments arguments);
int deleteDevices(const Context& context, Arguments arguments);
int boot(const Context& context, Arguments arguments);
int shutdown(const Context& context, Arguments arguments);
int erase(const Context& context, Arguments arguments);
int io(const Context& context, Arguments arguments);
int ui(const Context& context, Arguments arguments);
int push(const Context& context, Arguments arguments);
int openurl(const Context& context, Arguments arguments);
int location(const Context& context, Arguments arguments);
int statusBar(const Context& context, Arguments arguments);
int privacy(const Context& context, Arguments arguments);
int install(const Context& context, Arguments arguments);
int uninstall(const Context& context, Arguments arguments);
int launch(const Context& context, Arguments arguments);
int terminate(const Context& context, Arguments arguments);
int listapps(const Context& context, Arguments arguments);
int spawn(const Context& context, Arguments arguments);

// Hands one input or control request to the device's process and waits until
// it has been applied (hid_protocol.h). Until a device process answers on
// its socket, the request is only journaled and succeeds.
void deliverToDevice(const Context& context, const sim::DeviceRecord& device, const json::Json& request);

// The device's current frame as PNG bytes.
std::string screenshotPng(const Context& context, const sim::DeviceRecord& device);

}  // namespace tessaran::simctl
