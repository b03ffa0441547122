// menu_bar_rules.h: what the tray shows and which window it opens, as plain
// functions of the runtime snapshot and the stored onboarding progress, so
// the view model (menu_bar_view_model.h) and the start-up share them and
// tests need no display.
//
//   menuBarStatusLine(snapshot)           // "HTTPS :4280 · 3 devices"
//   menuBarStatusColor(snapshot)          // ColorRole::success
//   setupWindowID(defaults)               // "main" once onboarding is complete
//   menuBarSymbol(defaults)               // "iphone.gen3": the tray icon's symbol
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "design_system/design_tokens.h"
#include "host_app/host_app_preferences.h"
#include "host_app/host_runtime_values.h"

namespace tessaran {

class UserDefaultsBacking;

// "1 device", "0 devices", "2 devices"
std::string deviceCountText(std::size_t count);

// Running: "HTTPS :4280 · 2 devices"; failed: "Error: " + message (no count);
// starting: "Starting… · 0 devices"; idle: "Idle · 0 devices".
std::string menuBarStatusLine(const HostRuntimeValues::Snapshot& snapshot);

// success while running, danger when failed, warning while idle or starting.
ColorRole menuBarStatusColor(const HostRuntimeValues::ServerState& state);

// The stored onboarding progress ("tessaran.onboarding.host.progress").
inline constexpr std::string_view kOnboardingProgressKey = "tessaran.onboarding.host.progress";

enum class InitialDestination { onboarding, workspace };

// workspace only for a stored "complete" (exactly); any other, unknown or
// absent text starts with onboarding.
InitialDestination initialDestination(std::optional<std::string_view> storedProgress);
InitialDestination storedInitialDestination(const UserDefaultsBacking& defaults);

// The window "Open Setup" and "Show QR" open: "main" or "onboarding".
std::string_view setupWindowID(const UserDefaultsBacking& defaults);

// The tray icon's design-system symbol for the "Menu bar icon" choice:
// phone "iphone.gen3", display "display", monochrome "circle.dotted"; an
// absent or unknown stored text reads as phone.
std::string_view menuBarSymbol(HostAppearancePreferences::MenuBarIcon icon);
std::string_view menuBarSymbol(const UserDefaultsBacking& defaults);

// The window ids the scene manager knows.
inline constexpr std::string_view kMainWindowID = "main";
inline constexpr std::string_view kOnboardingWindowID = "onboarding";
inline constexpr std::string_view kSettingsWindowID = "settings";

inline constexpr std::string_view kConnectURLCopiedMessage = "Connect URL copied.";
inline constexpr std::string_view kDiagnosticsCopiedMessage = "Diagnostics copied.";

}  // namespace tessaran
