// host_window_surface.h: what the launch and quit policy needs of the
// host's windows, whatever draws them.
//
// tessaran-host on its own has no windows (headlessWindowSurface()); the
// desktop application implements this interface over its toolkit's windows
// and hands it to HostAppDelegate (through HostFrontEnd::windowSurface()).
// Calls come from the application's main thread and from the host's own
// threads (a hand-over "activate", the start's window rule): a toolkit's
// implementation carries them over to its windows' thread.
//
// The activation policy decides whether the program shows a task-bar entry
// (regular) or lives in the tray only (accessory); the rules that choose it
// are pure functions in host_app_preferences.h.
#pragma once

#include <memory>

namespace tessaran {

enum class HostActivationPolicy { regular, accessory };

class HostWindowSurface {
 public:
  virtual ~HostWindowSurface() = default;

  // Whether a main window (not a settings window) is visible and not minimised.
  virtual bool hasVisibleMainWindow() = 0;
  // Hides every window that can become the main window.
  virtual void orderOutMainWindows() = 0;
  // Hides the application as a whole (after its windows were ordered out).
  virtual void hideApplication() = 0;
  virtual void setActivationPolicy(HostActivationPolicy policy) = 0;
  // Another launch handed over to this process: bring its windows forward.
  virtual void activate() = 0;
};

// No windows: nothing is visible and every call does nothing.
std::shared_ptr<HostWindowSurface> headlessWindowSurface();

}  // namespace tessaran
