// design_tokens.h: the named colours, lengths, opacities, shadows, motions and
// window sizes every component and window draws with. Plain constants, no
// toolkit: the QML module Tessaran.DesignSystem (AppTokens) exposes the same
// values to the views, so a number changes in exactly one place.
//
// Tokens with equal values stay separate members; a component names the one
// it means (AppSpacing::page, not AppSpacing::gutter).
//
//   AppSpacingAdaptive::value(&AppSpacingAdaptive::dense, /*isExpanded=*/true)  // 15
//   AppPalette::amber(/*increasedContrast=*/false)                              // {0.96, 0.62, 0.20, 1}
//   colorOf(ColorRole::danger, AppearanceColors::light())                       // the system red
#pragma once

#include <chrono>
#include <string_view>

namespace tessaran {

// Components 0...1.
struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  constexpr bool operator==(const Rgba&) const = default;
  constexpr Rgba withOpacity(double opacity) const { return {red, green, blue, alpha * opacity}; }
};

// What a colour token refers to. The appearance colours (accent, card
// background, separator, foregrounds) come from the light or the dark set the
// app draws with (AppearanceColors); the rest are fixed hues.
enum class ColorRole {
  accent,
  green,
  orange,
  red,
  amber,
  tint,
  tintSecondary,
  separator,
  cardBackground,
  windowBackground,
  success,
  warning,
  danger,
  info,
  destructive,
  dangerBackground,
  cyan,
  highlight,
  textPrimary,
  secondaryForeground,
  tertiaryForeground,
};

// A role at an opacity: how every tone table below names its colours.
struct ToneColor {
  ColorRole role = ColorRole::textPrimary;
  double opacity = 1;
  constexpr bool operator==(const ToneColor&) const = default;
};

enum class Appearance { light, dark };

// The colours of one appearance: every window, control and component draws
// with these, whatever palette the desktop offers, so a control never mixes
// the desktop's colours with the app's surfaces.
struct AppearanceColors {
  Appearance appearance = Appearance::light;
  Rgba accent;
  Rgba cardBackground;
  Rgba windowBackground;
  // A standard control's face (a button's): the palette's Button colour.
  Rgba controlBackground;
  Rgba separator;
  Rgba textPrimary;
  bool increasedContrast = false;
  bool operator==(const AppearanceColors&) const = default;
  static AppearanceColors light();
  static AppearanceColors dark();
  static AppearanceColors of(Appearance appearance);
};

// The colour a role draws under the given appearance.
Rgba colorOf(ColorRole role, const AppearanceColors& colors);
Rgba colorOf(ToneColor tone, const AppearanceColors& colors);

// Text drawn in a role: the role's hue at the lightness that reads at
// kTextContrast at least on the appearance's window and card backgrounds, on
// a control's face as the style shades it (controlFaceLightest(): a
// destructive button's label) and on the role's own
// tinted capsule (a badge: the role at kTintedFillOpacity over the window or
// a card). The foregrounds come back as they are; they are made to read.
//   inkOf(ColorRole::success, AppearanceColors::light())   // a deeper green
Rgba inkOf(ColorRole role, const AppearanceColors& colors);

// The lightest a standard control's face is drawn in that appearance: Qt's
// Fusion style lifts the palette's Button colour (the darker, the more:
// 20 % for the dark look's), lightens it by 4 % under the pointer and shades
// the top of its gradient 24 % lighter still. A label on the face reads there too.
Rgba controlFaceLightest(const AppearanceColors& colors);

// WCAG 2 contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const Rgba& a, const Rgba& b);
// `color` drawn over an opaque `background`: the colour the eye gets.
Rgba composited(const Rgba& color, const Rgba& background);

// Body text reads at 4.5 : 1 at least (WCAG AA); large text and badges at 3 : 1.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kLargeTextContrast = 3.0;
// The fill of a tinted capsule (TintedBadge, the status pills): the tone at this opacity.
inline constexpr double kTintedFillOpacity = 0.12;

namespace AppPalette {
// The fixed system hues.
inline constexpr Rgba systemGreen{52 / 255.0, 199 / 255.0, 89 / 255.0, 1};
inline constexpr Rgba systemOrange{1.0, 149 / 255.0, 0, 1};
inline constexpr Rgba systemRed{1.0, 59 / 255.0, 48 / 255.0, 1};
inline constexpr Rgba systemBlue{0, 122 / 255.0, 1.0, 1};
inline constexpr Rgba systemCyan{50 / 255.0, 173 / 255.0, 230 / 255.0, 1};
// Resolved on every draw: the increased-contrast setting darkens it; light
// and dark appearance draw the same components.
constexpr Rgba amber(bool increasedContrast) {
  return increasedContrast ? Rgba{0.80, 0.45, 0.05, 1} : Rgba{0.96, 0.62, 0.20, 1};
}
inline constexpr double infoOpacity = 0.7;
inline constexpr double dangerBackgroundOpacity = 0.12;
// Secondary and tertiary text: the primary foreground faded, never below
// body-text contrast on the window or a card.
inline constexpr double secondaryForegroundOpacity = 0.62;
inline constexpr double tertiaryForegroundOpacity = 0.56;
}  // namespace AppPalette

// Fonts: a size ramp over the desktop font, named by text style.
enum class TextStyle {
  largeTitle,
  title,
  title2,
  title3,
  headline,
  body,
  callout,
  subheadline,
  footnote,
  caption,
  caption2
};
enum class FontWeight { regular, medium, semibold, bold };
enum class FontDesign { standard, monospaced, rounded };

struct FontToken {
  TextStyle style = TextStyle::body;
  FontWeight weight = FontWeight::regular;
  FontDesign design = FontDesign::standard;
  bool monospacedDigits = false;
  constexpr bool operator==(const FontToken&) const = default;
};

// Point size of each text style (the desktop's default sizes).
double pointSize(TextStyle style);

namespace AppTypography {
inline constexpr FontToken largeTitle{TextStyle::largeTitle, FontWeight::bold};
inline constexpr FontToken title2Emphasis{TextStyle::title2, FontWeight::bold};
inline constexpr FontToken title3Emphasis{TextStyle::title3, FontWeight::semibold};
inline constexpr FontToken bodyEmphasis{TextStyle::body, FontWeight::medium};
inline constexpr FontToken captionEmphasis{TextStyle::caption, FontWeight::semibold};
inline constexpr FontToken caption{TextStyle::caption};
inline constexpr FontToken captionSecondary{TextStyle::caption};
inline constexpr FontToken titleEmphasis{TextStyle::title, FontWeight::bold};
inline constexpr FontToken title3Medium{TextStyle::title3, FontWeight::medium};
inline constexpr FontToken body{TextStyle::body, FontWeight::regular};
inline constexpr FontToken bodyMonospaced{TextStyle::body, FontWeight::regular, FontDesign::monospaced};
inline constexpr FontToken captionMonospaced{TextStyle::caption, FontWeight::regular, FontDesign::monospaced};
inline constexpr FontToken headline{TextStyle::title3, FontWeight::semibold};
inline constexpr FontToken bodyPlain{TextStyle::body};
inline constexpr FontToken label{TextStyle::caption};
inline constexpr FontToken footnote{TextStyle::footnote};
inline constexpr FontToken metric{TextStyle::title2, FontWeight::semibold, FontDesign::standard, true};
inline constexpr FontToken display{TextStyle::largeTitle, FontWeight::semibold, FontDesign::standard, true};
inline constexpr FontToken displayAlternate = display;
inline constexpr FontToken pageTitle{TextStyle::largeTitle, FontWeight::bold};
inline constexpr FontToken screenTitle{TextStyle::title, FontWeight::bold};
}  // namespace AppTypography

namespace AppSpacing {
inline constexpr double page = 20;
inline constexpr double section = 24;
inline constexpr double card = 16;
inline constexpr double dense = 12;
inline constexpr double inline_ = 8;  // "inline" is a keyword
inline constexpr double tight = 2;
inline constexpr double gutter = 20;
inline constexpr double spacious = 32;
}  // namespace AppSpacing

namespace iPadSpacing {
inline constexpr double page = 25;
inline constexpr double section = 30;
inline constexpr double card = 20;
inline constexpr double dense = 15;
inline constexpr double columnMinWidth = 280;
inline constexpr double columnIdealWidth = 280;
inline constexpr double columnMaxWidth = 360;
}  // namespace iPadSpacing

struct AppSpacingAdaptive {
  double page = 0;
  double section = 0;
  double card = 0;
  double dense = 0;
  // The member from the expanded set (iPadSpacing) or the compact one (AppSpacing).
  static double value(double AppSpacingAdaptive::*member, bool isExpanded);
};

namespace LiquidGlassTokens {
inline constexpr double cornerRadiusSmall = 10;
inline constexpr double cornerRadiusMedium = 16;
inline constexpr double cornerRadiusLarge = 22;
inline constexpr double cornerRadiusExtraLarge = 28;
}  // namespace LiquidGlassTokens

namespace AppConstants {
inline constexpr double insetSmall = 8;
inline constexpr double insetMedium = 12;
inline constexpr double insetLarge = 16;
inline constexpr double cardInset = 16;
inline constexpr double controlInset = 10;
inline constexpr double minimumHitTarget = 44;
inline constexpr double iconSpacing = 8;
inline constexpr double controlHeight = 44;
inline constexpr double iconSizeSmall = 14;
inline constexpr double iconSizeMedium = 20;
inline constexpr double iconSizeInline = 18;
inline constexpr double thumbnailMinWidth = 160;
inline constexpr double thumbnailIdealWidth = 220;
inline constexpr double thumbnailMaxWidth = 420;
inline constexpr double gridMinItemWidth = 160;
inline constexpr double gridMaxItemWidth = 240;
inline constexpr double videoAspectRatio = 0.5625;
inline constexpr double hoverScale = 1.02;
inline constexpr double qrCodeSize = 200;
inline constexpr double avatarSize = 40;
inline constexpr double minimumSpacing = 4;
inline constexpr std::string_view emptyValuePlaceholder = "\u2014";
inline constexpr std::string_view pairingCodePlaceholder = "\u2014 \u2014 \u2014 \u2014 \u2014 \u2014";
}  // namespace AppConstants

struct AppShadowStyle {
  Rgba color;
  double radius = 0;
  double x = 0;
  double y = 0;
  constexpr bool operator==(const AppShadowStyle&) const = default;
  // Black (or `color`) at `opacity`.
  static constexpr AppShadowStyle make(Rgba color, double opacity, double radius, double x, double y) {
    return {color.withOpacity(opacity), radius, x, y};
  }
};

namespace AppShadow {
inline constexpr Rgba kBlack{0, 0, 0, 1};
inline constexpr AppShadowStyle soft = AppShadowStyle::make(kBlack, 0.06, 4, 0, 1);
inline constexpr AppShadowStyle floating = AppShadowStyle::make(kBlack, 0.18, 12, 0, 4);
inline constexpr AppShadowStyle floatingHover = AppShadowStyle::make(kBlack, 0.30, 12, 0, 4);
inline constexpr AppShadowStyle tile = AppShadowStyle::make(kBlack, 0.10, 8, 0, 2);
inline constexpr AppShadowStyle tileHover = AppShadowStyle::make(kBlack, 0.20, 8, 0, 2);
inline constexpr AppShadowStyle hairline = AppShadowStyle::make(kBlack, 0.03, 2, 0, 0.5);
inline constexpr AppShadowStyle card = AppShadowStyle::make(kBlack, 0.12, 6, 0, 2);
// What a flat card draws: nothing.
inline constexpr AppShadowStyle none = AppShadowStyle::make(kBlack, 0, 0, 0, 0);
}  // namespace AppShadow

namespace MacChrome {
inline constexpr double workspaceMinWidth = 920;
inline constexpr double workspaceMinHeight = 560;
inline constexpr double workspaceDefaultWidth = 1100;
inline constexpr double workspaceDefaultHeight = 720;
inline constexpr double toolbarHeight = 52;
inline constexpr double toolbarButtonSize = 32;
inline constexpr double toolbarInset = 16;
inline constexpr double toolbarSpacing = 12;
inline constexpr double popoverWidth = 360;
inline constexpr double popoverWideWidth = 380;
inline constexpr double popoverMaxHeight = 560;
inline constexpr double sidebarMinWidth = 220;
inline constexpr double sidebarIdealWidth = 280;
inline constexpr double panelInset = 16;
inline constexpr double panelSpacing = 24;
inline constexpr double onboardingWidth = 760;
inline constexpr double onboardingHeight = 560;
inline constexpr double statusBarHeight = 64;
inline constexpr double settingsWidth = 656;
}  // namespace MacChrome

enum class Curve { easeIn, easeOut, easeInOut, spring };

// A timed curve, or a spring given by response and damping fraction.
struct Motion {
  Curve curve = Curve::easeInOut;
  double duration = 0;  // seconds; a spring's response
  double dampingFraction = 1;
  constexpr bool operator==(const Motion&) const = default;
};

namespace MacHover {
inline constexpr double scale = 1.02;
inline constexpr Motion animation{Curve::easeOut, 0.18};
inline constexpr Motion quickAnimation{Curve::easeOut, 0.14};
inline constexpr Motion pressAnimation{Curve::easeIn, 0.10};
}  // namespace MacHover

namespace AppMotion {
inline constexpr Motion fast{Curve::easeInOut, 0.15};
inline constexpr Motion standard{Curve::easeInOut, 0.25};
inline constexpr Motion spring{Curve::spring, 0.35, 0.85};
inline constexpr Motion gentle{Curve::easeInOut, 0.18};
inline constexpr Motion micro{Curve::easeInOut, 0.12};
inline constexpr Motion snappySpring{Curve::spring, 0.2, 0.95};
inline constexpr Motion bouncySpring{Curve::spring, 0.4, 0.75};
inline constexpr std::chrono::seconds shortDwell{3};
inline constexpr std::chrono::seconds longDwell{4};
inline constexpr double shortDwellSeconds = 3.0;
inline constexpr double longDwellSeconds = 4.0;
}  // namespace AppMotion

namespace AppOverlay {
inline constexpr double scrim = 0.4;
inline constexpr double dim = 0.5;
inline constexpr double nearlyOpaque = 0.85;
inline constexpr double clear = 0.0;
inline constexpr double heavy = 0.7;
inline constexpr double hoverFill = 0.08;
inline constexpr double medium = 0.6;
inline constexpr double pressedFill = 0.12;
inline constexpr double disabled = 0.4;
}  // namespace AppOverlay

}  // namespace tessaran
