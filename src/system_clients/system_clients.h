// system_clients.h: the system services an application reaches through
// clients, records of operations with a live, a preview and a test value
// (looked up by key in ClientDependencies).
//
// The operations are plain blocking calls: each is short (a file written, a
// display asked for a pixel); callers that must not block run them on a
// thread that may. The live values of hostPermissions, loginItem and appReset
// belong to the host application, which installs them at start-up
// (installHostSystemClients, below the client library, so the headless host
// links no client code); the client's own live values of appReset and
// hostInventory only throw CoreError.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/raw_enum.h"
#include "base/typed_error.h"
#include "system_clients/core_error.h"

namespace tessaran {

enum class HostPermissionStatus { allowed, notAllowed, unavailable };
enum class HostSystemSettingsPane { screenRecording, loginItems, network };
enum class LoginItemStatus { enabled, disabled, requiresApproval, notFound, unsupported };
enum class BuildEnvironment { debug, testFlight, appStore };

template <>
struct RawEnumTable<HostPermissionStatus> {
  static constexpr std::array entries{
      RawCase{HostPermissionStatus::allowed, "allowed"},
      RawCase{HostPermissionStatus::notAllowed, "notAllowed"},
      RawCase{HostPermissionStatus::unavailable, "unavailable"},
  };
};
template <>
struct RawEnumTable<BuildEnvironment> {
  static constexpr std::array entries{
      RawCase{BuildEnvironment::debug, "debug"},
      RawCase{BuildEnvironment::testFlight, "testFlight"},
      RawCase{BuildEnvironment::appStore, "appStore"},
  };
};

struct HostPermissionsClient {
  std::function<HostPermissionStatus()> screenRecordingStatus;
  std::function<HostPermissionStatus()> requestScreenRecording;
  std::function<HostPermissionStatus()> verifyScreenRecording;
  // True when a settings page was opened.
  std::function<bool(HostSystemSettingsPane)> openSystemSettings;

  // Everything allowed, settings always opened: no dialog in previews and tests.
  static HostPermissionsClient preview();
};

struct LoginItemClient {
  std::function<LoginItemStatus()> status;
  // Throws when the login item cannot be changed; the status afterwards.
  std::function<LoginItemStatus(bool)> setEnabled;

  // Status enabled; setEnabled(b) answers enabled or disabled.
  static LoginItemClient preview();
};

struct BuildEnvironmentClient {
  std::function<BuildEnvironment()> current;

  static BuildEnvironmentClient preview() {
    return {[] { return BuildEnvironment::debug; }};
  }
  static BuildEnvironmentClient test() {
    return {[] { return BuildEnvironment::appStore; }};
  }
};

struct FeatureFlags {
  bool isNewUIEnabled = true;
  bool operator==(const FeatureFlags&) const = default;
};

struct FeatureFlagService {
  std::function<FeatureFlags()> flags;
  static FeatureFlagService live() {
    return {[] { return FeatureFlags{}; }};
  }
};

// Returns the factory reset of this application to its first run; throws
// when it is aborted. On success the application is already terminating.
struct AppResetService {
  std::function<void()> reset;

  static constexpr std::string_view kCompletedNotification = "tessaran.app-reset.completed";

  // Throws CoreError "AppResetService.liveValue (host)": the host installs its own.
  static AppResetService unimplemented();
  // Does nothing.
  static AppResetService preview();
};

// The build channel of this build (a build setting; never debug).
BuildEnvironment liveBuildEnvironment();

// The host application's own live values of the system clients it provides.
struct HostSystemClients {
  HostPermissionsClient hostPermissions;
  LoginItemClient loginItem;
  AppResetService appReset;
};

// Replaces them for the rest of the process (main, before any lookup; a
// later call replaces the earlier installation, nullopt removes it). Every
// later ClientDependencies::live() carries them.
void installHostSystemClients(std::optional<HostSystemClients> clients);
std::optional<HostSystemClients> installedHostSystemClients();

}  // namespace tessaran
