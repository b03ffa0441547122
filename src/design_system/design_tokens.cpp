#include "design_system/design_tokens.h"

namespace tessaran {

DesktopColors DesktopColors::light() {
  return {
      .accent = {53 / 255.0, 132 / 255.0, 228 / 255.0, 1},
      .cardBackground = {1, 1, 1, 1},
      .windowBackground = {246 / 255.0, 245 / 255.0, 244 / 255.0, 1},
      .separator = {0, 0, 0, 0.1},
      .textPrimary = {0, 0, 0, 0.85},
      .increasedContrast = false,
  };
}

Rgba colorOf(ColorRole role, const DesktopColors& desktop) {
  switch (role) {
    case ColorRole::accent:
    case ColorRole::tint:
      return desktop.accent;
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
      return AppPalette::amber(desktop.increasedContrast);
    case ColorRole::separator:
      return desktop.separator;
    case ColorRole::cardBackground:
      return desktop.cardBackground;
    case ColorRole::windowBackground:
      return desktop.windowBackground;
    case ColorRole::info:
      return AppPalette::systemBlue.withOpacity(AppPalette::infoOpacity);
    case ColorRole::cyan:
      return AppPalette::systemCyan;
    case ColorRole::textPrimary:
      return desktop.textPrimary;
    case ColorRole::secondaryForeground:
      return desktop.textPrimary.withOpacity(AppPalette::secondaryForegroundOpacity);
    case ColorRole::tertiaryForeground:
      return desktop.textPrimary.withOpacity(AppPalette::tertiaryForegroundOpacity);
  }
  return desktop.textPrimary;
}

Rgba colorOf(ToneColor tone, const DesktopColors& desktop) {
  return colorOf(tone.role, desktop).withOpacity(tone.opacity);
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
  return 13;
}

double AppSpacingAdaptive::value(double AppSpacingAdaptive::*member, bool isExpanded) {
  const AppSpacingAdaptive spacing =
      isExpanded ? AppSpacingAdaptive{iPadSpacing::page, iPadSpacing::section, iPadSpacing::card, iPadSpacing::dense}
                 : AppSpacingAdaptive{AppSpacing::page, AppSpacing::section, AppSpacing::card, AppSpacing::dense};
  return spacing.*member;
}

}  // namespace tessaran
