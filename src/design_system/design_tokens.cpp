/*
 * Maps colour roles, text styles and spacing members to drawing values, and derives label colours
 * that stay readable. colorOf picks a field of the given AppearanceColors or a fixed AppPalette
 * hue. inkOf starts from that colour, flattens it and searches for a lightness whose contrastRatio
 * holds on six surfaces, one of them from controlFaceLightest. No state is kept, so results depend
 * on the arguments and constants alone.
 */
#include "design_system/design_tokens.h"

#include <algorithm>
#include <cmath>

namespace tessaran {

AppearanceColors AppearanceColors::light() {
  return {
      .appearance = Appearance::light,
      .accent = {28 / 255.0, 113 / 255.0, 216 / 255.0, 1},
      .cardBackground = {1, 1, 1, 1},
      .windowBackground = {246 / 255.0, 245 / 255.0, 244 / 255.0, 1},
      .controlBackground = {239 / 255.0, 239 / 255.0, 239 / 255.0, 1},
      .separator = {0, 0, 0, 0.12},
      .textPrimary = {0, 0, 0, 1},
      .increasedContrast = false,
  };
}

AppearanceColors AppearanceColors::dark() {
  return {
      .appearance = Appearance::dark,
      .accent = {28 / 255.0, 113 / 255.0, 216 / 255.0, 1},
      .cardBackground = {48 / 255.0, 48 / 255.0, 48 / 255.0, 1},
      .windowBackground = {36 / 255.0, 36 / 255.0, 36 / 255.0, 1},
      .controlBackground = {58 / 255.0, 58 / 255.0, 58 / 255.0, 1},
      .separator = {1, 1, 1, 0.14},
      .textPrimary = {1, 1, 1, 1},
      .increasedContrast = false,
  };
}

AppearanceColors AppearanceColors::of(Appearance appearance) {
  // A value other than dark gets the light set.
  return appearance == Appearance::dark ? dark() : light();
}

Rgba colorOf(ColorRole role, const AppearanceColors& colors) {
  switch (role) {
    case ColorRole::accent:
    case ColorRole::tint:
      return colors.accent;
    case ColorRole::green:
    case ColorRole::success:
      return AppPalette::systemGreen;
    case ColorRole::orange:
    case ColorRole::tintSecondary:
    case ColorRole::warning:
      return AppPalette::systemOrange;
    case ColorRole::red:
    case ColorRole::danger:
    case ColorRole::destructive:
      return AppPalette::systemRed;
    case ColorRole::dangerBackground:
      return AppPalette::systemRed.withOpacity(AppPalette::dangerBackgroundOpacity);
    case ColorRole::amber:
    case ColorRole::highlight:
      return AppPalette::amber(colors.increasedContrast);
    case ColorRole::separator:
      return colors.separator;
    case ColorRole::cardBackground:
      return colors.cardBackground;
    case ColorRole::windowBackground:
      return colors.windowBackground;
    case ColorRole::info:
      return AppPalette::systemBlue.withOpacity(AppPalette::infoOpacity);
    case ColorRole::cyan:
      return AppPalette::systemCyan;
    case ColorRole::textPrimary:
      return colors.textPrimary;
    case ColorRole::secondaryForeground:
      return colors.textPrimary.withOpacity(AppPalette::secondaryForegroundOpacity);
    case ColorRole::tertiaryForeground:
      return colors.textPrimary.withOpacity(AppPalette::tertiaryForegroundOpacity);
  }
  // Reached only for a value outside the enumerators, since the switch returns for each of them.
  return colors.textPrimary;
}

Rgba colorOf(ToneColor tone, const AppearanceColors& colors) {
  // Opacities multiply: dangerBackground already carries 0.12, so a tone of 0.5 on it ends at
  // 0.06.
  return colorOf(tone.role, colors).withOpacity(tone.opacity);
}

namespace {

// Undoes the sRGB transfer curve, because luminance has to be summed in linear light: a channel of
// 0.5 becomes about 0.214.
double linear(double channel) {
  return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// Alpha is ignored, so a translucent colour must go through composited() before its contrast means
// anything.
double luminance(const Rgba& color) {
  return 0.2126 * linear(color.red) + 0.7152 * linear(color.green) + 0.0722 * linear(color.blue);
}

struct Hsl {
  double hue = 0;  // 0...1
  double saturation = 0;
  double lightness = 0;
};

// The accent (28, 113, 216 of 255) gives lightness 244/510 = 0.478, saturation 188/244 = 0.770 and
// hue (4 - 85/188)/6 = 0.591. Alpha is dropped.
Hsl toHsl(const Rgba& color) {
  const double high = std::max({color.red, color.green, color.blue});
  const double low = std::min({color.red, color.green, color.blue});
  Hsl hsl{0, 0, (high + low) / 2};
  const double range = high - low;
  // Greys leave here with hue and saturation 0; going on would divide by a zero range.
  if (range <= 0) return hsl;
  hsl.saturation = hsl.lightness > 0.5 ? range / (2 - high - low) : range / (high + low);
  if (high == color.red) {
    // Adding 6 when green is below blue keeps the hue from going negative once divided by 6.
    hsl.hue = (color.green - color.blue) / range + (color.green < color.blue ? 6 : 0);
  } else if (high == color.green) {
    hsl.hue = (color.blue - color.red) / range + 2;
  } else {
    hsl.hue = (color.red - color.green) / range + 4;
  }
  hsl.hue /= 6;
  return hsl;
}

Rgba fromHsl(const Hsl& hsl) {
  if (hsl.saturation <= 0) return {hsl.lightness, hsl.lightness, hsl.lightness, 1};
  const double q = hsl.lightness < 0.5 ? hsl.lightness * (1 + hsl.saturation)
                                       : hsl.lightness + hsl.saturation - hsl.lightness * hsl.saturation;
  const double p = 2 * hsl.lightness - q;
  auto channel = [p, q](double t) {
    // Wraps the shifted hue into 0...1: a hue of 0.1 less a third is -0.233 and becomes 0.767.
    t -= std::floor(t);
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  return {channel(hsl.hue + 1.0 / 3), channel(hsl.hue), channel(hsl.hue - 1.0 / 3), 1};
}

}  // namespace

double contrastRatio(const Rgba& a, const Rgba& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  // Taking the larger luminance on top makes the argument order irrelevant; black and white give
  // 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The background's own alpha is not read and the result is opaque: black at 0.12 over white gives
// 0.88 in each channel.
Rgba composited(const Rgba& color, const Rgba& background) {
  const double a = color.alpha;
  return {color.red * a + background.red * (1 - a), color.green * a + background.green * (1 - a),
          color.blue * a + background.blue * (1 - a), 1};
}

Rgba controlFaceLightest(const AppearanceColors& colors) {
  const Rgba& face = colors.controlBackground;
  // As Fusion computes it (QQuickFusionStyle::buttonColor, gradientStart):
  // qGray of the 8-bit colour, then QColor::lighter by whole percents.
  auto eightBit = [](double channel) { return static_cast<int>(std::lround(channel * 255)); };
  // The weights add up to 32, so a neutral face keeps its value: 58 stays 58.
  const int gray = (eightBit(face.red) * 11 + eightBit(face.green) * 16 + eightBit(face.blue) * 5) / 32;
  // The dark face gives (180 - 58) / 6 = 20 in whole numbers, a lift of 1.20. For the light face,
  // 239, the term is negative, so the floor of 1 applies and the lift is 1.01.
  const double lift = (100 + std::max(1, (180 - gray) / 6)) / 100.0;
  constexpr double kHovered = 1.04;
  constexpr double kGradientTop = 1.24;
  const double factor = lift * kHovered * kGradientTop;
  // Clamping matters on the light face, where 0.937 times about 1.30 passes 1 and the result is
  // white. The dark face reaches about 0.352.
  auto lighter = [factor](double channel) { return std::min(1.0, channel * factor); };
  return {lighter(face.red), lighter(face.green), lighter(face.blue), 1};
}

Rgba inkOf(ColorRole role, const AppearanceColors& colors) {
  if (role == ColorRole::textPrimary || role == ColorRole::secondaryForeground ||
      role == ColorRole::tertiaryForeground) {
    return colorOf(role, colors);
  }
  const Rgba tone = colorOf(role, colors);
  // Flattened over the card because info and dangerBackground are translucent, while the contrast
  // and HSL steps read only opaque channels.
  const Rgba hue = composited(tone, colors.cardBackground);
  const Rgba tint = tone.withOpacity(kTintedFillOpacity);
  // One candidate has to read on all of these, so a surface added here can only keep or tighten
  // the result.
  const Rgba surfaces[] = {colors.windowBackground,
                           colors.cardBackground,
                           colors.controlBackground,
                           controlFaceLightest(colors),
                           composited(tint, colors.windowBackground),
                           composited(tint, colors.cardBackground)};
  const Hsl start = toHsl(hue);
  // A little above the bar: drawn in 8-bit channels the colour may round down.
  constexpr double kAimedContrast = kTextContrast + 0.2;
  auto reads = [&](double lightness) {
    const Rgba candidate = fromHsl({start.hue, start.saturation, lightness});
    return std::all_of(std::begin(surfaces), std::end(surfaces),
                       [&](const Rgba& surface) { return contrastRatio(candidate, surface) >= kAimedContrast; });
  };
  // Returns the flattened colour itself, without a round trip through HSL, when it already reads.
  if (reads(start.lightness)) return hue;
  // Darker on a light appearance, lighter on a dark one, by as little as reads.
  const bool darken = colors.appearance == Appearance::light;
  // The search relies on black (light) or white (dark) reading on all the surfaces: this end is
  // not tested, and it is the result if no middle passes.
  double toward = darken ? 0.0 : 1.0;
  double from = start.lightness;
  // Bisection: toward only moves to a lightness that passed, from only to one that failed. Green
  // on light starts at 0.492; the middle 0.246 reads, so 0.369 is tried next. Forty halvings leave
  // a gap below 1e-12.
  for (int step = 0; step < 40; ++step) {
    const double middle = (from + toward) / 2;
    if (reads(middle)) {
      toward = middle;
    } else {
      from = middle;
    }
  }
  // Uses toward, not from, because from is on the side that failed.
  return fromHsl({start.hue, start.saturation, toward});
}

double pointSize(TextStyle style) {
  switch (style) {
    case TextStyle::largeTitle:
      return 26;
    case TextStyle::title:
      return 22;
    case TextStyle::title2:
      return 17;
    case TextStyle::title3:
      return 15;
    case TextStyle::headline:
      return 13;
    case TextStyle::body:
      return 13;
    case TextStyle::callout:
      return 12;
    case TextStyle::subheadline:
      return 11;
    case TextStyle::footnote:
      return 10;
    case TextStyle::caption:
      return 10;
    case TextStyle::caption2:
      return 10;
  }
  // Falls back to the body size for a value outside the enumerators.
  return 13;
}

double AppSpacingAdaptive::value(double AppSpacingAdaptive::*member, bool isExpanded) {
  // Both sets are filled by position, so the values must follow the struct's order of page,
  // section, card, dense; as they are all doubles, a swap would still compile.
  const AppSpacingAdaptive spacing =
      isExpanded ? AppSpacingAdaptive{iPadSpacing::page, iPadSpacing::section, iPadSpacing::card, iPadSpacing::dense}
                 : AppSpacingAdaptive{AppSpacing::page, AppSpacing::section, AppSpacing::card, AppSpacing::dense};
  return spacing.*member;
}

}  // namespace tessaran
