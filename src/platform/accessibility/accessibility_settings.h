// accessibility_settings.h: the desktop's reduce-motion and increased-contrast
// settings, from GSettings: "enable-animations" of org.gnome.desktop.interface
// (off means reduce motion) and "high-contrast" of
// org.gnome.desktop.a11y.interface. A schema that is not installed reads as
// the default (animations on, normal contrast) and is never followed.
//
// Main thread only: change notices arrive through GLib's main context, which
// Qt's event loop runs on Linux.
//
//   AccessibilitySettings settings;
//   settings.observe([&](AccessibilitySettings::Values v) { tokens.setReduceMotion(v.reduceMotion); });
#pragma once

#include <functional>
#include <memory>

namespace tessaran {

class AccessibilitySettings {
 public:
  struct Values {
    bool reduceMotion = false;
    bool increasedContrast = false;
    bool operator==(const Values&) const = default;
  };
  using Observer = std::function<void(const Values&)>;

  AccessibilitySettings();
  ~AccessibilitySettings();
  AccessibilitySettings(const AccessibilitySettings&) = delete;
  AccessibilitySettings& operator=(const AccessibilitySettings&) = delete;

  Values current() const;
  // Called with the current values at once and after every change.
  void observe(Observer observer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaran
