/*
 * Passes log lines to the output that was set, keeps the process-wide default logger, and marks
 * the simulator frameworks as loaded once a marker file is found. The output and the default
 * logger share one mutex and are handed out as shared_ptr copies, so replacing one does not
 * destroy it under a thread still using it. The loader has its own mutex and logs while holding
 * it, so the order is loader first, then global.
 */
#include "simulator_bridge/fb_control_core.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "simulator_bridge/framework_log.h"

namespace tessaran::sim {
namespace {

// Statics inside functions are built at first use, so these also work when called during another
// file's static initialisation.
std::mutex& globalMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<FBControlCoreLogger>& defaultLoggerSlot() {
  static std::shared_ptr<FBControlCoreLogger> logger;
  return logger;
}
std::shared_ptr<FrameworkLogOutput>& logOutputSlot() {
  static std::shared_ptr<FrameworkLogOutput> output;
  return output;
}

}  // namespace

void setFrameworkLogOutput(std::shared_ptr<FrameworkLogOutput> output) {
  std::lock_guard lock(globalMutex());
  logOutputSlot() = std::move(output);
}

std::shared_ptr<FrameworkLogOutput> frameworkLogOutput() {
  std::lock_guard lock(globalMutex());
  return logOutputSlot();
}

void frameworkLog(FrameworkLogLevel level, std::string_view message) noexcept {
  // The global mutex is free again before write() runs, so a slow output does not hold up threads
  // that fetch the logger. With no output set the line is dropped.
  if (auto output = frameworkLogOutput()) output->write(level, message);
}

void FBControlCoreLogger::log(const std::string& message) const {
  // The frameworks' system logger writes to the system log: the host's, through its output.
  frameworkLog(debugLogging_ ? FrameworkLogLevel::debug : FrameworkLogLevel::info, message);
  if (writeToStderr_) std::cerr << message << "\n";
}

std::shared_ptr<FBControlCoreLogger> FBControlCoreLoggerFactory::systemLoggerWritingToStderr(bool writeToStderr, bool debugLogging) {
  return std::make_shared<FBControlCoreLogger>(writeToStderr, debugLogging);
}

void FBControlCoreGlobalConfiguration::setDefaultLogger(std::shared_ptr<FBControlCoreLogger> logger) {
  std::lock_guard lock(globalMutex());
  defaultLoggerSlot() = std::move(logger);
}

std::shared_ptr<FBControlCoreLogger> FBControlCoreGlobalConfiguration::defaultLogger() {
  std::lock_guard lock(globalMutex());
  return defaultLoggerSlot();
}

std::optional<std::string> FBXcodeConfiguration::getDeveloperDirectoryIfExists(std::optional<std::string> developerDir) {
  if (!developerDir || developerDir->empty()) return std::nullopt;
  std::error_code error;
  // The error code turns a path that cannot be examined into "no directory" instead of an
  // exception.
  if (!std::filesystem::is_directory(*developerDir, error)) return std::nullopt;
  return developerDir;
}

FBSimulatorControlFrameworkLoader& FBSimulatorControlFrameworkLoader::xcodeFrameworks() {
  static FBSimulatorControlFrameworkLoader loader;
  return loader;
}

bool FBSimulatorControlFrameworkLoader::hasLoadedFrameworks() const {
  std::lock_guard lock(mutex_);
  return loadedFrom_.has_value();
}

bool FBSimulatorControlFrameworkLoader::loadPrivateFrameworks(const std::optional<std::string>& developerDir, std::string* error,
                                                              const std::shared_ptr<FBControlCoreLogger>& logger) {
  std::lock_guard lock(mutex_);
  // After the first success the directory argument is no longer looked at, even if it differs or
  // is absent. A failure leaves loadedFrom_ empty, so a later call tries again.
  if (loadedFrom_) return true;
  auto directory = FBXcodeConfiguration::getDeveloperDirectoryIfExists(developerDir);
  if (!directory) {
    if (error) *error = "No Xcode developer directory to load the simulator frameworks from";
    return false;
  }
  auto marker = std::filesystem::path(*directory) / kMarker;
  std::error_code fileError;
  if (!std::filesystem::is_regular_file(marker, fileError)) {
    std::string reason = "The simulator frameworks were not found in " + *directory + " (missing " + kMarker + ")";
    // Logged before the text is moved into error, which leaves reason unspecified.
    if (logger) logger->log(reason);
    if (error) *error = std::move(reason);
    return false;
  }
  if (logger) logger->log("Loaded the stand-in simulator frameworks from " + *directory);
  loadedFrom_ = *directory;
  return true;
}

}  // namespace tessaran::sim
