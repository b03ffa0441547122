// fb_control_core.h: FBControlCore on the stand-in: loggers, the global
// configuration, the developer directory and the frameworks' loader.
//
// The developer directory always travels as a value: nothing here writes the
// process environment. Loading succeeds exactly when the developer directory
// holds the stand-in's marker file, and stays done for the process's life.
// Every object may be used from any thread.
//
//   std::string error;
//   FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(developerDir, &error);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaran::sim {

class FBControlCoreLogger {
 public:
  FBControlCoreLogger(bool writeToStderr, bool debugLogging) : writeToStderr_(writeToStderr), debugLogging_(debugLogging) {}
  void log(const std::string& message) const;
  bool debugLogging() const { return debugLogging_; }

 private:
  bool writeToStderr_;
  bool debugLogging_;
};

struct FBControlCoreLoggerFactory {
  static std::shared_ptr<FBControlCoreLogger> systemLoggerWritingToStderr(bool writeToStderr, bool debugLogging);
};

struct FBControlCoreGlobalConfiguration {
  static void setDefaultLogger(std::shared_ptr<FBControlCoreLogger> logger);
  static std::shared_ptr<FBControlCoreLogger> defaultLogger();
};

struct FBXcodeConfiguration {
  // The developer directory the frameworks would use: the given one; nothing
  // when absent, empty or not an existing folder. The process environment is
  // not consulted: the host hands the directory it resolved to whoever needs it.
  static std::optional<std::string> getDeveloperDirectoryIfExists(std::optional<std::string> developerDir = std::nullopt);
};

// Loads the stand-in's "private frameworks": present exactly when the
// developer directory holds the stand-in's marker file.
class FBSimulatorControlFrameworkLoader {
 public:
  static constexpr const char* kMarker = "Library/Tessaran/StandInSimulator.json";

  static FBSimulatorControlFrameworkLoader& xcodeFrameworks();
  bool hasLoadedFrameworks() const;
  // true when loaded (now or before); otherwise false with the reason in `error`.
  bool loadPrivateFrameworks(const std::optional<std::string>& developerDir, std::string* error,
                             const std::shared_ptr<FBControlCoreLogger>& logger = nullptr);

 private:
  FBSimulatorControlFrameworkLoader() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> loadedFrom_;
};

}  // namespace tessaran::sim
