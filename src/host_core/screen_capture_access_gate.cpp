/*
 * Decides whether screen content may be read and hands out the X connections used to read it. The
 * gate runs one probe at a time, shares its answer with callers that arrive meanwhile, and
 * remembers a grant but not a refusal. ScreenCaptureDisplay joins a display name, its gate and a
 * kept connection; withConnection() does not ask the gate, so callers run ensureAccess() first.
 */
#include "host_core/screen_capture_access_gate.h"

#include <cstdlib>

#include "logging/log.h"
#include "platform/x11/x11_display.h"

namespace tessaran {

namespace {

const Log& gateLog() {
  static const Log log("capture");
  return log;
}

std::string environmentDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

}  // namespace

ScreenCaptureAccessGate::ScreenCaptureAccessGate(bool switchedOff, Probe probe)
    : switchedOff_(switchedOff), probe_(std::move(probe)) {}

std::shared_ptr<ScreenCaptureAccessGate> ScreenCaptureAccessGate::shared() {
  static const auto gate = std::make_shared<ScreenCaptureAccessGate>(
      switchedOffInEnvironment(), [] { return probeDisplay(environmentDisplay()); });
  return gate;
}

bool ScreenCaptureAccessGate::switchedOffInEnvironment() {
  const char* value = std::getenv(kDenyVariable);
  return value != nullptr && std::string(value) == "1";
}

std::optional<std::string> ScreenCaptureAccessGate::probeDisplay(const std::string& display) {
  std::string error;
  auto connection = X11Display::connect(display, &error, false);
  if (!connection) return error;
  // The list itself is dropped: the request only shows whether the connection survives a read,
  // which failed() then tells.
  connection->listWindows();
  if (connection->failed()) return "the X display \"" + display + "\" closed the connection";
  return std::nullopt;
}

bool ScreenCaptureAccessGate::ensureAccess() {
  std::promise<bool> request;
  {
    std::unique_lock lock(mutex_);
    if (hasObservedAccess_) return true;
    if (requestTask_) {
      auto running = *requestTask_;
      // The probing caller needs the mutex to record its result, so waiting on the future with the
      // lock held would block both for good.
      lock.unlock();
      return running.get();
    }
    requestTask_ = request.get_future().share();
  }
  std::optional<std::string> refusal;
  if (switchedOff_) {
    refusal = std::string("screen capture is switched off (") + kDenyVariable + "=1)";
  } else {
    try {
      refusal = probe_();
    } catch (const std::exception& error) {
      refusal = error.what();
    }
  }
  bool granted = !refusal;
  bool warn = false;
  {
    std::lock_guard lock(mutex_);
    if (granted) {
      hasObservedAccess_ = true;
    } else if (!hasShownSystemDialogThisSession_) {
      hasShownSystemDialogThisSession_ = true;
      warn = true;
    }
    // Cleared under the same lock that records the result, so a new caller finds either the
    // running probe or its outcome. Waiters hold their own copy of the shared future and still get
    // the answer; after a refusal the next call probes again.
    requestTask_.reset();
  }
  if (warn) {
    gateLog().warning("screen capture is not available; window capture and window listing stay off for this run",
                      {{"reason", *refusal}});
  }
  request.set_value(granted);
  return granted;
}

bool ScreenCaptureAccessGate::hasObservedAccess() const {
  std::lock_guard lock(mutex_);
  return hasObservedAccess_;
}

bool ScreenCaptureAccessGate::hasShownSystemDialogThisSession() const {
  std::lock_guard lock(mutex_);
  return hasShownSystemDialogThisSession_;
}

KeptDisplayConnection::KeptDisplayConnection(std::string display) : display_(std::move(display)) {}

KeptDisplayConnection::~KeptDisplayConnection() = default;

bool KeptDisplayConnection::use(const std::function<void(X11Display&)>& body, std::string* error) {
  std::lock_guard lock(mutex_);
  // A connection that breaks while a body runs is replaced only here, at the next use. That
  // earlier call still returned true, so a body that must know checks failed() itself.
  if (connection_ && connection_->failed()) connection_.reset();
  if (!connection_) connection_ = X11Display::connect(display_, error, false);
  if (!connection_) return false;
  body(*connection_);
  return true;
}

bool KeptDisplayConnection::connected() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

ScreenCaptureDisplay ScreenCaptureDisplay::fromEnvironment() {
  // Static, so the displays made here share one connection and take turns on its lock.
  static const auto kept = std::make_shared<KeptDisplayConnection>(environmentDisplay());
  return {environmentDisplay(), ScreenCaptureAccessGate::shared(), kept};
}

bool ScreenCaptureDisplay::withConnection(const std::function<void(X11Display&)>& body, std::string* error) const {
  if (kept) return kept->use(body, error);
  auto connection = X11Display::connect(name, error, false);
  if (!connection) return false;
  body(*connection);
  return true;
}

}  // namespace tessaran
