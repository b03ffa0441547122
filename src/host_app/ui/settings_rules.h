// settings_rules.h: the settings window's rules as plain functions of plain
// values, so the panes' texts, enabled flags and state changes are decided
// (and tested) without a display. The view models (settings_view_models.h)
// only hold state and call these.
//
//   settingsSectionFromStored("iceServers")           // SettingsSection::network
//   startupCaption(state)                              // "Login item is currently disabled in System Settings."
//   iceSaveStatusText(SaveStatus::success(2))          // "Saved. 2 ICE servers configured. Restart ..."
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/raw_enum.h"
#include "host_app/host_ice_preferences_store.h"
#include "models/session_messages.h"
#include "system_clients/system_clients.h"

namespace tessaran {

// ---- Settings window -------------------------------------------------------

enum class SettingsSection { general, permissions, network, developer };

template <>
struct RawEnumTable<SettingsSection> {
  static constexpr std::array entries{
      RawCase{SettingsSection::general, "general"},
      RawCase{SettingsSection::permissions, "permissions"},
      RawCase{SettingsSection::network, "network"},
      RawCase{SettingsSection::developer, "developer"},
  };
};

inline constexpr std::string_view kSettingsSelectionKey = "tessaran.host.settings.selection";

std::string_view settingsSectionTitle(SettingsSection section);
std::string_view settingsSectionSymbol(SettingsSection section);
// A case's raw value, or an older value ("startup", "appearance": general;
// "iceServers": network); anything else is general. Exact, case-sensitive.
SettingsSection settingsSectionFromStored(std::string_view stored);
// Every section in tab order; developer only off the appStore channel.
std::vector<SettingsSection> visibleSettingsSections(BuildEnvironment channel);

// The window's own state, $XDG_STATE_HOME/Tessaran/window-state.json (else
// ~/.local/state): a flat JSON object of texts. A missing or unreadable file
// reads as empty; writes are atomic and private.
std::filesystem::path settingsWindowStatePath();
std::optional<std::string> readWindowState(const std::filesystem::path& file, std::string_view key);
void writeWindowState(const std::filesystem::path& file, std::string_view key, const std::string& value);

// ---- General pane ----------------------------------------------------------

struct HostStartupState {
  enum class Phase { loading, ready, failed };
  Phase phase = Phase::loading;
  bool desired = false;
  LoginItemStatus status = LoginItemStatus::disabled;
  std::optional<std::string> message;

  static HostStartupState ready(bool desired, LoginItemStatus status, std::optional<std::string> message = {}) {
    return {Phase::ready, desired, status, std::move(message)};
  }
  static HostStartupState failed(bool desired, LoginItemStatus status, std::string message) {
    return {Phase::failed, desired, status, std::move(message)};
  }
  bool operator==(const HostStartupState&) const = default;
};

// The caption under "Launch at Login" (none: nothing shown).
std::optional<std::string> startupCaption(const HostStartupState& state);
// An error text as shown and logged: controls made "?", trimmed, "unknown
// error" when nothing is left, over 240 characters cut with "...".
std::string startupFailureMessage(std::string_view errorText);

std::string_view visibilityFooter(std::string_view modeRawValue);

// ---- ICE servers section ---------------------------------------------------

struct ICESaveStatus {
  enum class Kind { info, error, success, idle };
  Kind kind = Kind::idle;
  std::string text;
  std::int64_t serverCount = 0;

  static ICESaveStatus info(std::string text) { return {Kind::info, std::move(text), 0}; }
  static ICESaveStatus error(std::string text) { return {Kind::error, std::move(text), 0}; }
  static ICESaveStatus success(std::int64_t count) { return {Kind::success, {}, count}; }
  static ICESaveStatus idle() { return {}; }
  bool operator==(const ICESaveStatus&) const = default;
};

std::string iceSaveStatusText(const ICESaveStatus& status);
std::string_view iceSaveStatusSymbol(const ICESaveStatus& status);
// "secondaryForeground", "danger", "success" or "" (idle): a colour role of AppTokens.
std::string_view iceSaveStatusRole(const ICESaveStatus& status);

// The number a Save reports: what the store now holds, not the form's rows.
std::int64_t savedServerCount(const HostICEConfiguration& stored);

// One field of a custom row edited; the others stay (all URLs included).
enum class ICEServerField { url, username, credential };
SessionICEServer editedICEServer(const SessionICEServer& server, ICEServerField field, const std::string& text);

bool testAndSaveEnabled(const HostICEConfiguration& configuration, bool isTesting);
bool customSaveEnabled(const std::vector<SessionICEServer>& servers);

inline constexpr std::int64_t kMinimumTTLSeconds = 60;
inline constexpr std::int64_t kMaximumTTLSeconds = 86400;
inline constexpr std::int64_t kTTLStep = 300;
std::int64_t steppedTTL(std::int64_t current, int steps);

// ---- Network pane ----------------------------------------------------------

std::string publicPortLabel(std::uint16_t port);

// ---- Permissions pane ------------------------------------------------------

struct PermissionsState {
  bool loading = true;
  HostPermissionStatus screenRecording = HostPermissionStatus::unavailable;
  std::optional<std::string> message;
  bool operator==(const PermissionsState&) const = default;
};

// The verification's answer, else the polled one, else the client's now.
HostPermissionStatus effectiveScreenRecordingStatus(const std::optional<HostPermissionStatus>& verified,
                                                    const PermissionsState& state, HostPermissionStatus synchronous);

struct PermissionPresentation {
  std::string badge;
  std::string tone;  // BadgeTone: "positive", "danger", "neutral"
  bool showsRepairButtons = false;  // "Quit & Reopen" and the secondary "Open Settings"
  std::string primaryTitle;
  bool operator==(const PermissionPresentation&) const = default;
};
PermissionPresentation permissionPresentation(HostPermissionStatus status);

std::string_view requestOutcomeMessage(HostPermissionStatus answered);

}  // namespace tessaran
