/*
 * Checks the fixed numbers and mappings of the design system: spacing, colours and contrast,
 * badges and dots, host avatars, onboarding pills and steps, and the icon table. The functions
 * under test are called directly with plain values, so no window or event loop is involved. Much
 * of it is table driven: a local Case struct holds input and expected output, one loop runs the
 * rows, and several loops stream the row's name into the failure message. The colour tests build
 * an AppearanceColors value, change fields on that copy and resolve roles against it. The last
 * test differs in that it reads the file system.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "design_system/design_tokens.h"
#include "design_system/onboarding_indicators.h"
#include "design_system/status_indicators.h"
#include "design_system/symbols.h"

#include <filesystem>

namespace tessaran {
namespace {

TEST(DesignTokens, AdaptiveSpacingPicksTheExpandedOrCompactSet) {
  struct Case {
    // A pointer to a data member lets one table address different spacing fields. The flag then
    // selects the set: dense is 12 compact and 15 expanded, page 20 and 25.
    double AppSpacingAdaptive::*member;
    bool expanded;
    double expected;
  };
  const Case cases[] = {
      {&AppSpacingAdaptive::dense, false, 12}, {&AppSpacingAdaptive::dense, true, 15},
      {&AppSpacingAdaptive::page, false, 20},  {&AppSpacingAdaptive::page, true, 25},
      {&AppSpacingAdaptive::section, true, 30}, {&AppSpacingAdaptive::card, false, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(AppSpacingAdaptive::value(c.member, c.expanded), c.expected);
}

TEST(DesignTokens, AmberFollowsIncreasedContrastOnly) {
  auto colors = AppearanceColors::light();
  EXPECT_EQ(colorOf(ColorRole::amber, colors), (Rgba{0.96, 0.62, 0.20, 1}));
  // The flag is set on the local copy alone, so the two amber results differ by this one input.
  colors.increasedContrast = true;
  EXPECT_EQ(colorOf(ColorRole::amber, colors), (Rgba{0.80, 0.45, 0.05, 1}));
  EXPECT_EQ(colorOf(ColorRole::highlight, colors), colorOf(ColorRole::amber, colors));
  // The dark appearance draws the same components.
  colors = AppearanceColors::dark();
  // Assigning dark() replaced the whole struct, including the flag set earlier, so it has to be
  // set again here.
  colors.increasedContrast = true;
  EXPECT_EQ(colorOf(ColorRole::amber, colors), (Rgba{0.80, 0.45, 0.05, 1}));
}

TEST(DesignTokens, AppearanceRolesComeFromTheAppearance) {
  auto colors = AppearanceColors::light();
  // Made-up colours show that the lookup reads the struct passed in; a role wired to a built-in
  // constant would fail the next two checks.
  colors.cardBackground = {0.2, 0.2, 0.2, 1};
  colors.accent = {0.5, 0, 0.5, 1};
  EXPECT_EQ(colorOf(ColorRole::cardBackground, colors), colors.cardBackground);
  EXPECT_EQ(colorOf(ColorRole::accent, colors), colors.accent);
  EXPECT_EQ(colorOf(ColorRole::info, colors).alpha, 0.7);
  // A tone's opacity multiplies the alpha the role already has instead of replacing it: 0.7 * 0.28
  // = 0.196.
  EXPECT_EQ(colorOf(ToneColor{ColorRole::info, 0.28}, colors).alpha, 0.7 * 0.28);
  EXPECT_EQ(AppearanceColors::of(Appearance::dark), AppearanceColors::dark());
  EXPECT_EQ(AppearanceColors::of(Appearance::light), AppearanceColors::light());
}

// A button's face as the style draws it: the dark look's #3a3a3a face is
// lifted to #454545 and shaded up to #555555 at the top of its gradient,
// #585858 under the pointer (a label there read at 4.1 : 1 when its ink was
// chosen for a face only 24 % lighter); the light look's reaches white.
TEST(DesignTokens, ControlFaceLightestIsTheStylesHoveredGradientTop) {
  const Rgba dark = controlFaceLightest(AppearanceColors::dark());
  // The tolerance is in 8-bit steps, so a top shade from 86 to 90 passes. The next two checks are
  // exact, because the face must stay a neutral grey.
  EXPECT_NEAR(dark.red * 255, 88, 2);
  EXPECT_EQ(dark.red, dark.green);
  EXPECT_EQ(dark.red, dark.blue);
  EXPECT_EQ(controlFaceLightest(AppearanceColors::light()), (Rgba{1, 1, 1, 1}));
  // The danger ink, a destructive button's label, reads there.
  EXPECT_GE(contrastRatio(inkOf(ColorRole::danger, AppearanceColors::dark()), Rgba{88 / 255.0, 88 / 255.0, 88 / 255.0, 1}),
            kTextContrast);
}

// Every text role reads on the surfaces it is drawn on, in both appearances:
// body text at 4.5 : 1, a coloured role's ink on its own tinted capsule (a
// badge) too, each ink keeping its role's hue.
TEST(DesignTokens, TextRolesReadOnEverySurfaceInBothAppearances) {
  struct Case {
    const char* name;
    ColorRole role;
  };
  const Case roles[] = {
      {"textPrimary", ColorRole::textPrimary},   {"secondary", ColorRole::secondaryForeground},
      {"tertiary", ColorRole::tertiaryForeground}, {"success", ColorRole::success},
      {"warning", ColorRole::warning},           {"danger", ColorRole::danger},
      {"info", ColorRole::info},                 {"highlight", ColorRole::highlight},
      {"accent", ColorRole::accent},
  };
  // Returns the hue in degrees from 0 up to 360, or -1 for a grey, which has no hue. For {0.80,
  // 0.45, 0.05} red is highest and the spread is 0.75, so (0.45 - 0.05) / 0.75 = 0.533, times 60
  // gives 32 degrees.
  auto hueOf = [](const Rgba& c) {
    const double high = std::max({c.red, c.green, c.blue});
    const double low = std::min({c.red, c.green, c.blue});
    // Equal channels would make the divisions below divide by zero.
    if (high - low < 1e-9) return -1.0;
    // The exact comparison works because high is a copy of one of the channels. The sector formula
    // can go negative when red is highest: {1, 0, 0.5} gives -0.5, or -30 degrees, which the final
    // step turns into 330.
    double hue = high == c.red ? std::fmod((c.green - c.blue) / (high - low), 6.0)
                 : high == c.green ? (c.blue - c.red) / (high - low) + 2
                                   : (c.red - c.green) / (high - low) + 4;
    return std::fmod(hue * 60 + 360, 360.0);
  };
  for (const auto& colors : {AppearanceColors::light(), AppearanceColors::dark()}) {
    const char* appearance = colors.appearance == Appearance::dark ? "dark" : "light";
    for (const auto& c : roles) {
      // Flattened on the card first, because hueOf ignores alpha and would otherwise judge a
      // translucent ink by a colour nobody sees.
      const Rgba ink = composited(inkOf(c.role, colors), colors.cardBackground);
      // Each role is tested on these two surfaces; the coloured roles add four more below.
      std::vector<Rgba> surfaces{colors.windowBackground, colors.cardBackground};
      const Rgba tone = colorOf(c.role, colors);
      // The three plain text roles are left out of the hue check and of the tinted surfaces, so a
      // new text role in the table must be excluded here too.
      const bool coloured = c.role != ColorRole::textPrimary && c.role != ColorRole::secondaryForeground &&
                            c.role != ColorRole::tertiaryForeground;
      if (coloured) {
        // The capsule is itself translucent, so its real colour depends on what lies beneath it:
        // window and card give two different surfaces.
        surfaces.push_back(composited(tone.withOpacity(kTintedFillOpacity), colors.windowBackground));
        surfaces.push_back(composited(tone.withOpacity(kTintedFillOpacity), colors.cardBackground));
        // A destructive button's label on the face, shaded lighter at its top.
        surfaces.push_back(colors.controlBackground);
        surfaces.push_back(controlFaceLightest(colors));
        // Tone and ink are both flattened on the same card before their hues are compared, so the
        // background influences both. The ink may be darker or lighter but may turn by one degree
        // at most.
        const double hue = hueOf(composited(tone, colors.cardBackground));
        EXPECT_NEAR(hueOf(ink), hue, 1.0) << appearance << " " << c.name;
      }
      for (const auto& surface : surfaces) {
        // The ink is blended again for each surface, since a translucent ink takes on part of the
        // colour under it and its contrast changes with it.
        const Rgba drawn = composited(inkOf(c.role, colors), surface);
        EXPECT_GE(contrastRatio(drawn, surface), kTextContrast) << appearance << " " << c.name;
      }
    }
  }
  // On the light appearance the system green reads at 2 : 1 only: its ink is deeper.
  const auto light = AppearanceColors::light();
  // Shows why inkOf exists apart from colorOf: the raw green misses even the lower limit for large
  // text, so the ink must be another colour.
  EXPECT_LT(contrastRatio(AppPalette::systemGreen, light.cardBackground), kLargeTextContrast);
  EXPECT_NE(inkOf(ColorRole::success, light), AppPalette::systemGreen);
  // White on black fixes the scale of the ratio: (1 + 0.05) / (0 + 0.05) = 21.
  EXPECT_NEAR(contrastRatio(Rgba{1, 1, 1, 1}, Rgba{0, 0, 0, 1}), 21.0, 1e-9);
}

TEST(DesignTokens, FixedValues) {
  EXPECT_EQ(AppConstants::pairingCodePlaceholder.size(), 23u);
  EXPECT_EQ(AppConstants::emptyValuePlaceholder, "\u2014");
  EXPECT_EQ(AppTypography::display, AppTypography::displayAlternate);
  // The tile shadows differ only in opacity.
  auto hover = AppShadow::tileHover;
  // With the opacity evened out, comparing the whole struct covers the remaining fields at once,
  // and a field added to its equality later is covered too.
  hover.color.alpha = AppShadow::tile.color.alpha;
  EXPECT_EQ(hover, AppShadow::tile);
  EXPECT_DOUBLE_EQ(AppShadow::tile.color.alpha, 0.10);
  EXPECT_DOUBLE_EQ(AppShadow::tileHover.color.alpha, 0.20);
  EXPECT_EQ(AppShadow::none.color.alpha, 0);
}

TEST(StatusIndicators, ToneAndDotColours) {
  struct Case {
    BadgeTone tone;
    ToneColor expected;
  };
  const Case cases[] = {
      {BadgeTone::neutral, {ColorRole::secondaryForeground}}, {BadgeTone::info, {ColorRole::info}},
      {BadgeTone::positive, {ColorRole::success}},            {BadgeTone::warning, {ColorRole::warning}},
      {BadgeTone::danger, {ColorRole::danger}},
  };
  // A role written without an opacity must equal what colorFor returns, so these tones carry no
  // extra fade. The raw value names the failing tone.
  for (const auto& c : cases) EXPECT_EQ(StatusColor::colorFor(c.tone), c.expected) << rawValue(c.tone);
  EXPECT_EQ(StatusDot::color(StatusDot::Status::streaming), ToneColor{ColorRole::info});
  EXPECT_EQ(StatusDot::color(StatusDot::Status::offline), ToneColor{ColorRole::secondaryForeground});
  EXPECT_EQ(StatusDot::accessibilityLabel(StatusDot::Status::streaming), "Streaming");
  // Small dots get a relatively larger core: 10 gives 5.5, which is 55 %, while the same share of
  // 4 would be 2.2 and not the 3 expected here.
  EXPECT_EQ(StatusDot::coreDiameter(4), 3);
  EXPECT_DOUBLE_EQ(StatusDot::coreDiameter(10), 5.5);
}

// The second flag wins over the first: true with false gives the enlarged, half-faded look, and
// setting the second flag brings back 1.0 and 1.0, the same as when the first is off.
TEST(StatusIndicators, PulseRestsUnderReduceMotion) {
  EXPECT_EQ(PulseIndicator::look(true, false), (PulseIndicator::Look{1.3, 0.5}));
  EXPECT_EQ(PulseIndicator::look(true, true), (PulseIndicator::Look{1.0, 1.0}));
  EXPECT_EQ(PulseIndicator::look(false, false), (PulseIndicator::Look{1.0, 1.0}));
}

// Two or more words give the first character of the first two, so "one two three" becomes OT; a
// single word gives up to two of its own characters. Runs of spaces and blanks at the ends do not
// count as words, and an empty name gives an empty string.
TEST(HostAvatar, Initials) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"Mac Studio", "MS"},   {"mac", "MA"},         {"x", "X"},           {"", ""},
      {"  Build   Box ", "BB"}, {"one two three", "OT"}, {"\u00e9cole", "\u00c9C"},
      // A character of several scalars stays whole.
      {"e\u0301t\u00e9 x", "E\u0301X"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAvatar::initials(c.name), c.expected) << c.name;
}

TEST(HostAvatar, HashWrapsAndHuesStayInRange) {
  EXPECT_EQ(HostAvatar::nameHash(""), 5381);
  // One step of the hash is the old value times 33 plus the byte: 5381 * 33 + 97 = 177670.
  EXPECT_EQ(HostAvatar::nameHash("a"), 5381 * 33 + 97);
  // Long names wrap around 64 bits instead of overflowing.
  const std::string longName(200, 'z');
  // The reference value is computed unsigned, where wrapping is defined; signed overflow would be
  // undefined behaviour. It is converted to signed only for the final comparison.
  std::uint64_t expected = 5381;
  // Plain char may be signed, so a byte of 0x80 or more would otherwise be added as a negative
  // number.
  for (char c : longName) expected = expected * 33 + static_cast<unsigned char>(c);
  EXPECT_EQ(HostAvatar::nameHash(longName), static_cast<std::int64_t>(expected));
  // The range includes 0 and excludes 1. The names cover the empty string, a long one and
  // non-ASCII bytes.
  for (const char* name : {"", "Mac Studio", "x", "a very long host name indeed", "\u65e5\u672c"}) {
    const auto hues = HostAvatar::hues(name);
    EXPECT_GE(hues.first, 0);
    EXPECT_LT(hues.first, 1);
    EXPECT_GE(hues.second, 0);
    EXPECT_LT(hues.second, 1);
    // A second call must give the same pair, so a host keeps its colours.
    EXPECT_EQ(hues, HostAvatar::hues(name));
  }
  // 5381 mod 360 = 341: the second hue wraps past 1.
  const auto empty = HostAvatar::hues("");
  EXPECT_DOUBLE_EQ(empty.first, 341.0 / 360.0);
  // 341 / 360 is about 0.947; adding 0.1 gives 1.047, and 0.047 is left after the wrap. The
  // tolerance absorbs the rounding of that subtraction.
  EXPECT_NEAR(empty.second, 341.0 / 360.0 + 0.1 - 1.0, 1e-12);
}

TEST(HostAvatar, HsbCorners) {
  EXPECT_EQ(HostAvatar::hsb(0, 1, 1), (Rgba{1, 0, 0, 1}));
  // Hue runs from 0 to 1, so a third of the circle is pure green. One third has no exact binary
  // form, so only the full channel is compared.
  EXPECT_EQ(HostAvatar::hsb(1.0 / 3.0, 1, 1).green, 1);
  EXPECT_EQ(HostAvatar::hsb(0.5, 0, 0.6), (Rgba{0.6, 0.6, 0.6, 1}));
}

// The sharp s becomes two letters, so the result can be longer than the title, and mapping one
// character to one character would not pass.
TEST(SidebarHeader, ShowsTitleUpperCased) {
  EXPECT_EQ(sidebarHeaderText("Simulators"), "SIMULATORS");
  EXPECT_EQ(sidebarHeaderText("stra\u00dfe"), "STRASSE");
}

TEST(OnboardingIndicators, StatusRowTones) {
  EXPECT_EQ(OnboardingStatusRow::color(OnboardingStatusRow::Tone::checking), ToneColor{ColorRole::amber});
  EXPECT_EQ(OnboardingStatusRow::color(OnboardingStatusRow::Tone::neutral), ToneColor{ColorRole::secondaryForeground});
  EXPECT_EQ(OnboardingStatusRow::color(OnboardingStatusRow::Tone::error), ToneColor{ColorRole::danger});
}

// A pill is checked as a whole: text, symbol, fill and animation key. The allowed row passes its
// own label, which becomes the text, while the rows with std::nullopt get the built-in wording or
// the warning's message. Markup in a message must come through unchanged.
TEST(OnboardingIndicators, PillStates) {
  using Kind = OnboardingPillState::Kind;
  struct Case {
    OnboardingPillState state;
    std::optional<std::string> label;
    std::string text;
    // Empty means the pill has no symbol, as in the checking row.
    std::optional<std::string_view> symbol;
    ToneColor fill;
    // A warning's key contains its message, so a new message yields a new key even though the kind
    // is the same; the other kinds use a fixed word.
    std::string key;
  };
  const Case cases[] = {
      {OnboardingPillState::warning("Disk <b>full</b>"), std::nullopt, "Disk <b>full</b>",
       "exclamationmark.triangle.fill", {ColorRole::warning, 0.12}, "warning:Disk <b>full</b>"},
      {{Kind::idle, ""}, std::nullopt, "Not asked yet", "questionmark.circle", {ColorRole::cardBackground}, "idle"},
      {{Kind::checking, ""}, std::nullopt, "Checking\u2026", std::nullopt, {ColorRole::cardBackground}, "checking"},
      {{Kind::allowed, ""}, "Granted", "Granted", "checkmark.circle.fill", {ColorRole::success, 0.12}, "allowed"},
      {{Kind::blocked, ""}, std::nullopt, "Blocked", "xmark.octagon.fill", {ColorRole::danger, 0.12}, "blocked"},
      {{Kind::unavailable, ""}, std::nullopt, "Unavailable", "wifi.slash", {ColorRole::warning, 0.12}, "unavailable"},
  };
  for (const auto& c : cases) {
    const auto look = onboardingPill(c.state, c.label);
    EXPECT_EQ(look.text, c.text);
    EXPECT_EQ(look.symbol, c.symbol) << c.text;
    EXPECT_EQ(look.fill, c.fill) << c.text;
    EXPECT_EQ(look.animationKey, c.key) << c.text;
  }
  // Equality: warnings compare by message; other payload-free cases by kind.
  EXPECT_NE(OnboardingPillState::warning("a"), OnboardingPillState::warning("b"));
  // The message is ignored for idle, so differing leftovers in that field do not make two states
  // unequal.
  EXPECT_EQ((OnboardingPillState{Kind::idle, "x"}), (OnboardingPillState{Kind::idle, "y"}));
}

// The Look values are given by position. Without reduced motion the fourth runs 0.4, 1.05, 1.0, an
// overshoot that settles; with it the fourth stays at 1.0 and the first at 0, while the last still
// goes from 0 to 1.
TEST(OnboardingIndicators, SuccessBurstPhases) {
  using Phase = OnboardingSuccessBurst::Phase;
  using Look = OnboardingSuccessBurst::Look;
  EXPECT_EQ(OnboardingSuccessBurst::look(Phase::pre, false), (Look{0, 132, 0, 0.4, 0}));
  EXPECT_EQ(OnboardingSuccessBurst::look(Phase::ringExpanding, false), (Look{0.7, 220, 1, 1.05, 1}));
  EXPECT_EQ(OnboardingSuccessBurst::look(Phase::checkSettled, false), (Look{0, 220, 1, 1.0, 1}));
  // Reduce motion: no ring, no scaling; the check mark still fades in.
  EXPECT_EQ(OnboardingSuccessBurst::look(Phase::pre, true), (Look{0, 132, 0, 1.0, 0}));
  EXPECT_EQ(OnboardingSuccessBurst::look(Phase::ringExpanding, true), (Look{0, 220, 0, 1.0, 1}));
}

TEST(OnboardingIndicators, StepCountClampsAndLabels) {
  struct Case {
    // Wider than the int results, so that clamping has to happen before narrowing: cutting the
    // largest long long down to 32 bits first would give -1, and step 1 instead of 4.
    long long index, count;
    int expectedIndex, expectedTotal;
    bool draws;
  };
  // The total is raised to at least 1, then the index is held between 1 and the total: 7 of 3
  // becomes 3 of 3, and 5 of -4 becomes 1 of 1. A single step draws no marks.
  const Case cases[] = {
      {0, 3, 1, 3, true},   {7, 3, 3, 3, true},   {2, 3, 2, 3, true},  {1, 1, 1, 1, false},
      {1, 0, 1, 1, false},  {5, -4, 1, 1, false}, {std::numeric_limits<long long>::max(), 4, 4, 4, true},
  };
  for (const auto& c : cases) {
    const OnboardingStepCount steps(c.index, c.count);
    EXPECT_EQ(steps.currentIndex, c.expectedIndex) << c.index << "/" << c.count;
    EXPECT_EQ(steps.totalSteps, c.expectedTotal) << c.index << "/" << c.count;
    EXPECT_EQ(steps.drawsMarks(), c.draws) << c.index << "/" << c.count;
  }
  // The label is built from the clamped numbers, not from the arguments.
  EXPECT_EQ(OnboardingStepCount(7, 3).accessibilityLabel(), "Step 3 of 3");
}

}  // namespace
}  // namespace tessaran

namespace tessaran {
namespace {

// Every symbol a component names must be drawable: an icon name without an
// SVG would leave an empty square on screen.
TEST(Symbols, EveryNameHasAnSVG) {
  for (const auto& entry : symbolTable()) {
    // Adwaita entries are looked up under the icon theme's folder and the others in the source
    // tree, so the test needs that theme present on the machine and TESSARAN_SOURCE_DIR defined by
    // the build.
    const std::filesystem::path file =
        entry.source.origin == SymbolSource::Origin::adwaita
            ? std::filesystem::path(kAdwaitaScalableFolder) / entry.source.path
            : std::filesystem::path(TESSARAN_SOURCE_DIR) / "src/design_system/qml/symbols" / entry.source.path;
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << entry.name << " -> " << file;
  }
  // An unknown name must give an empty result, not a fallback entry.
  EXPECT_EQ(symbolSource("no.such.symbol"), std::nullopt);
}

}  // namespace
}  // namespace tessaran
