/*
 * Turns bad input and failed operations into SimctlFailure exceptions, and raw arguments into
 * devices and numbers. usage and simError throw, so code after a failed check is not reached and
 * callers need no return there. The resolvers look devices up in context.set, and the booted
 * variant adds a check that the device is running.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "simctl/simctl.h"

namespace tessaran::simctl {

void usage(const std::string& message) { throw SimctlFailure(kUsageStatus, message); }

void simError(const std::string& message, int code) {
  throw SimctlFailure(kSimErrorStatus, "An error was encountered processing the command (domain=com.apple.CoreSimulator.SimError, code=" +
                                           std::to_string(code) + "):\n" + message);
}

sim::DeviceRecord resolveDevice(const Context& context, const std::string& argument) {
  if (argument == "booted") {
    // The first booted device in the set's order wins when several are running.
    for (auto& device : context.set.devices()) {
      if (context.set.isBooted(device.udid)) return device;
    }
    simError("No devices are booted.", 405);
  }
  auto device = context.set.device(argument);
  if (!device) throw SimctlFailure(kInvalidDeviceStatus, "Invalid device: " + argument);
  return *device;
}

sim::DeviceRecord resolveBootedDevice(const Context& context, const std::string& argument, const std::string& action) {
  auto device = resolveDevice(context, argument);
  if (!context.set.isBooted(device.udid)) simError("Unable to " + action + " in current state: Shutdown");
  return device;
}

const std::string& requireArgument(Arguments arguments, std::size_t index, const char* name, const char* verb) {
  if (index >= arguments.size()) usage(std::string("simctl ") + verb + ": missing argument <" + name + ">");
  // Refers into the caller's argument storage, so it is valid only as long as that storage.
  return arguments[index];
}

std::int64_t parseInteger(const std::string& text, const char* name) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // strtoll skips leading spaces and stops at the first bad character, so " 5" and "5px" are
  // refused here; ERANGE catches overflow.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || std::isspace(static_cast<unsigned char>(text[0]))) {
    usage(std::string("Invalid ") + name + ": \"" + text + "\" is not an integer");
  }
  return value;
}

double parseNumber(const std::string& text, const char* name) {
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // isfinite refuses "nan", "inf" and overflow such as "1e999".
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || std::isspace(static_cast<unsigned char>(text[0]))) {
    usage(std::string("Invalid ") + name + ": \"" + text + "\" is not a number");
  }
  return value;
}

}  // namespace tessaran::simctl
