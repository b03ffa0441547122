// host_environment_validator.h: finding the Xcode installation to use.
//
// Candidates, in order: the environment's DEVELOPER_DIR, the developer
// directory xcode-select reports, then every Xcode application found in
// /Applications, ~/Applications and by Spotlight (mdfind), newest version
// first. The first candidate that is a complete installation wins; each
// candidate tried is recorded with its outcome, so the start-up log can say
// why the earlier ones were passed over. Nothing is cached: every call probes
// the file system and runs both tools again (at most 5 s and 3 s), side by
// side on a helper thread that is joined before the call returns.
//
// The validator is a record of four probes so that tests can replace the file
// system and the tools; live() gives the probes of this machine, with every
// fixed system path moved under the tool root (tool_root.h).
// Synchronous and blocking: call it from a thread that may block (start-up,
// or a blocking executor), never from a strand.
//
//   auto resolution = HostEnvironmentValidator::live().resolveXcode(currentEnvironment());
//   if (resolution.info) useDeveloperDirectory(resolution.info->path);
//   HostXcodeInfo info = HostEnvironmentValidator::live().resolveDeveloperDirectory(environment);  // or throws
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host_core/host_environment_error.h"
#include "host_core/process_run_function.h"
#include "host_core/tool_root.h"
#include "models/host_descriptors.h"
#include "platform/property_list/property_list.h"

namespace tessaran {

// Files every usable developer directory holds, relative to it, in the order checked.
inline constexpr std::array<std::string_view, 3> requiredDeveloperFiles{
    "usr/bin/xcodebuild",
    "usr/bin/simctl",
    "Platforms/iPhoneSimulator.platform/Info.plist",
};

struct HostXcodeResolution {
  struct Success {
    std::string version;
    bool operator==(const Success&) const = default;
  };
  using Outcome = std::variant<Success, HostEnvironmentError>;

  struct Attempt {
    // The candidate exactly as validated.
    std::string developerDir;
    Outcome outcome;
    bool operator==(const Attempt&) const = default;
  };

  // The first valid candidate; absent when none was.
  std::optional<HostXcodeInfo> info;
  // One per candidate validated, in order; candidates after the valid one are not tried.
  std::vector<Attempt> attempts;

  // `info`; otherwise throws the first candidate's error, or xcodeNotFound
  // for the standard location when there was no candidate.
  HostXcodeInfo chosen() const;

  bool operator==(const HostXcodeResolution&) const = default;
};

struct HostEnvironmentValidator {
  using Environment = std::map<std::string, std::string>;

  // Whether a file or folder exists at the path (links followed).
  std::function<bool(const std::string& path)> fileExists;
  // The property list at the path when it is a dictionary, else nothing.
  std::function<std::optional<PropertyListDictionary>(const std::string& path)> readInfoPlist;
  // Application bundle paths, each once.
  std::function<std::vector<std::string>()> listApplications;
  // The developer directory selected on the system, trimmed; nothing when unknown.
  std::function<std::optional<std::string>()> xcodeSelectPath;

  struct LiveOptions {
    // "/Applications", the home folder's "Applications", xcode-select and mdfind are looked up under it.
    ToolRoot toolRoot = ToolRoot::process();
    ProcessRunFunction runProcess = tessaran::runProcess;
    // The user's home folder; by default $HOME, else the password database's entry.
    std::optional<std::string> homeFolder;
  };
  static HostEnvironmentValidator live(LiveOptions options);
  static HostEnvironmentValidator live() { return live(LiveOptions{}); }

  // Builds the whole candidate list (both tools run even when DEVELOPER_DIR is
  // valid), then validates in order up to the first valid candidate. Never fails.
  HostXcodeResolution resolveXcode(const Environment& environment) const;
  // The first valid candidate's info; otherwise throws the first candidate's
  // error, or xcodeNotFound for the standard location when there was no candidate.
  HostXcodeInfo resolveDeveloperDirectory(const Environment& environment) const;

  // The Xcode developer directories among listApplications(), newest version first.
  std::vector<std::string> discoveredDeveloperDirectories() const;
  // One candidate: its info, or the error that rules it out.
  std::variant<HostXcodeInfo, HostEnvironmentError> validate(const std::string& developerDir) const;
};

// "16.2" gives {16, 2}; empty pieces are dropped and a piece that is not a
// decimal integer counts as 0 ("16.0-beta" gives {16, 0}).
std::vector<std::int64_t> xcodeVersionComponents(std::string_view version);

}  // namespace tessaran
