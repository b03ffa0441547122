// onboarding_indicators.h: the tables behind the onboarding kit: status-row
// tones, the status pill's states, the success burst's phases and the step
// indicators' clamping and label. The QML components read these, so what
// they draw is tested without a display.
//
//   OnboardingStatusRow::color(OnboardingStatusRow::Tone::checking)   // amber
//   onboardingPill(OnboardingPillState::warning("Disk full")).text     // "Disk full"
//   OnboardingStepCount(0, 3).currentIndex                              // 1
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "design_system/design_tokens.h"

namespace tessaran {

namespace OnboardingStatusRow {
enum class Tone { ok, warning, error, neutral, checking };
ToneColor color(Tone tone);
inline constexpr double kHaloOpacity = 0.2;
inline constexpr double kHaloSize = 22;
inline constexpr double kDotSize = 10;
}  // namespace OnboardingStatusRow

struct OnboardingPillState {
  enum class Kind { warning, idle, checking, allowed, blocked, unavailable };
  Kind kind = Kind::idle;
  std::string message;  // warning only

  static OnboardingPillState warning(std::string message) { return {Kind::warning, std::move(message)}; }
  bool operator==(const OnboardingPillState& other) const {
    return kind == other.kind && (kind != Kind::warning || message == other.message);
  }
};

// How a pill in a state looks. No symbol means the small activity spinner.
struct OnboardingPillLook {
  std::string text;
  std::optional<std::string_view> symbol;
  ToneColor symbolColor;
  ToneColor textColor;
  ToneColor fill;
  ToneColor outline;
  std::string animationKey;
};

// `label`, when present, replaces the state's own text on screen and for
// assistive technologies.
OnboardingPillLook onboardingPill(const OnboardingPillState& state,
                                  const std::optional<std::string>& label = std::nullopt);

namespace OnboardingSuccessBurst {
enum class Phase { pre, ringExpanding, checkSettled };
struct Look {
  double ringStrokeOpacity = 0;
  double ringSide = 132;
  double ringOpacity = 0;
  double scale = 1;  // disc and check mark
  double checkOpacity = 0;
  bool operator==(const Look&) const = default;
};
Look look(Phase phase, bool reduceMotion);
inline constexpr double kSettleDelaySeconds = 0.45;
inline constexpr double kReducedFadeSeconds = 0.2;
}  // namespace OnboardingSuccessBurst

// Steps counted from 1: at least one step, the index within 1...total.
struct OnboardingStepCount {
  int currentIndex = 1;
  int totalSteps = 1;
  OnboardingStepCount(long long index, long long count);
  // Fewer than two steps draw nothing.
  bool drawsMarks() const { return totalSteps >= 2; }
  // "Step 3 of 3"
  std::string accessibilityLabel() const;
};

}  // namespace tessaran
