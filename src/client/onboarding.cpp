/*
 * Chooses the gate rule by platform and answers from its arguments alone. Both rules test progress
 * first and read the snapshot only once it is complete, so a missing permission never moves an
 * unfinished flow.
 */
#include "client/onboarding.h"

namespace tessaran::OnboardingGate {

OnboardingDecision decide(OnboardingProgress progress, const OnboardingSnapshot& snapshot,
                          OnboardingPlatform platform) {
  return platform == OnboardingPlatform::iOS ? decideForIOS(progress, snapshot) : decide(progress, snapshot);
}

OnboardingDecision decide(OnboardingProgress progress, const OnboardingSnapshot& snapshot) {
  if (progress != OnboardingProgress::complete) return OnboardingDecision::resume(progress);
  if (snapshot.screenRecording == HostPermissionStatus::allowed) return OnboardingDecision::passthrough();
  return OnboardingDecision::resume(OnboardingProgress::welcomed);
}

// A blocked network reopens the flow only while no host is paired: blocked with hasPairedHost true
// still gives passthrough, as does any other localNetwork kind.
OnboardingDecision decideForIOS(OnboardingProgress progress, const OnboardingSnapshot& snapshot) {
  if (progress != OnboardingProgress::complete) return OnboardingDecision::resume(progress);
  if (snapshot.localNetwork.kind == LocalNetworkPermissionStatus::Kind::blocked && !snapshot.hasPairedHost) {
    return OnboardingDecision::resume(OnboardingProgress::hostInstalled);
  }
  return OnboardingDecision::passthrough();
}

}  // namespace tessaran::OnboardingGate
