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

class X11Display;

// One connection to a display kept for the checks that come back every second
// or two (the window list of a thumbnail refresh, the permission's
// verification): connecting anew each time, with its handshake and atom
// look-ups, cost more than the check. Used by one caller at a time under its
// lock; made anew once it failed, so a display that restarts is met again.
class KeptDisplayConnection {
 public:
  explicit KeptDisplayConnection(std::string display);
  ~KeptDisplayConnection();

  // Runs `body` with the connection, connecting first when there is none or
  // it failed. False when the display cannot be reached, with the reason in
  // `error` when given; `body` is not run then. Blocks.
  bool use(const std::function<void(X11Display&)>& body, std::string* error = nullptr);
  // Whether a connection is held now.
  bool connected() const;

 private:
  std::string display_;
  mutable std::mutex mutex_;
  std::unique_ptr<X11Display> connection_;
};

// Where window capture looks: a display and the gate in front of it.
struct ScreenCaptureDisplay {
  std::string name;  // "" uses the default display
  std::shared_ptr<ScreenCaptureAccessGate> gate;
  // Absent: each check connects for itself.
  std::shared_ptr<KeptDisplayConnection> kept;

  // DISPLAY, the shared gate and the process's kept connection to DISPLAY.
  static ScreenCaptureDisplay fromEnvironment();
  // `body` with a connection to the display: the kept one, else one made
  // for it. False when the display cannot be reached (the reason in `error`).
  bool withConnection(const std::function<void(X11Display&)>& body, std::string* error = nullptr) const;
};

}  // namespace tessaran
