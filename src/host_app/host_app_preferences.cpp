/*
 * Turns stored texts into presentation choices and derives the window surface's activation policy
 * from one of them. The readers go through storedChoice, each passing its own default, and nothing
 * is cached or written back. The visibility rules depend on their arguments alone;
 * applyActivationPolicy feeds windowRule the stored mode and the surface's state.
 */
#include "host_app/host_app_preferences.h"

#include <string>
#include <variant>

#include "platform/defaults/stored_string.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

template <RawEnum E>
E storedChoice(const UserDefaultsBacking& defaults, std::string_view key, E fallback) {
  auto text = storedString(defaults, key);
  if (!text) return fallback;
  // A text outside E's table also gives the fallback: a stored theme "blue" reads as system.
  return fromRaw<E>(*text).value_or(fallback);
}

}  // namespace

namespace HostAppVisibilityPreference {

Mode currentMode(const UserDefaultsBacking& defaults) {
  return storedChoice(defaults, kStorageKey, Mode::menuBarOnly);
}

HostActivationPolicy windowRule(Mode mode, bool hasVisibleMainWindow) {
  return !hasVisibleMainWindow && mode == Mode::menuBarOnly ? HostActivationPolicy::accessory
                                                            : HostActivationPolicy::regular;
}

// Differs from windowRule for menuBarOnly with a window still reported visible: accessory here,
// regular there.
HostActivationPolicy hideRule(Mode mode) {
  return mode == Mode::menuBarOnly ? HostActivationPolicy::accessory : HostActivationPolicy::regular;
}

// Nothing here observes changes, so call it again after the mode or window visibility changes.
void applyActivationPolicy(const UserDefaultsBacking& defaults, HostWindowSurface& surface) {
  surface.setActivationPolicy(windowRule(currentMode(defaults), surface.hasVisibleMainWindow()));
}

}  // namespace HostAppVisibilityPreference

namespace HostAppearancePreferences {

Theme theme(const UserDefaultsBacking& defaults) { return storedChoice(defaults, kThemeKey, Theme::system); }
MenuBarIcon menuBarIcon(const UserDefaultsBacking& defaults) {
  return storedChoice(defaults, kMenuBarIconKey, MenuBarIcon::phone);
}
TileDensity tileDensity(const UserDefaultsBacking& defaults) {
  return storedChoice(defaults, kTileDensityKey, TileDensity::comfortable);
}

}  // namespace HostAppearancePreferences

namespace {
// With no window ever visible, windowRule follows the mode alone, and the policy set is discarded.
class HeadlessWindowSurface final : public HostWindowSurface {
 public:
  bool hasVisibleMainWindow() override { return false; }
  void orderOutMainWindows() override {}
  void hideApplication() override {}
  void setActivationPolicy(HostActivationPolicy) override {}
  void activate() override {}
};
}  // namespace

std::shared_ptr<HostWindowSurface> headlessWindowSurface() { return std::make_shared<HeadlessWindowSurface>(); }

}  // namespace tessaran
