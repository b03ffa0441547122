/*
 * Keeps at most one Xcode resolution in a process-wide slot: remembering overwrites what is there,
 * and taking moves it out and empties the slot under one lock, so two takers cannot both receive
 * it.
 */
#include "host_app/launch_xcode.h"

#include <mutex>
#include <utility>

namespace tessaran {
namespace {

std::mutex& launchXcodeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<HostXcodeResolution>& launchXcode() {
  static std::optional<HostXcodeResolution> resolution;
  return resolution;
}

}  // namespace

void rememberLaunchXcode(HostXcodeResolution resolution) {
  std::lock_guard lock(launchXcodeMutex());
  launchXcode() = std::move(resolution);
}

std::optional<HostXcodeResolution> takeLaunchXcode() {
  std::lock_guard lock(launchXcodeMutex());
  return std::exchange(launchXcode(), std::nullopt);
}

}  // namespace tessaran
