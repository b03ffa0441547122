// status_indicators.h: the rules behind the status vocabulary (badge tones,
// status dots, the pulse, host avatars) as plain functions the QML components
// call, so every number and text they show is tested without a display.
//
//   StatusColor::colorFor(BadgeTone::positive)        // {ColorRole::success, 1}
//   StatusDot::coreDiameter(4)                        // 3: never smaller
//   HostAvatar::initials("  Build   Box ")            // "BB"
//   HostAvatar::hues("Mac Studio")                    // the two gradient hues
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/raw_enum.h"
#include "design_system/design_tokens.h"

namespace tessaran {

enum class BadgeTone { neutral, info, positive, warning, danger };

template <>
struct RawEnumTable<BadgeTone> {
  static constexpr std::array entries{
      RawCase{BadgeTone::neutral, "neutral"},   RawCase{BadgeTone::info, "info"},
      RawCase{BadgeTone::positive, "positive"}, RawCase{BadgeTone::warning, "warning"},
      RawCase{BadgeTone::danger, "danger"},
  };
};

namespace StatusColor {
inline constexpr ToneColor online{ColorRole::success};
inline constexpr ToneColor offline{ColorRole::secondaryForeground};
inline constexpr ToneColor warning{ColorRole::warning};
inline constexpr ToneColor error{ColorRole::danger};
inline constexpr ToneColor streaming{ColorRole::info};
ToneColor colorFor(BadgeTone tone);
}  // namespace StatusColor

// A tinted badge's capsule: its tone's colour at this opacity.
inline constexpr double kTintedBadgeFillOpacity = 0.12;

namespace StatusDot {
enum class Status { online, offline, warning, streaming };
inline constexpr double kHaloOpacity = 0.28;
ToneColor color(Status status);
// max(size × 0.55, 3)
double coreDiameter(double size);
// "Online", "Offline", "Warning" or "Streaming".
std::string_view accessibilityLabel(Status status);
}  // namespace StatusDot

template <>
struct RawEnumTable<StatusDot::Status> {
  static constexpr std::array entries{
      RawCase{StatusDot::Status::online, "online"},
      RawCase{StatusDot::Status::offline, "offline"},
      RawCase{StatusDot::Status::warning, "warning"},
      RawCase{StatusDot::Status::streaming, "streaming"},
  };
};

namespace PulseIndicator {
struct Look {
  double scale = 1;
  double opacity = 1;
  bool operator==(const Look&) const = default;
};
// Reduce motion keeps the resting look.
Look look(bool isPulsing, bool reduceMotion);
inline constexpr double kCycleSeconds = 1.0;
}  // namespace PulseIndicator

namespace HostAvatar {
// djb2 over the name's Unicode scalars, wrapping in 64 bits (computed
// unsigned: the signed form would overflow, which C++ leaves undefined).
std::int64_t nameHash(std::string_view name);
struct Hues {
  double first = 0;
  double second = 0;
  bool operator==(const Hues&) const = default;
};
// first = (|hash| mod 360) / 360 (the most negative hash counts as 0);
// second = fractional part of first + 0.1.
Hues hues(std::string_view name);
inline constexpr double kFirstSaturation = 0.6, kFirstBrightness = 0.8;
inline constexpr double kSecondSaturation = 0.7, kSecondBrightness = 0.6;
// Rgba of a hue, saturation and brightness.
Rgba hsb(double hue, double saturation, double brightness);
// The first letters of the first two words, else the first two characters;
// upper-cased. Empty for an empty name.
std::string initials(std::string_view name);
// size × 0.4
inline constexpr double kInitialsScale = 0.4;
}  // namespace HostAvatar

// Sidebar section headers show their title upper-cased; the stored title keeps its case.
std::string sidebarHeaderText(std::string_view title);

}  // namespace tessaran
