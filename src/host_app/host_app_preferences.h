// host_app_preferences.h: the host's presentation preferences, read from
// the defaults store afresh at every call.
//
// HostAppVisibilityPreference: whether the program keeps a task-bar entry
// ("tessaran.host.appVisibility": "menuBarOnly", registered at start-up, or
// "dockAndMenuBar"); any other text reads as menuBarOnly. The three rules
// below choose the activation policy. HostAppearancePreferences: the three
// appearance choices, stored as their raw texts by the settings.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/raw_enum.h"
#include "host_app/host_window_surface.h"

namespace tessaran {

class UserDefaultsBacking;

namespace HostAppVisibilityPreference {

inline constexpr std::string_view kStorageKey = "tessaran.host.appVisibility";

enum class Mode { menuBarOnly, dockAndMenuBar };

Mode currentMode(const UserDefaultsBacking& defaults);

// Window rule: accessory only while no main window is visible in menu-bar-only mode.
HostActivationPolicy windowRule(Mode mode, bool hasVisibleMainWindow);
// Hide rule: the windows have just been hidden, so only the mode counts.
HostActivationPolicy hideRule(Mode mode);
// Before a window is opened and the application activated.
constexpr HostActivationPolicy windowOpeningRule() { return HostActivationPolicy::regular; }

// Applies the window rule to the surface.
void applyActivationPolicy(const UserDefaultsBacking& defaults, HostWindowSurface& surface);

}  // namespace HostAppVisibilityPreference

namespace HostAppearancePreferences {

enum class Theme { system, light, dark };
enum class MenuBarIcon { phone, display, monochrome };
enum class TileDensity { compact, comfortable };

inline constexpr std::string_view kThemeKey = "tessaran.host.appearance.theme";
inline constexpr std::string_view kMenuBarIconKey = "tessaran.host.appearance.menuBarIcon";
inline constexpr std::string_view kTileDensityKey = "tessaran.host.appearance.tileDensity";

// The stored choice, or the readers' default for an absent or unknown text.
Theme theme(const UserDefaultsBacking& defaults);
MenuBarIcon menuBarIcon(const UserDefaultsBacking& defaults);
TileDensity tileDensity(const UserDefaultsBacking& defaults);

}  // namespace HostAppearancePreferences

template <>
struct RawEnumTable<HostAppVisibilityPreference::Mode> {
  static constexpr std::array entries{
      RawCase{HostAppVisibilityPreference::Mode::menuBarOnly, "menuBarOnly"},
      RawCase{HostAppVisibilityPreference::Mode::dockAndMenuBar, "dockAndMenuBar"},
  };
};
template <>
struct RawEnumTable<HostAppearancePreferences::Theme> {
  static constexpr std::array entries{
      RawCase{HostAppearancePreferences::Theme::system, "system"},
      RawCase{HostAppearancePreferences::Theme::light, "light"},
      RawCase{HostAppearancePreferences::Theme::dark, "dark"},
  };
};
template <>
struct RawEnumTable<HostAppearancePreferences::MenuBarIcon> {
  static constexpr std::array entries{
      RawCase{HostAppearancePreferences::MenuBarIcon::phone, "phone"},
      RawCase{HostAppearancePreferences::MenuBarIcon::display, "display"},
      RawCase{HostAppearancePreferences::MenuBarIcon::monochrome, "monochrome"},
  };
};
template <>
struct RawEnumTable<HostAppearancePreferences::TileDensity> {
  static constexpr std::array entries{
      RawCase{HostAppearancePreferences::TileDensity::compact, "compact"},
      RawCase{HostAppearancePreferences::TileDensity::comfortable, "comfortable"},
  };
};

}  // namespace tessaran
