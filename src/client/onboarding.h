// onboarding.h: the owner's progress through the first-run flow and the gate
// that decides whether a finished flow must be shown again.
//
// OnboardingProgress is stored as its raw text in the defaults store under
// hostStorageKey (the host) or iosStorageKey (the phone). Readers take an
// absent value as notStarted and an unknown text as not complete. The cases
// are ordered as the flow runs: notStarted < welcomed < ... < complete.
//
// OnboardingGate::decide() is a pure function: an unfinished flow resumes
// where it stopped; a finished one on the Mac form resumes right after the
// welcome when screen capture is no longer allowed; a finished one on the
// phone form resumes at hostInstalled when the local network is blocked and
// no host is paired.
//
//   auto progress = OnboardingProgress::fromRaw(text);     // nullopt: unknown text
//   if (OnboardingGate::decide(progress, snapshot) == OnboardingDecision::passthrough()) ...
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/raw_enum.h"
#include "client/app_permissions_client.h"
#include "system_clients/system_clients.h"

namespace tessaran {

enum class OnboardingProgress {
  notStarted,
  welcomed,
  hostInstalled,
  localNetworkRequested,
  screenRecordingRequested,
  paired,
  complete,
};

template <>
struct RawEnumTable<OnboardingProgress> {
  static constexpr std::array entries{
      RawCase{OnboardingProgress::notStarted, "notStarted"},
      RawCase{OnboardingProgress::welcomed, "welcomed"},
      RawCase{OnboardingProgress::hostInstalled, "hostInstalled"},
      RawCase{OnboardingProgress::localNetworkRequested, "localNetworkRequested"},
      RawCase{OnboardingProgress::screenRecordingRequested, "screenRecordingRequested"},
      RawCase{OnboardingProgress::paired, "paired"},
      RawCase{OnboardingProgress::complete, "complete"},
  };
};

namespace OnboardingProgressKeys {
inline constexpr std::string_view hostStorageKey = "tessaran.onboarding.host.progress";
inline constexpr std::string_view iosStorageKey = "tessaran.onboarding.ios.progress";
}  // namespace OnboardingProgressKeys

// The enumeration's order is the flow's order.
constexpr std::strong_ordering operator<=>(OnboardingProgress a, OnboardingProgress b) {
  return static_cast<int>(a) <=> static_cast<int>(b);
}

enum class OnboardingPlatform { iOS, macOS };

struct OnboardingSnapshot {
  CameraPermissionStatus camera = CameraPermissionStatus::notDetermined;
  LocalNetworkPermissionStatus localNetwork;
  HostPermissionStatus screenRecording = HostPermissionStatus::notAllowed;
  bool hasPairedHost = false;

  bool operator==(const OnboardingSnapshot&) const = default;
};

class OnboardingDecision {
 public:
  static OnboardingDecision resume(OnboardingProgress progress) { return OnboardingDecision(progress); }
  static OnboardingDecision passthrough() { return OnboardingDecision(std::nullopt); }

  bool isPassthrough() const noexcept { return !resumeAt_; }
  // The progress to resume at; nothing for passthrough.
  std::optional<OnboardingProgress> resumeAt() const noexcept { return resumeAt_; }
  bool operator==(const OnboardingDecision&) const = default;

 private:
  explicit OnboardingDecision(std::optional<OnboardingProgress> resumeAt) : resumeAt_(resumeAt) {}
  std::optional<OnboardingProgress> resumeAt_;
};

namespace OnboardingGate {

OnboardingDecision decide(OnboardingProgress progress, const OnboardingSnapshot& snapshot,
                          OnboardingPlatform platform);
// The Mac form (the host's).
OnboardingDecision decide(OnboardingProgress progress, const OnboardingSnapshot& snapshot);
OnboardingDecision decideForIOS(OnboardingProgress progress, const OnboardingSnapshot& snapshot);

}  // namespace OnboardingGate

}  // namespace tessaran
