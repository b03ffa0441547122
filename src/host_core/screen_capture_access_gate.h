// screen_capture_access_gate.h: the one check in front of every capture of
// screen content (window streams, window polling, window listing).
//
// On X every client may read every window, so access means: the display in
// DISPLAY accepts us, and the machine's owner has not switched capture off
// (TESSARAN_SCREEN_CAPTURE_DENY=1, read once when the shared gate is made, at
// the host's start). The probe lists the display's windows. Once access was
// seen it is never asked again in this run. Without it, each call probes
// again and answers false; the first refusal logs one warning with the
// reason (there is no permission dialog to show), later ones stay quiet.
// Callers that arrive while a probe runs wait for that probe's answer.
//
// ensureAccess() blocks for one probe at most: call it on a blocking executor.
// The host's permission client (host_permissions.h) answers from it too, so
// what the owner is shown is what capture meets.
//
//   if (!ScreenCaptureAccessGate::shared()->ensureAccess()) throw ...screenCaptureUnavailable;
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaran {

class ScreenCaptureAccessGate {
 public:
  // Nothing when screen content can be read; else the reason.
  using Probe = std::function<std::optional<std::string>()>;
  static constexpr const char* kDenyVariable = "TESSARAN_SCREEN_CAPTURE_DENY";

  ScreenCaptureAccessGate(bool switchedOff, Probe probe);

  // The process's gate: DISPLAY's windows as the probe, the switch read now (on first use).
  static std::shared_ptr<ScreenCaptureAccessGate> shared();
  // The owner's switch in the host's environment: "1" switches capture off.
  static bool switchedOffInEnvironment();
  // Lists the windows of `display`; the reason when it cannot.
  static std::optional<std::string> probeDisplay(const std::string& display);

  bool ensureAccess();
  // The owner's switch, as the gate was made with it.
  bool switchedOff() const noexcept { return switchedOff_; }
  bool hasObservedAccess() const;
  bool hasShownSystemDialogThisSession() const;

 private:
  bool switchedOff_;
  Probe probe_;
  mutable std::mutex mutex_;
  bool hasObservedAccess_ = false;
  bool hasShownSystemDialogThisSession_ = false;
  std::optional<std::shared_future<bool>> requestTask_;
};

// Where window capture looks: a display and the gate in front of it.
struct ScreenCaptureDisplay {
  std::string name;  // "" uses the default display
  std::shared_ptr<ScreenCaptureAccessGate> gate;

  // DISPLAY and the shared gate.
  static ScreenCaptureDisplay fromEnvironment();
};

}  // namespace tessaran
