// onboarding_rules.h: what the first-run window and the main window's
// Screen Recording re-prompt show and decide, as plain functions and small
// values, so the view models (onboarding_view_model.h) stay thin and tests
// need no display.
//
//   onboardingStep(readOnboardingProgress("welcomed"))   // screenRecording
//   stepCaption(OnboardingStep::ready)                    // "Step 3 of 3"
//   writeOnboardingProgress(defaults, complete, log)      // logs the change
//   ScreenRecordingWatch watch; watch.applyVerification(allowed);
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "client/onboarding.h"
#include "design_system/onboarding_indicators.h"
#include "host_app/host_runtime_values.h"
#include "system_clients/system_clients.h"

namespace tessaran {

class Log;
class UserDefaultsBacking;

enum class OnboardingStep { welcome, screenRecording, ready };

struct OnboardingStatusItem {
  std::string label;
  OnboardingStatusRow::Tone tone = OnboardingStatusRow::Tone::neutral;
  bool operator==(const OnboardingStatusItem&) const = default;
};

// "ok", "warning", "error", "neutral", "checking": the QML row's tone names.
std::string_view toneName(OnboardingStatusRow::Tone tone);

// --- progress ---------------------------------------------------------------

// The stored text; "notStarted" when the key is absent.
std::string storedOnboardingProgressText(const UserDefaultsBacking& defaults);
// A text that names no case reads as notStarted.
OnboardingProgress readOnboardingProgress(std::string_view raw);
OnboardingStep onboardingStep(OnboardingProgress progress);
// "Step 1 of 3"
std::string stepCaption(OnboardingStep step);

// Stores `progress` always; logs "host onboarding progress <old> -> <new>"
// when the stored text (kept as it was, even one naming no case) differs.
void writeOnboardingProgress(UserDefaultsBacking& defaults, OnboardingProgress progress, const Log& log);
// A continue action moves only forward: true when `target` lies after `current`.
bool advancesTo(OnboardingProgress current, OnboardingProgress target);

// --- welcome ----------------------------------------------------------------

OnboardingStatusItem welcomeXcodeItem(const HostRuntimeValues::Snapshot& snapshot);
// Before the inventory answered: "Counting simulators…".
OnboardingStatusItem welcomeSimulatorItem(bool resolved, std::size_t count);
OnboardingStatusItem welcomeNetworkItem(const HostRuntimeValues::Snapshot& snapshot);
// What the warning line says of a failed inventory: the error's own message.
std::string inventoryErrorDescription(std::exception_ptr error);
inline constexpr std::string_view kInventoryWarningPrefix = "welcome step: simulator inventory unavailable \u2014 ";

// --- Screen Recording step --------------------------------------------------

OnboardingStatusItem screenRecordingStatusItem(HostPermissionStatus status, bool openedSettings);

enum class ScreenRecordingPrimary { continueOnward, openSettings, quit };
ScreenRecordingPrimary screenRecordingPrimary(HostPermissionStatus status);
std::string_view primaryLabel(ScreenRecordingPrimary primary);
int primaryMinimumWidth(ScreenRecordingPrimary primary);

inline constexpr auto kLastResortDelay = std::chrono::seconds(30);
// Strictly more than 30 s after the last successful open, while notAllowed.
template <typename TimePoint>
bool showsLastResort(HostPermissionStatus status, std::optional<TimePoint> openedAt, TimePoint now) {
  return openedAt && status == HostPermissionStatus::notAllowed && now - *openedAt > kLastResortDelay;
}
inline constexpr std::string_view kOpenSettingsFailedMessage =
    "This desktop has no Screen Recording setting to open \u2014 capture is decided by the steps above.";

// --- pairing step -----------------------------------------------------------

// The code when it has 6 characters or more, else the placeholder.
std::string displayedPairingCode(const HostRuntimeValues::Snapshot& snapshot);
// The newest paired device's name ("your device" without one) once a device paired.
OnboardingStatusItem pairingStatusItem(long long pairedClientCount, const HostRuntimeValues::Snapshot& snapshot);

// --- Screen Recording watch -------------------------------------------------

// The status the two polls agree on. Until a verification has answered, the
// quick check may raise the status to allowed (never lower it); once one has,
// the verification alone decides, so a quick check that disagrees with it
// cannot make the status flip back and forth. Only a verified allowed counts
// as observed.
class ScreenRecordingWatch {
 public:
  // Each answers whether the status changed.
  bool applyQuickCheck(HostPermissionStatus status);
  bool applyVerification(HostPermissionStatus status);

  HostPermissionStatus status() const noexcept { return status_; }
  bool hasObservedAllowed() const noexcept { return hasObservedAllowed_; }

 private:
  HostPermissionStatus status_ = HostPermissionStatus::notAllowed;
  bool verified_ = false;
  bool hasObservedAllowed_ = false;
};

inline constexpr auto kQuickCheckInterval = std::chrono::milliseconds(500);
inline constexpr auto kVerificationInterval = std::chrono::seconds(1);

// --- hand-over and re-prompt ------------------------------------------------

inline constexpr auto kHandOverDismissDelay = std::chrono::milliseconds(150);
inline constexpr auto kAlreadyCompleteDismissDelay = std::chrono::milliseconds(16);

// Whether the main window asks for Screen Recording again: the stored
// progress names complete, a grant was observed and the status is not allowed.
bool wantsReengageSheet(std::string_view rawProgress, bool hasObservedAllowed, HostPermissionStatus status);

}  // namespace tessaran
