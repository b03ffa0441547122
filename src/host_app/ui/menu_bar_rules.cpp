/*
 * Turns the runtime snapshot and two stored settings into the tray's texts, colour role, window id
 * and symbol name. The functions keep no state: those taking a UserDefaultsBacking read the
 * setting on each call and hand it to a pure counterpart that holds the rule. The window id
 * follows from the same destination rule, so both agree on when onboarding is complete.
 */
#include "host_app/ui/menu_bar_rules.h"

#include "platform/defaults/stored_string.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {

std::string deviceCountText(std::size_t count) {
  return count == 1 ? "1 device" : std::to_string(count) + " devices";
}

std::string menuBarStatusLine(const HostRuntimeValues::Snapshot& snapshot) {
  const auto devices = deviceCountText(snapshot.pairedClients.size());
  return std::visit(
      [&](const auto& state) -> std::string {
        using State = std::decay_t<decltype(state)>;
        // if constexpr is needed because port and message exist only on their own alternatives. An
        // alternative not named here would read as "Idle".
        if constexpr (std::is_same_v<State, HostRuntimeValues::Running>) {
          const char* transport = state.transport == HostRuntimeValues::ServerTransport::https ? "HTTPS" : "HTTP";
          return std::string(transport) + " :" + std::to_string(state.port) + " \u00b7 " + devices;
        } else if constexpr (std::is_same_v<State, HostRuntimeValues::Failed>) {
          return "Error: " + state.message;
        } else if constexpr (std::is_same_v<State, HostRuntimeValues::Starting>) {
          return "Starting\u2026 \u00b7 " + devices;
        } else {
          return "Idle \u00b7 " + devices;
        }
      },
      snapshot.serverState);
}

ColorRole menuBarStatusColor(const HostRuntimeValues::ServerState& state) {
  if (std::holds_alternative<HostRuntimeValues::Running>(state)) return ColorRole::success;
  if (std::holds_alternative<HostRuntimeValues::Failed>(state)) return ColorRole::danger;
  return ColorRole::warning;
}

InitialDestination initialDestination(std::optional<std::string_view> storedProgress) {
  // An absent value compares unequal to any text, so nullopt gives onboarding without a check of
  // its own.
  return storedProgress == "complete" ? InitialDestination::workspace : InitialDestination::onboarding;
}

InitialDestination storedInitialDestination(const UserDefaultsBacking& defaults) {
  const auto text = storedString(defaults, kOnboardingProgressKey);
  return initialDestination(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::string_view setupWindowID(const UserDefaultsBacking& defaults) {
  return storedInitialDestination(defaults) == InitialDestination::workspace ? kMainWindowID : kOnboardingWindowID;
}

std::string_view menuBarSymbol(HostAppearancePreferences::MenuBarIcon icon) {
  using Icon = HostAppearancePreferences::MenuBarIcon;
  switch (icon) {
    case Icon::display:
      return "display";
    case Icon::monochrome:
      return "circle.dotted";
    case Icon::phone:
      // Shares the return below, so a value outside the enumerators also gets the phone symbol.
      break;
  }
  return "iphone.gen3";
}

std::string_view menuBarSymbol(const UserDefaultsBacking& defaults) {
  return menuBarSymbol(HostAppearancePreferences::menuBarIcon(defaults));
}

}  // namespace tessaran
