/*
 * Holds the decisions behind the first-run window as functions of the stored progress, the runtime
 * snapshot and the Screen Recording permission. Progress is read as text, parsed with a fallback
 * to notStarted and mapped to one of three steps; each step's status lines pair a label with a
 * tone. ScreenRecordingWatch is the one part with state: it merges quick checks with
 * verifications, and the verification has the last word. Its record of having seen the permission
 * allowed is the kind of input wantsReengageSheet() needs to tell a lost grant from one never
 * seen.
 */
#include "host_app/ui/onboarding_rules.h"

#include "base/raw_enum.h"
#include "design_system/design_tokens.h"
#include "logging/log.h"
#include "platform/defaults/stored_string.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {

std::string_view toneName(OnboardingStatusRow::Tone tone) {
  using Tone = OnboardingStatusRow::Tone;
  switch (tone) {
    case Tone::ok: return "ok";
    case Tone::warning: return "warning";
    case Tone::error: return "error";
    case Tone::checking: return "checking";
    case Tone::neutral: break;
  }
  return "neutral";
}

std::string storedOnboardingProgressText(const UserDefaultsBacking& defaults) {
  // Returns the stored text unparsed, so an unknown value stays visible to the caller; only an
  // absent one becomes notStarted's raw text.
  return storedString(defaults, OnboardingProgressKeys::hostStorageKey)
      .value_or(std::string(rawValue(OnboardingProgress::notStarted)));
}

OnboardingProgress readOnboardingProgress(std::string_view raw) {
  // Text that matches no enumerator restarts at notStarted, which onboardingStep() shows as the
  // welcome step.
  return fromRaw<OnboardingProgress>(raw).value_or(OnboardingProgress::notStarted);
}

OnboardingStep onboardingStep(OnboardingProgress progress) {
  switch (progress) {
    case OnboardingProgress::notStarted: return OnboardingStep::welcome;
    case OnboardingProgress::welcomed: return OnboardingStep::screenRecording;
    // Every progress past welcomed, complete included, shows the last step.
    default: return OnboardingStep::ready;
  }
}

std::string stepCaption(OnboardingStep step) {
  // The number comes from the enumerator's value: 1 gives "Step 2 of 3". The total is a literal,
  // so adding or reordering steps means changing this line as well.
  return "Step " + std::to_string(static_cast<int>(step) + 1) + " of 3";
}

void writeOnboardingProgress(UserDefaultsBacking& defaults, OnboardingProgress progress, const Log& log) {
  // Must be read before set() replaces it, or the log could not name the old value. Writing the
  // same progress again still stores it but logs nothing.
  const std::string old = storedOnboardingProgressText(defaults);
  const std::string raw(rawValue(progress));
  defaults.set(raw, OnboardingProgressKeys::hostStorageKey);
  if (old != raw) log.info("host onboarding progress " + old + " -> " + raw);
}

// Strictly less: the same progress is no advance, and neither is an earlier one. The result rests
// on the order of the OnboardingProgress values.
bool advancesTo(OnboardingProgress current, OnboardingProgress target) { return current < target; }

OnboardingStatusItem welcomeXcodeItem(const HostRuntimeValues::Snapshot& snapshot) {
  // Xcode info with an empty version counts as missing, which avoids a bare "Xcode " with an ok
  // tone.
  if (snapshot.xcodeInfo && !snapshot.xcodeInfo->version.empty()) {
    return {"Xcode " + snapshot.xcodeInfo->version, OnboardingStatusRow::Tone::ok};
  }
  return {"Xcode missing", OnboardingStatusRow::Tone::warning};
}

OnboardingStatusItem welcomeSimulatorItem(bool resolved, std::size_t count) {
  // Until the inventory has resolved, count is ignored, so a 0 that only means "not known yet"
  // does not read as "No simulators booted".
  if (!resolved) return {"Counting simulators\u2026", OnboardingStatusRow::Tone::neutral};
  if (count == 0) return {"No simulators booted", OnboardingStatusRow::Tone::warning};
  return {std::to_string(count) + (count == 1 ? " simulator" : " simulators") + " ready", OnboardingStatusRow::Tone::ok};
}

OnboardingStatusItem welcomeNetworkItem(const HostRuntimeValues::Snapshot& snapshot) {
  // The addresses the host has, as the network health check counts them (and
  // the console prints them), whichever the listener accepts.
  const HostNetworkInfo& network = snapshot.networkInfo;
  const bool lan = !network.lan.empty();
  const bool tailscale = !network.tailscale.empty();
  if (lan && tailscale) return {"LAN + Tailscale", OnboardingStatusRow::Tone::ok};
  if (lan) return {"LAN", OnboardingStatusRow::Tone::ok};
  if (tailscale) return {"Tailscale", OnboardingStatusRow::Tone::ok};
  return {"Offline", OnboardingStatusRow::Tone::warning};
}

std::string inventoryErrorDescription(std::exception_ptr error) {
  try {
    // Rethrowing is the only way to look inside an exception_ptr, and a null one must not be
    // rethrown. Null and exceptions not derived from std::exception both end at "unknown error".
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
  }
  return "unknown error";
}

OnboardingStatusItem screenRecordingStatusItem(HostPermissionStatus status, bool openedSettings) {
  switch (status) {
    case HostPermissionStatus::allowed: return {"Screen Recording granted", OnboardingStatusRow::Tone::ok};
    case HostPermissionStatus::unavailable:
      return {"Screen Recording unavailable on this device", OnboardingStatusRow::Tone::error};
    case HostPermissionStatus::notAllowed: break;
  }
  // openedSettings matters only for notAllowed, since the other two statuses have returned above.
  if (openedSettings) return {"Watching for the grant\u2026", OnboardingStatusRow::Tone::checking};
  return {"Waiting for you to open Settings", OnboardingStatusRow::Tone::neutral};
}

ScreenRecordingPrimary screenRecordingPrimary(HostPermissionStatus status) {
  switch (status) {
    case HostPermissionStatus::allowed: return ScreenRecordingPrimary::continueOnward;
    case HostPermissionStatus::unavailable: return ScreenRecordingPrimary::quit;
    case HostPermissionStatus::notAllowed: break;
  }
  return ScreenRecordingPrimary::openSettings;
}

std::string_view primaryLabel(ScreenRecordingPrimary primary) {
  switch (primary) {
    case ScreenRecordingPrimary::continueOnward: return "Continue";
    case ScreenRecordingPrimary::quit: return "Quit";
    case ScreenRecordingPrimary::openSettings: break;
  }
  return "Open System Settings";
}

int primaryMinimumWidth(ScreenRecordingPrimary primary) {
  switch (primary) {
    case ScreenRecordingPrimary::continueOnward: return 140;
    case ScreenRecordingPrimary::quit: return 100;
    case ScreenRecordingPrimary::openSettings: break;
  }
  return 180;
}

std::string displayedPairingCode(const HostRuntimeValues::Snapshot& snapshot) {
  // A code shorter than 6 characters is treated like an absent one: five characters give the
  // placeholder, six are shown as they are.
  if (snapshot.pairingCode && snapshot.pairingCode->size() >= 6) return *snapshot.pairingCode;
  return std::string(AppConstants::pairingCodePlaceholder);
}

OnboardingStatusItem pairingStatusItem(long long pairedClientCount, const HostRuntimeValues::Snapshot& snapshot) {
  if (pairedClientCount < 1) return {"Waiting for your device\u2026", OnboardingStatusRow::Tone::checking};
  // The count is passed separately from the snapshot, so it can be 1 while the client list is
  // still empty; front() on an empty list would be undefined. With several clients the first one
  // is named.
  const std::string name = snapshot.pairedClients.empty() ? "your device" : snapshot.pairedClients.front().deviceName;
  return {"Connected to " + name, OnboardingStatusRow::Tone::ok};
}

bool ScreenRecordingWatch::applyQuickCheck(HostPermissionStatus status) {
  // A quick check counts only before the first verification, and it cannot take back an allowed
  // status. True means the status changed.
  if (verified_ || status_ == HostPermissionStatus::allowed || status_ == status) return false;
  status_ = status;
  return true;
}

bool ScreenRecordingWatch::applyVerification(HostPermissionStatus status) {
  verified_ = true;
  // Recorded before the early return: if a quick check had already set allowed, this verification
  // changes no status and returns false, yet the grant must still be remembered. Nothing here
  // resets the flag.
  if (status == HostPermissionStatus::allowed) hasObservedAllowed_ = true;
  if (status_ == status) return false;
  status_ = status;
  return true;
}

bool wantsReengageSheet(std::string_view rawProgress, bool hasObservedAllowed, HostPermissionStatus status) {
  const auto progress = fromRaw<OnboardingProgress>(rawProgress);
  // Unknown stored text gives false, as does any progress short of complete. A permission never
  // seen allowed does too, so the sheet is kept for a grant that was once there.
  if (!progress || *progress != OnboardingProgress::complete || !hasObservedAllowed) return false;
  OnboardingSnapshot snapshot;
  // Camera and local network get fixed values, so between calls only the Screen Recording status
  // can change the gate's decision.
  snapshot.camera = CameraPermissionStatus::unavailable;
  snapshot.localNetwork = LocalNetworkPermissionStatus::unavailable();
  snapshot.screenRecording = status;
  return !OnboardingGate::decide(*progress, snapshot).isPassthrough();
}

}  // namespace tessaran
