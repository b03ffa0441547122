/*
 * Turns onboarding states into plain look values: colour roles with opacities, texts, symbol names
 * and sizes. Each function works from its arguments alone, with no shared state, so calls may come
 * in any order. Colours stay roles here; a caller resolves them against the current appearance.
 */
#include "design_system/onboarding_indicators.h"

#include <algorithm>
#include <limits>

namespace tessaran {
namespace {

constexpr ToneColor kSecondary{ColorRole::secondaryForeground};
constexpr ToneColor kCard{ColorRole::cardBackground};
constexpr ToneColor kSeparator{ColorRole::separator};

// One hue for symbol and text, with a 12% fill and a 40% outline of it. `symbol` is kept as a
// view, so it must outlive the look; the callers pass literals.
OnboardingPillLook tinted(std::string text, std::string_view symbol, ColorRole role, std::string key) {
  return {std::move(text), symbol, {role}, {role}, {role, 0.12}, {role, 0.4}, std::move(key)};
}

}  // namespace

ToneColor OnboardingStatusRow::color(Tone tone) {
  switch (tone) {
    case Tone::ok:
      return {ColorRole::success};
    case Tone::warning:
      return {ColorRole::warning};
    case Tone::error:
      return {ColorRole::danger};
    case Tone::neutral:
      return kSecondary;
    case Tone::checking:
      return {ColorRole::amber};
  }
  // Reached only by a value outside the enumerators.
  return kSecondary;
}

OnboardingPillLook onboardingPill(const OnboardingPillState& state, const std::optional<std::string>& label) {
  using Kind = OnboardingPillState::Kind;
  OnboardingPillLook look;
  switch (state.kind) {
    case Kind::warning:
      // The message is part of the key, so two warnings with different messages get different
      // keys.
      look = tinted(state.message, "exclamationmark.triangle.fill", ColorRole::warning, "warning:" + state.message);
      break;
    case Kind::idle:
      look = {"Not asked yet", "questionmark.circle", kSecondary, kSecondary, kCard, kSeparator, "idle"};
      break;
    case Kind::checking:
      look = {"Checking\u2026", std::nullopt, kSecondary, kSecondary, kCard, kSeparator, "checking"};
      break;
    case Kind::allowed:
      look = tinted("Allowed", "checkmark.circle.fill", ColorRole::success, "allowed");
      break;
    case Kind::blocked:
      look = tinted("Blocked", "xmark.octagon.fill", ColorRole::danger, "blocked");
      break;
    case Kind::unavailable:
      look = tinted("Unavailable", "wifi.slash", ColorRole::warning, "unavailable");
      break;
  }
  // Replaces the text only: animationKey still comes from the state.
  if (label) look.text = *label;
  return look;
}

OnboardingSuccessBurst::Look OnboardingSuccessBurst::look(Phase phase, bool reduceMotion) {
  Look look;
  switch (phase) {
    case Phase::pre:
      look = {0, 132, 0, 0.4, 0};
      break;
    case Phase::ringExpanding:
      look = {0.7, 220, 1, 1.05, 1};
      break;
    case Phase::checkSettled:
      look = {0, 220, 1, 1.0, 1};
      break;
  }
  // Hides the ring and fixes the scale, but checkOpacity still goes from 0 to 1 between phases, so
  // the check mark can fade in.
  if (reduceMotion) {
    look.ringStrokeOpacity = 0;
    look.ringOpacity = 0;
    look.scale = 1.0;
  }
  return look;
}

OnboardingStepCount::OnboardingStepCount(long long index, long long count) {
  constexpr long long kMax = std::numeric_limits<int>::max();
  // Clamped before narrowing to int. Index 5 of 3 gives 3 of 3; index 2 of 0 gives 1 of 1.
  totalSteps = static_cast<int>(std::clamp(count, 1LL, kMax));
  // The smaller of index and count first, then at least 1.
  currentIndex = static_cast<int>(std::clamp(std::max(std::min(index, count), 1LL), 1LL, kMax));
}

std::string OnboardingStepCount::accessibilityLabel() const {
  return "Step " + std::to_string(currentIndex) + " of " + std::to_string(totalSteps);
}

}  // namespace tessaran
